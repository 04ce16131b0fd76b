// The descriptors of one GEMM in the mid-level program: which axes of the
// operands are contracted and which is the output column axis, and the small
// choices of accumulation, output mode and weight loading.
#pragma once

#include <cstdint>
#include <optional>

#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::kernel::gemm {

using tensor::layout::TensorAxis;

struct GemmAxes {
  TensorAxis left_inner;     // contracted axis of the left operand
  TensorAxis right_inner;    // contracted axis of the right operand
  TensorAxis output_column;  // column axis of the output
  // Upper bounds on the coordinates that hold real data; read only when
  // flops are counted.
  std::optional<uint32_t> valid_inner;
  std::optional<uint32_t> valid_columns;

  bool operator==(const GemmAxes&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

enum class AccumulationPrecision : uint8_t { F16 = 0, F32 = 1 };
void debug_fmt(vyr_support::DebugWriter& w, AccumulationPrecision p);

// Initialize overwrites the output; Accumulate adds into it.
enum class GemmKernelMode : uint8_t { Initialize = 0, Accumulate = 1 };
void debug_fmt(vyr_support::DebugWriter& w, GemmKernelMode m);

// Interleaved selects the interleaved-weights build of the kernel.
enum class GemmWeightLoad : uint8_t { Standard = 0, Interleaved = 1 };
void debug_fmt(vyr_support::DebugWriter& w, GemmWeightLoad l);

}  // namespace vyr_codegen::kernel::gemm

// The matrix-product kernels: how a `Gemm` operation splits into per-tile
// kernel invocations, how each invocation is checked, named and priced, which
// input padding it reads, which compilation units it needs, and how its
// floating-point work is counted. One FP16 matrix-unit source,
// "gemm_f16_amp.S", implements every GEMM, compiled per configuration into a
// dispatcher, a worker and a specialised kernel unit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/gemm.hpp"

namespace vyr_codegen::low::graph {
struct KernelRun;
}  // namespace vyr_codegen::low::graph

namespace vyr_codegen::kernel::gemm {

using binding::KernelCall;
using binding::KernelResult;
using binding::MidOperationKind;
using binding::PaddingRequirement;
using storage::TensorStorage;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;

// One per-tile kernel invocation of a GEMM: the operation's kind with this
// invocation's inner block, output columns and mode, and the extents of the
// left, right and output views it works on.
struct GemmInvocation {
  MidOperationKind kind;
  std::vector<ShardExtent> left;
  std::vector<ShardExtent> right;
  std::vector<ShardExtent> output;

  bool operator==(const GemmInvocation&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Splits a GEMM into its kernel invocations: column chunks outermost, then
// inner chunks, then the batch matrices. A GEMM without batches, inner
// extent or columns has none. More invocations than fit 32 bits is
// `ElementCountOverflow`.
KernelResult<std::vector<GemmInvocation>> invocations(const MidOperationKind& kind, std::span<const ShardExtent> left,
                                                      std::span<const ShardExtent> right,
                                                      std::span<const ShardExtent> output);

// Estimated cycles of one invocation writing `output`.
KernelResult<uint64_t> local_cycles(const MidOperationKind& kind, const TensorStorage& output);

// Estimated cycles of a whole GEMM: the saturating sum over its invocations.
KernelResult<uint64_t> estimate(const MidOperationKind& kind, const TensorStorage& left, const TensorStorage& right,
                                const TensorStorage& output);

// Rows of a GEMM output view: the product of the widths of every axis but
// the one the element order keeps out of the rows.
KernelResult<uint32_t> gemm_rows(const TensorStorage& output);

// The inner-axis padding the FP16 kernel reads.
KernelResult<PaddingRequirement> input_padding(std::span<const ShardExtent> left, std::span<const ShardExtent> right,
                                               const GemmAxes& axes, uint32_t inner_block);

// The kernel symbol of one configuration; an FP32 multiply stops the process.
std::string specialized_gemm_symbol(Precision multiply, GemmWeightLoad weights, GemmKernelMode mode,
                                    uint32_t inner_block, uint32_t output_columns, uint32_t rows,
                                    uint32_t output_group);

// Cycles of the slowest of the six workers of the packed FP16 kernel.
uint64_t f16_packed_gemm_cycles(uint32_t rows);

// The GEMM binding of `KernelCall::select`.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects);

// (useful, issued) floating-point operations of one bound GEMM run.
KernelResult<std::pair<uint64_t, uint64_t>> product_flops(const low::graph::KernelRun& run);

}  // namespace vyr_codegen::kernel::gemm

// The pointwise kernels: the tanh-approximation GeLU over a whole FP16 shard
// or with an FP8 output, GeLU after a bias added along the row, and the FP16
// addition of two tensors, one of which may be broadcast along leading axes.
#pragma once

#include <cstdint>
#include <span>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/build.hpp"

namespace vyr_codegen::kernel::pointwise {

using binding::KernelCall;
using binding::KernelResult;
using binding::MidOperationKind;
using storage::TensorStorage;

// Binds one run of a `Gelu`, `BiasGelu` or `Add` operation; any other kind
// is a `RequirementMismatch`. With `objects` it registers the kernel's
// units. The call never carries a padding requirement.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects);

// Cycle models.
uint64_t gelu_row_cycles(uint64_t elements);
uint64_t f16_bias_gelu_cycles(uint64_t rows, uint64_t row_width);
uint64_t f16_add_cycles(uint64_t output_elements, uint64_t input0_elements, uint64_t input1_elements);
uint64_t fp8_gelu_cycles(uint64_t rows, uint64_t input_width, uint64_t output_width, bool amp_left_output, bool bias);

}  // namespace vyr_codegen::kernel::pointwise

// The layer normalization kernels: whole-row layer normalization (FP16, with
// or without a residual add, and an FP8-output form) and the distributed
// form, whose moments kernels compute two FP32 statistics per row and whose
// apply kernel normalizes rows with statistics gathered from several parts.
#pragma once

#include <cstdint>
#include <span>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/build.hpp"

namespace vyr_codegen::kernel::normalization {

using binding::KernelCall;
using binding::KernelResult;
using binding::MidOperationKind;
using storage::TensorStorage;

// Binds one run of an `AddLayerNorm`, `LayerNorm`, `LayerNormMoments`,
// `AddLayerNormMoments` or `LayerNormApply` operation; any other kind is a
// `RequirementMismatch`. With `objects` it registers the kernel's vertex.
// The call never carries a padding requirement.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects);

// Cycle models over `rows` rows of `row_width` elements.
uint64_t layernorm_cycles(uint64_t rows, uint64_t row_width, bool add);
uint64_t fp8_layernorm_cycles(uint64_t rows, uint64_t row_width, bool amp_left_output);
uint64_t f16_layernorm_moments_cycles(uint64_t rows, uint64_t row_width, bool add);
uint64_t f16_layernorm_apply_cycles(uint64_t rows, uint32_t row_width, uint16_t parts);

}  // namespace vyr_codegen::kernel::normalization

// The element-order rearrangement kernels: one tile's shard of an FP16 or
// FP8 stack of matrices rewritten in tile memory from row-major into a
// blocked order (pack) or from a blocked order back into row-major (unpack),
// by a hand-written assembly routine where one fits the shape and by a
// compiled vertex otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/build.hpp"

namespace vyr_codegen::kernel::rearrange {

using binding::KernelCall;
using binding::KernelResult;
using binding::MidOperationKind;
using storage::TensorStorage;
using tensor::layout::ElementOrder;
using tensor::layout::Precision;

// Binds one run of a `Rearrange { from, to }` operation; any other kind is a
// `RequirementMismatch`, an order pair without a kernel for the output
// precision `MissingRearrangement`. With `objects` it registers the routine
// or the vertex. The call never carries a padding requirement.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects);

// Whether a kernel rewrites `from` into `to` for results of `precision`.
bool supported(const ElementOrder& from, const ElementOrder& to, Precision precision);

// Whether an unpack kernel reads this storage.
bool can_unpack(const TensorStorage& storage);

// The cycles of rearranging `from` into `to`'s element order: 0 when the
// orders are equal, else the cycles of the bound kernel.
KernelResult<uint64_t> estimate(const TensorStorage& from, const TensorStorage& to);

// The number by which a kernel knows its blocked order, per direction.
std::optional<uint32_t> order_index(const ElementOrder& order, bool unpack);

// The FP16 assembly routine for a blocked order and shape (a, b, c, d) =
// (logical rows, physical rows, logical columns, physical columns) of
// `matrices` matrices, with its cycles; nothing when none fits.
std::optional<std::pair<std::string_view, uint64_t>> assembly(const ElementOrder& blocked, bool unpack, uint32_t a,
                                                              uint32_t b, uint32_t c, uint32_t d, uint64_t matrices);

// The cycles of "rearrange_block_major_f8.S".
uint64_t f8_coefficient_pack_cycles(uint64_t matrices, uint64_t logical_rows, uint64_t row_block,
                                    uint64_t logical_columns, uint64_t physical_columns);

}  // namespace vyr_codegen::kernel::rearrange

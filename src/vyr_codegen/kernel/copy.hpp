// The on-tile data movement kernels of the static runtime: contiguous and
// strided copies, zero fills, the merging of byte-span copy pairs into as
// few copy calls as possible, and the cycle models of a layout
// rearrangement on one tile and of gathering a shard's data before it is
// sent. Only their symbols are recorded: they need no compilation unit.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/storage/storage.hpp"
#include "vyr_codegen/storage/traversal.hpp"

namespace vyr_codegen::kernel::copy {

using binding::KernelCall;
using binding::KernelResult;
using binding::MidOperationKind;
using low::copy::CopyOperation;
using low::copy::CopyPattern;
using storage::StorageResult;
using storage::TensorStorage;
using storage::traversal::StridedSpan;

using low::copy::SpanPair;

// The shard identifier of copy operations that belong to no tile graph
// (cost models).
using NoShard = std::monostate;

// Merges span pairs, in order, into copy operations: runs of equal rows at
// constant strides become one strided or contiguous operation when a copy
// kernel can move them so, every other pair one contiguous operation per
// row. An offset or total beyond 32 bits is `Overflow`.
template <class ShardId>
StorageResult<std::vector<CopyOperation<ShardId>>> coalesce_copies(ShardId source, ShardId destination,
                                                                   std::span<const SpanPair> pairs);

// The word width (8, 4 or 2 bytes) a copy kernel moves a copy of this
// pattern, offsets and total bytes with, or 0 when no copy kernel can.
// Strided copies never use 2-byte words; 8-byte contiguous copies need at
// least 48 bytes.
uint32_t word_width(const CopyPattern& pattern, uint32_t source_offset, uint32_t destination_offset, uint32_t bytes);

// Cycles of moving the pairs with copy kernels, in given order or sorted by
// destination when that coalesces into fewer operations.
StorageResult<uint64_t> copy_pair_cycles(std::span<const SpanPair> pairs);

// Cycles of converting one shard between two storage layouts of the same
// extents on one tile (0 when no byte moves).
StorageResult<uint64_t> rearrangement_cycles(const TensorStorage& source, const TensorStorage& destination);

// Cycles of packing a shard's real data into one contiguous buffer before it
// is sent (0 when the exchange can send it where it lies).
StorageResult<uint64_t> exchange_gather_cycles(const TensorStorage& storage);

// The `FillZero` kernel call.
KernelResult<KernelCall> fill_call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                                   std::span<const TensorStorage> outputs, build::KernelObjects* objects);

// (cycles, split by words) of six workers zeroing `range`: split by words or
// by rows, whichever is cheaper.
std::pair<uint64_t, bool> fill_schedule(const StridedSpan& range);

namespace detail {
// The operations `copy_pair_cycles` prices.
StorageResult<std::vector<CopyOperation<NoShard>>> ordered_copy_operations(std::span<const SpanPair> pairs);

// Cycles of packing a traversal's joined spans, in order, into one buffer
// from offset 0, as `exchange_gather_cycles` prices an irregular shard:
// merging the pairs a run of equal spans at a time (`by_runs`, when the
// traversal reads as runs) or span by span. Both give the same figure.
StorageResult<uint64_t> packing_cycles(const storage::traversal::ByteTraversal& data, bool by_runs);
}  // namespace detail

}  // namespace vyr_codegen::kernel::copy

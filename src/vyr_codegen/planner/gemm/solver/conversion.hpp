// What converting a tensor from one stored type into another costs, without
// building any operation: the exchange that redistributes it, the on-tile
// rearrangement between element orders, and the row-major staging copy a
// rearrangement needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vyr_codegen/tensor/layout.hpp"

namespace vyr_codegen::planner::gemm::solver {

using tensor::layout::ShardExtent;
using tensor::layout::TensorFormat;
using tensor::layout::TensorType;

struct ConversionCost {
  uint64_t cycles = 0;
  // Per-tile bytes of the row-major staging copy of a rearrangement.
  uint64_t staging_bytes = 0;

  bool operator==(const ConversionCost&) const = default;
};

// The figures a conversion reads that depend on one of its two types only.
// One type meets many others in a GEMM's solver, so the solver's price memo
// keeps these per type; `conversion` alone computes them on the spot.
class ConversionFigures {
 public:
  virtual ~ConversionFigures() = default;
  // `estimate::maximum_shard_bytes`.
  virtual uint64_t shard_bytes(const TensorType& type) = 0;
  // `unpacking_cycles`, `gathering_cycles` and `packing_cycles`.
  virtual std::optional<uint64_t> unpacking(const TensorType& from) = 0;
  virtual std::optional<uint64_t> gathering(const TensorType& from) = 0;
  virtual std::optional<uint64_t> packing(const TensorType& to) = 0;
};

// Cycles of rearranging the largest shard of `from` into row-major order on
// its own tiles; nothing when it cannot be modelled.
std::optional<uint64_t> unpacking_cycles(const TensorType& from);
// Cycles of gathering the largest shard of `from` into one packed run before
// it is sent.
std::optional<uint64_t> gathering_cycles(const TensorType& from);
// Cycles of rearranging the largest shard of `to` from row-major order into
// its own element order.
std::optional<uint64_t> packing_cycles(const TensorType& to);

// The same three figures of one shard with these extents stored in
// `format`. They read the format's precision and element order only, not
// its tiling or memory class: types that differ only there share them.
std::optional<uint64_t> shard_unpacking_cycles(const TensorFormat& format, std::span<const ShardExtent> extents);
std::optional<uint64_t> shard_gathering_cycles(const TensorFormat& format, std::span<const ShardExtent> extents);
std::optional<uint64_t> shard_packing_cycles(const TensorFormat& format, std::span<const ShardExtent> extents);

// The cost of turning `from` into `to`, or nothing when it cannot be
// modelled. `tile_mapping` says whether the compile remaps tiles, which
// spoils the pairing of replicated receivers.
std::optional<ConversionCost> conversion(const TensorType& from, const TensorType& to, bool tile_mapping);
// The same cost, reading the per-type figures from `figures`.
std::optional<ConversionCost> conversion(const TensorType& from, const TensorType& to, bool tile_mapping,
                                         ConversionFigures& figures);
// What `conversion` costs at least, without reading the per-shard figures
// of `figures` (the on-tile rearrangements, which walk a whole shard): the
// cycles leave those figures out, the staging bytes are exact. When
// `conversion` gives nothing, the floor bounds nothing.
ConversionCost conversion_floor(const TensorType& from, const TensorType& to, bool tile_mapping,
                                ConversionFigures& figures);
// The same, computing the figures it reads on the spot.
ConversionCost conversion_floor(const TensorType& from, const TensorType& to, bool tile_mapping);

}  // namespace vyr_codegen::planner::gemm::solver

/*
 * Prices turning one stored tensor type into another as a floor built from shard byte and tile
 * counts, plus up to three per-shard rearrangement figures (unpack, gather, pack) read from a
 * ConversionFigures source. floor_of decides which figures apply. conversion adds those figures
 * and fails if any of them cannot be modelled, while conversion_floor returns the floor alone. The
 * type-level figure functions price the largest shard through the shard-level ones, which model a
 * rearrangement between a format and its row-major twin. PlainFigures backs the overloads that
 * take no figures source by computing each figure when asked.
 */
#include "vyr_codegen/planner/gemm/solver/conversion.hpp"

#include <algorithm>

#include "vyr_codegen/estimate/tensor.hpp"
#include "vyr_codegen/kernel/copy.hpp"
#include "vyr_codegen/kernel/rearrange.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/construction.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::planner::gemm::solver {

using vyr_support::div_ceil;

using construction::Orientation;
using tensor::layout::ElementOrder;
using vyr_support::saturating_add;

namespace {


// The shard the cost models price: the largest one.
std::optional<std::vector<tensor::layout::ShardExtent>> priced_extents(const TensorType& type) {
  // When the window gives no extents, each type-level figure below passes that on as nothing.
  return mid::OperandWindow{}.local_extents(type, false);
}

// Only the element order changes; precision, tiling and memory class are kept.
TensorFormat row_major_twin(TensorFormat format) {
  format.layout.order = ElementOrder::row_major();
  return format;
}

// Cycles of rearranging one shard of these extents from `from`'s element
// order into `to`'s.
std::optional<uint64_t> rearrangement(const TensorFormat& from, const TensorFormat& to,
                                      std::span<const tensor::layout::ShardExtent> extents) {
  const storage::TensorStorage source{from, extents};
  const storage::TensorStorage destination{to, extents};
  // The rearrange kernel's estimate is tried first and the copy kernel's cycles are the fallback;
  // the result is nothing only when both give nothing.
  if (const auto cycles = kernel::rearrange::estimate(source, destination)) return *cycles;
  const auto copied = kernel::copy::rearrangement_cycles(source, destination);
  if (!copied) return std::nullopt;
  return *copied;
}

// Replicated receivers pair up when every axis tiling keeps replicas on
// neighbouring tile pairs, so each pair receives once.
bool receivers_pair_up(const TensorType& to, bool tile_mapping) {
  const auto& tiling = to.format.layout.tiling;
  // Tile remapping or an odd replica count rules out pairing, as does a tiling whose axis strides
  // cannot be computed.
  if (tile_mapping || tiling.replicas % 2 != 0) return false;
  const auto strides = tiling.axis_strides();
  if (!strides) return false;
  for (size_t i = 0; i < tiling.axes.size(); ++i) {
    // Only axes split into more than one partition need an even stride.
    if (tiling.axes[i].partitions != 1 && (*strides)[i] % 2 != 0) return false;
  }
  return true;
}

// The figures computed on the spot.
class PlainFigures final : public ConversionFigures {
 public:
  uint64_t shard_bytes(const TensorType& type) override { return estimate::maximum_shard_bytes(type); }
  std::optional<uint64_t> unpacking(const TensorType& from) override { return unpacking_cycles(from); }
  std::optional<uint64_t> gathering(const TensorType& from) override { return gathering_cycles(from); }
  std::optional<uint64_t> packing(const TensorType& to) override { return packing_cycles(to); }
};

}  // namespace

std::optional<uint64_t> shard_unpacking_cycles(const TensorFormat& format, std::span<const ShardExtent> extents) {
  return rearrangement(format, row_major_twin(format), extents);
}

std::optional<uint64_t> shard_gathering_cycles(const TensorFormat& format, std::span<const ShardExtent> extents) {
  const auto cycles = kernel::copy::exchange_gather_cycles(storage::TensorStorage{format, extents});
  if (!cycles) return std::nullopt;
  return *cycles;
}

std::optional<uint64_t> shard_packing_cycles(const TensorFormat& format, std::span<const ShardExtent> extents) {
  return rearrangement(row_major_twin(format), format, extents);
}

std::optional<uint64_t> unpacking_cycles(const TensorType& from) {
  const auto extents = priced_extents(from);
  if (!extents) return std::nullopt;
  return shard_unpacking_cycles(from.format, *extents);
}

std::optional<uint64_t> gathering_cycles(const TensorType& from) {
  const auto extents = priced_extents(from);
  if (!extents) return std::nullopt;
  return shard_gathering_cycles(from.format, *extents);
}

std::optional<uint64_t> packing_cycles(const TensorType& to) {
  const auto extents = priced_extents(to);
  if (!extents) return std::nullopt;
  return shard_packing_cycles(to.format, *extents);
}

std::optional<ConversionCost> conversion(const TensorType& from, const TensorType& to, bool tile_mapping) {
  // No memo here, so every figure is computed again on each call.
  PlainFigures figures;
  return conversion(from, to, tile_mapping, figures);
}

ConversionCost conversion_floor(const TensorType& from, const TensorType& to, bool tile_mapping) {
  PlainFigures figures;
  return conversion_floor(from, to, tile_mapping, figures);
}

namespace {

// A conversion's cost without the per-shard figures it reads, and which
// figures come on top, in the order they are read.
struct Floor {
  ConversionCost cost;
  bool unpacks = false;  // `unpacking(from)`
  bool gathers = false;  // `gathering(from)`
  bool packs = false;    // `packing(to)`
};

Floor floor_of(const TensorType& from, const TensorType& to, bool tile_mapping, ConversionFigures& figures) {
  // Identical types cost nothing and read no figures.
  if (from == to) return {};
  const uint64_t bytes = figures.shard_bytes(to);
  const uint64_t from_bytes = figures.shard_bytes(from);
  const uint64_t spread = vyr_support::saturating_mul<uint64_t>(bytes, to.format.layout.tiling.tile_count);
  // What one source tile sends is the total spread over the target's tiles, divided among the
  // source tiles and capped at one source shard; a tile count of zero counts as one. For example,
  // 100 target bytes on 8 tiles gives 800, which over 4 source tiles is 200, capped to 150 if a
  // source shard holds 150.
  const uint64_t sent = std::min(div_ceil<uint64_t>(spread, std::max<uint64_t>(1, from.format.layout.tiling.tile_count)), from_bytes);
  // Paired receivers each take half, rounded up: 101 bytes gives 51.
  const uint64_t received = receivers_pair_up(to, tile_mapping) ? div_ceil<uint64_t>(bytes, 2) : bytes;
  const bool same = tensor::resolved::same_distribution(from, to);
  // An exchange costs the larger of the received and sent bytes over four, rounded up, plus 600.
  // For example, 150 bytes gives 38 + 600 = 638. A shared distribution needs no exchange.
  const uint64_t exchange = same ? 0 : saturating_add<uint64_t>(div_ceil<uint64_t>(std::max(received, sent), 4), 600);

  const ElementOrder& a = from.format.layout.order;
  const ElementOrder& b = to.format.layout.order;
  const Orientation oa = construction::orientation(a);
  // Matching orders, or a shared orientation other than None, need no rearrangement and no
  // staging. If the distribution is also shared, a local copy of bytes/8 + 288 is charged instead:
  // 100 bytes gives 13 + 288 = 301. Otherwise a row-major target unpacks the source and stages a
  // source shard. Any other target stages a target shard and packs it, gathering first only when
  // the distribution differs.
  if (a == b || (oa != Orientation::None && oa == construction::orientation(b))) {
    return Floor{{saturating_add(exchange, same ? saturating_add<uint64_t>(div_ceil<uint64_t>(bytes, 8), 288) : 0), 0}};
  }
  // Unpack on the source tiles, then move row-major data.
  if (b.is_row_major()) return Floor{{exchange, from_bytes}, true};
  // Move row-major data (gathering a packed source first), then pack it on
  // the target tiles.
  return Floor{{exchange, bytes}, false, !same, true};
}

}  // namespace

std::optional<ConversionCost> conversion(const TensorType& from, const TensorType& to, bool tile_mapping,
                                         ConversionFigures& figures) {
  const Floor floor = floor_of(from, to, tile_mapping, figures);
  ConversionCost cost = floor.cost;
  // A figure that is not read adds nothing and counts as success.
  const auto add = [&](bool reads, auto figure) {
    if (!reads) return true;
    const std::optional<uint64_t> cycles = figure();
    if (cycles) cost.cycles = saturating_add(cost.cycles, *cycles);
    return cycles.has_value();
  };
  // The short-circuit reads the figures in the order unpack, gather, pack and stops at the first
  // one that gives nothing.
  if (!add(floor.unpacks, [&] { return figures.unpacking(from); }) ||
      !add(floor.gathers, [&] { return figures.gathering(from); }) ||
      !add(floor.packs, [&] { return figures.packing(to); })) {
    return std::nullopt;
  }
  return cost;
}

ConversionCost conversion_floor(const TensorType& from, const TensorType& to, bool tile_mapping,
                                ConversionFigures& figures) {
  // Figures only add cycles, so the staging bytes here match what conversion reports whenever it
  // succeeds.
  return floor_of(from, to, tile_mapping, figures).cost;
}

}  // namespace vyr_codegen::planner::gemm::solver

// The copy pairs of one copy: for every destination shard, the pieces of it
// that source views supply, as (source view, destination view) pairs over
// the same elements. Built by destination offset or through a reshaping
// view, and refined into panel-sized pieces when both sides store panels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/low/expand/copy/ownership.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_codegen/storage/movement.hpp"
#include "vyr_codegen/tensor/view.hpp"

namespace vyr_codegen::low::expand::copy::mapping {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardView;
using ownership::Extents;
using tensor::layout::ShardExtent;
using tensor::view::AxisFactorView;
using tensor::view::AxisRange;
using vyr_codegen::storage::geometry::FactsMemo;
using vyr_codegen::storage::movement::CopyOrder;

// A copy pair: a source view (source-value coordinates, in a source shard)
// and a destination view (destination-value coordinates, in a destination
// shard) over the same elements.
struct ViewPair {
  ShardView source;
  ShardView destination;

  bool operator==(const ViewPair&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Axis by axis over the common length: the overlap of `a` and `b`'s real
// data, without padding and with `b`'s axis numbers; nothing when some axis
// does not overlap.
std::optional<Extents> intersect_extents(std::span<const ShardExtent> a, std::span<const ShardExtent> b);

// The same for lists of equal length, keeping the padding that lies beyond
// the real data on both sides (as far as both have it) where the overlap
// reaches the real end of both.
std::optional<Extents> intersect_extents_with_shared_padding(std::span<const ShardExtent> view,
                                                             std::span<const ShardExtent> target);
// The same written over `out` (which keeps its memory); false, with `out`
// unspecified, when there is nothing.
bool intersect_extents_with_shared_padding(std::span<const ShardExtent> view, std::span<const ShardExtent> target,
                                           Extents& out);

// One extent per range, axis numbers by position; nothing past 65536 axes.
std::optional<Extents> view_source_extents(std::span<const AxisRange> ranges);

// Pairs for a copy without a reshaping view: destination coordinate plus
// `offsets` (leading axes) is the source coordinate. Offsets that leave the
// 32-bit range are `IdOverflow`.
ExpansionResult<std::vector<ViewPair>> offset_copy_mappings(std::span<const BlockValue> shards,
                                                            std::span<const ShardView> source_views,
                                                            std::span<const BlockValueId> destinations,
                                                            std::span<const uint32_t> offsets);

// The same pairs made one destination at a time: a copy between two tile
// grids has millions of pairs, of which only the destination views outlive
// their lowering, so they are made where they are consumed. Every error
// comes from `make`; the source views are borrowed.
class OffsetPairs {
 public:
  static ExpansionResult<OffsetPairs> make(std::span<const BlockValue> shards, std::span<const ShardView> source_views,
                                           std::span<const BlockValueId> destinations,
                                           std::span<const uint32_t> offsets);

  // The destinations, in the given order until sorted.
  size_t size() const { return order_.size(); }
  BlockValueId destination(size_t i) const { return planned_[order_[i]].id; }
  // The number of pairs of destination `i`.
  size_t count(size_t i) const { return planned_[order_[i]].pieces->size(); }
  // Writes the pairs of destination `i` over `out` (`count(i)` pairs),
  // whose extent lists keep their memory.
  void write(size_t i, std::span<ViewPair> out) const;
  // Orders the destinations by shard, equal ones in their order.
  void sort_by_destination();

 private:
  struct Destination {
    BlockValueId id;
    uint16_t tile = 0;
    Extents box;  // in source coordinates
    const ownership::Answer* pieces = nullptr;
  };

  std::span<const ShardView> views_;
  std::vector<uint32_t> offsets_;
  // Owns the answers the destinations point at.
  std::unique_ptr<ownership::CopyRegions> regions_;
  std::vector<Destination> planned_;
  std::vector<size_t> order_;
};

// Writes the pairs of destinations [first, last) of `pairs` (an `OffsetPairs`
// or a list with the same members) one after another over `out`, whose
// views keep their memory.
template <class Pairs>
void write_pairs(Pairs& pairs, size_t first, size_t last, std::vector<ViewPair>& out) {
  size_t count = 0;
  for (size_t i = first; i < last; ++i) count += pairs.count(i);
  out.resize(count);
  for (size_t at = 0; first < last; ++first) {
    pairs.write(first, std::span<ViewPair>(out).subspan(at, pairs.count(first)));
    at += pairs.count(first);
  }
}

// Pairs for a copy whose source is seen through `view` (from `source_shape`)
// before the offsets apply. A view that does not fit the source shape, or a
// slice that maps to no single source box, is `InvalidOperatorPlan`.
ExpansionResult<std::vector<ViewPair>> window_view_mappings(std::span<const BlockValue> shards,
                                                            std::span<const ShardView> source_views,
                                                            std::span<const uint32_t> source_shape,
                                                            std::span<const BlockValueId> destinations,
                                                            const AxisFactorView& view,
                                                            std::span<const uint32_t> offsets);

// Pairs with the order in which their bytes are walked.
struct OrderedPairs {
  std::vector<ViewPair> pairs;
  CopyOrder order = CopyOrder::Semantic;

  bool operator==(const OrderedPairs&) const = default;
};

// Panel copies between shards stored in 16-element by 32-byte panels (block
// major or AMP): the pairs unchanged in `Panels` order when the panels of
// both sides already line up, else the pairs cut into pieces inside one
// panel on both sides in `Physical` order; nothing when the copy is not
// between compatible panel storages or a piece is not whole words.
ExpansionResult<std::optional<OrderedPairs>> micro_panel_mappings(std::span<const BlockValue> shards,
                                                                  std::vector<ViewPair> pairs);
// The same, keeping the traversal facts it learns in `memo` (for the many
// calls of one copy).
ExpansionResult<std::optional<OrderedPairs>> micro_panel_mappings(std::span<const BlockValue> shards,
                                                                  std::vector<ViewPair> pairs, FactsMemo& memo);
// The same without copying the pairs: they are taken when there is an
// answer, given back as they were when there is nothing, and left
// unspecified on an error.
ExpansionResult<std::optional<OrderedPairs>> take_micro_panel_mappings(std::span<const BlockValue> shards,
                                                                       std::vector<ViewPair>& pairs, FactsMemo& memo);

// The pairs, by the view geometry of both sides, whose micro pieces all
// came out whole words of equal length on both sides: the pieces of a pair
// are a function of that geometry, and so are their traversals, so an
// equally shaped pair needs only its pieces checked against their shards.
// Owned by one copy lowering, never shared between threads.
class MicroPairMemo {
 public:
  using Key = std::pair<vyr_codegen::storage::geometry::ViewGeometry, vyr_codegen::storage::geometry::ViewGeometry>;

  // Whether the pair of these sides (each as long as its shard's extents)
  // is known to pass; its key is kept for `learn`.
  bool known(const BlockValue& source, std::span<const ShardExtent> source_view, const BlockValue& destination,
             std::span<const ShardExtent> destination_view);
  // Keeps the key of the last `known` question as passing.
  void learn() { passed_.insert(asked_); }

  size_t size() const { return passed_.size(); }

 private:
  vyr_support::HashSet<Key> passed_;
  Key asked_;
};

// `take_micro_panel_mappings` remembering passing pairs in `pairs_memo`
// too, for the many calls of one copy.
ExpansionResult<std::optional<OrderedPairs>> take_micro_panel_mappings(std::span<const BlockValue> shards,
                                                                       std::vector<ViewPair>& pairs, FactsMemo& memo,
                                                                       MicroPairMemo& pairs_memo);

// Lets both views of a pair that end at their tensors' last rows take in
// the padding rows up to the next panel boundary, as far as both shards
// have them.
void extend_panel_row_padding(const BlockValue& source_shard, Extents& source, const BlockValue& destination_shard,
                              Extents& destination);

// Cuts one axis of a pair at every panel boundary of either side (panels
// counted from each shard's start).
ExpansionResult<std::vector<std::pair<ShardExtent, ShardExtent>>> split_mapping_at_panel_boundaries(
    const ShardExtent& source, uint32_t source_shard_start, const ShardExtent& destination,
    uint32_t destination_shard_start, uint32_t source_panel, uint32_t destination_panel);

}  // namespace vyr_codegen::low::expand::copy::mapping

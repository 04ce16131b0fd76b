/*
 * Rewrites a batch of logical exchanges so that multicasts sharing one destination set are
 * gathered onto relay tiles, one tile per panel, and re-sent from there. `gather` first fails if
 * any destination shares a storage root with any source. It then groups qualifying exchanges by
 * their sorted destination ids and cuts each group's destination layout into panels with
 * `panel_views`. Each panel gets a tile that is neither busy in its group nor used by an earlier
 * panel. Source views are intersected with the panel and must cover it exactly. New relay shards
 * are appended to `builder.graph.shards`.
 */
#include "vyr_codegen/low/expand/copy/relay.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "vyr_codegen/low/storage.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::expand::copy::relay {

using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using graph::ShardView;
using tensor::layout::AmpOrder;
using tensor::layout::ElementOrder;
using vyr_codegen::storage::movement::CopyOrder;
using Extents = std::vector<ShardExtent>;

namespace {

ExpansionError invalid_plan() { return ExpansionError::invalid_copy_plan(); }

bool same_element_format(const BlockValue& a, const BlockValue& b) {
  // Precisions compare with their scale exponent, which only F8 carries.
  return a.tensor_type.format.precision == b.tensor_type.format.precision &&
         a.tensor_type.format.layout.order == b.tensor_type.format.layout.order;
}

// An exchange qualifies only with at least two destinations and an order other than `Panels`.
// Every destination must also match the source's element format and view extents and carry no
// padding, so a destination never needs more than the source supplies.
bool qualifies(const LogicalExchange& exchange, std::span<const BlockValue> shards) {
  if (exchange.destinations.size() < 2 || exchange.order == CopyOrder::Panels) return false;
  const BlockValue& source = shards[exchange.source.shard.index()];
  for (const ShardView& destination : exchange.destinations) {
    if (!same_element_format(shards[destination.shard.index()], source)) return false;
    if (destination.extents != exchange.source.extents) return false;
    for (const ShardExtent& e : destination.extents) {
      if (e.logical_end != e.physical_end) return false;
    }
  }
  return true;
}

// Width of one relay panel on the last axis: a padded row for row-major
// data, 32 bytes of columns for left-hand AMP data.
std::optional<uint32_t> panel_width(const BlockValue& shard) {
  const tensor::layout::TensorFormat& format = shard.tensor_type.format;
  if (format.layout.order.is_row_major()) {
    const ShardExtent& last = shard.extents.back();
    // The width includes padding, since it is measured to `physical_end`; an empty last axis gives
    // no panel, and the group stays direct.
    const uint32_t width = last.physical_end - last.start;
    if (width == 0) return std::nullopt;
    return width;
  }
  // Any order that is neither row-major nor left-hand AMP gives no width, so such groups are never
  // relayed.
  if (format.layout.order.amp() == AmpOrder::Left) return format.precision.elements_per_32_bytes();
  return std::nullopt;
}

// One accepted group: its sorted destination ids, the indices of its exchanges in the input, and
// the extents of each panel.
struct Record {
  std::vector<BlockValueId> destinations;
  std::vector<size_t> positions;
  std::vector<Extents> panels;
};

const BlockValue& shard_at(std::span<const BlockValue> shards, BlockValueId id) {
  return graph::shard_of(shards, id, "exchange");
}

// The part of `view` inside `panel`, or nothing when some axis is empty.
std::optional<Extents> intersect(std::span<const ShardExtent> view, std::span<const ShardExtent> panel) {
  Extents piece;
  // Axes past the shorter list are dropped. On each kept axis the ends are physical, and the piece
  // has no padding. For example, a view of [0,8) and a panel of [4,12) give [4,8).
  const size_t axes = std::min(view.size(), panel.size());
  for (size_t a = 0; a < axes; ++a) {
    const uint32_t start = std::max(view[a].start, panel[a].start);
    const uint32_t end = std::min(view[a].physical_end, panel[a].physical_end);
    if (start >= end) return std::nullopt;
    piece.push_back({view[a].axis, start, end, end});
  }
  return piece;
}

}  // namespace

// Example: three axes of [0,2), [0,5) and [0,64) with width 32 cut axes 0 and 2. That gives 2×2 =
// 4 panels, each with the full [0,5) on axis 1. With no axes, the single copy of `extents` is
// returned.
std::vector<Extents> panel_views(std::span<const ShardExtent> extents, size_t axes, uint32_t width) {
  std::vector<Extents> current{Extents(extents.begin(), extents.end())};
  std::vector<size_t> cut;
  for (size_t a = 0; a + 2 < axes; ++a) cut.push_back(a);
  if (axes >= 1) cut.push_back(axes - 1);
  for (const size_t a : cut) {
    const uint32_t step = a + 1 == axes ? width : 1;
    std::vector<Extents> next;
    for (const Extents& list : current) {
      const ShardExtent& e = list[a];
      // The counter is 64-bit, so adding `step` near the top of the 32-bit range cannot wrap and
      // loop forever. Ends are `x + step`, so a last step may overrun `logical_end` unless the
      // range is a multiple of the step.
      for (uint64_t x = e.start; x < e.logical_end; x += step) {
        Extents copy = list;
        const auto end = static_cast<uint32_t>(x + step);
        copy[a] = {e.axis, static_cast<uint32_t>(x), end, end};
        next.push_back(std::move(copy));
      }
    }
    current = std::move(next);
  }
  return current;
}

ExpansionResult<std::vector<LogicalExchange>> gather(std::vector<LogicalExchange> exchanges,
                                                     TileGraphBuilder& builder) {
  const uint16_t tiles = builder.graph.tiles;
  {
    const std::span<const BlockValue> shards = builder.graph.shards;
    std::set<BlockValueId> roots;
    // A destination writing into storage that some source reads from makes the whole batch fail,
    // rather than leaving only that exchange direct.
    for (const LogicalExchange& e : exchanges) roots.insert(storage::storage_location(shards, e.source.shard).first);
    for (const LogicalExchange& e : exchanges) {
      for (const ShardView& d : e.destinations) {
        if (roots.contains(storage::storage_location(shards, d.shard).first)) return std::unexpected(invalid_plan());
      }
    }
  }

  // Sorting the key groups exchanges whose destination lists differ only in order. Using a
  // `std::map` makes the order of records, and so tile choice, deterministic.
  std::map<std::vector<BlockValueId>, std::vector<size_t>> groups;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    if (!qualifies(exchanges[i], builder.graph.shards)) continue;
    std::vector<BlockValueId> key;
    for (const ShardView& d : exchanges[i].destinations) key.push_back(d.shard);
    std::sort(key.begin(), key.end());
    groups[std::move(key)].push_back(i);
  }

  std::vector<Record> records;
  uint64_t panel_total = 0;
  for (auto& [destinations, positions] : groups) {
    const std::span<const BlockValue> shards = builder.graph.shards;
    const BlockValue& first = shard_at(shards, destinations.front());
    const size_t n = first.extents.size();
    const bool alike = std::all_of(destinations.begin(), destinations.end(), [&](BlockValueId d) {
      return shard_at(shards, d).extents == first.extents;
    });
    // The group stays direct when its destinations differ in extents or have fewer than two axes.
    if (!alike || n < 2) continue;
    const std::optional<uint32_t> width = panel_width(first);
    if (!width) continue;
    const ShardExtent& last = first.extents.back();
    // Both ends of the last axis must fall on panel boundaries, so every panel lies inside the
    // destination on that axis.
    if (last.start % *width != 0 || last.logical_end % *width != 0) continue;
    std::vector<Extents> panels = panel_views(first.extents, n, *width);
    // Rows beyond the logical end are dropped, so inbound pieces only need to cover real rows.
    for (Extents& panel : panels) panel[n - 2].physical_end = panel[n - 2].logical_end;
    panel_total += panels.size();
    // Each panel needs a tile of its own, so more panels than tiles cannot be placed.
    if (panel_total > tiles) return std::unexpected(invalid_plan());
    records.push_back({destinations, positions, std::move(panels)});
  }
  // A gather batch exists to relay something.
  if (records.empty()) return std::unexpected(invalid_plan());

  // `used` spans all records, so a tile relays at most one panel per batch. `busy` holds the tiles
  // of this group's sources and destinations.
  std::set<uint16_t> used;
  std::set<size_t> relayed;
  std::vector<LogicalExchange> inbound;
  std::vector<LogicalExchange> outbound;
  for (const Record& record : records) {
    std::set<uint16_t> busy;
    for (BlockValueId d : record.destinations) busy.insert(shard_at(builder.graph.shards, d).tile);
    for (size_t p : record.positions) busy.insert(shard_at(builder.graph.shards, exchanges[p].source.shard).tile);
    // The type is copied, not referred to: the shard list grows below, which
    // moves its elements and would leave a reference dangling for the next panel.
    const size_t n = shard_at(builder.graph.shards, record.destinations.front()).extents.size();
    const tensor::layout::TensorType panel_type = shard_at(builder.graph.shards, record.destinations.front()).tensor_type;
    for (const Extents& panel : record.panels) {
      std::optional<uint16_t> relay_tile;
      // Tiles are searched from the highest down. `t-- > 0` visits `tiles - 1` through 0 without
      // underflow.
      for (uint32_t t = tiles; t-- > 0;) {
        const auto tile = static_cast<uint16_t>(t);
        if (!busy.contains(tile) && !used.contains(tile)) {
          relay_tile = tile;
          break;
        }
      }
      if (!relay_tile) return std::unexpected(invalid_plan());
      // The id is taken from the shard count before this panel is pushed below, so each panel gets
      // a fresh one.
      const auto next = next_id(builder.graph.shards.size());
      if (!next) return std::unexpected(next.error());
      const BlockValueId relay_id(*next);
      BlockValue relay_panel{relay_id, *relay_tile, panel_type, panel, ShardDefinition{ShardDefinition::Staging{}}};
      relay_panel.tensor_type.format.layout.memory_class = tensor::layout::MemoryClass::Vyr21Standard;
      // This size is the total the inbound pieces must add up to.
      const auto storage_bytes = storage::shard_storage_bytes(relay_panel);
      if (!storage_bytes) return std::unexpected(ExpansionError::storage(storage_bytes.error()));

      std::vector<LogicalExchange> pieces;
      uint64_t bytes = 0;
      for (size_t p : record.positions) {
        const LogicalExchange& e = exchanges[p];
        std::optional<Extents> piece = intersect(e.source.extents, panel);
        if (!piece) continue;
        uint64_t piece_bytes = relay_panel.tensor_type.format.precision.bytes();
        // Bytes are element size times each axis length; for example, 2-byte elements over 4 rows
        // × 32 columns give 256.
        for (const ShardExtent& x : *piece) piece_bytes *= x.physical_end - x.start;
        bytes += piece_bytes;
        pieces.push_back(LogicalExchange{ShardView{e.source.shard, *piece}, {ShardView{relay_id, *piece}}, e.order});
      }
      // Sorted by where they start in the panel's rows: this fixes the order
      // in which the scheduler receives the inbound pieces.
      std::stable_sort(pieces.begin(), pieces.end(), [n](const LogicalExchange& a, const LogicalExchange& b) {
        return a.source.extents[n - 2].start < b.source.extents[n - 2].start;
      });
      // Pieces must tile the panel's rows without gap or overlap, starting at its first row, and
      // each must span the panel's full last axis. Rows [0,3) then [3,8) pass, but [0,3) then
      // [4,8) fail.
      uint32_t reached = panel[n - 2].start;
      for (const LogicalExchange& piece : pieces) {
        const Extents& x = piece.source.extents;
        if (x[n - 2].start != reached || x[n - 1] != panel[n - 1]) return std::unexpected(invalid_plan());
        reached = x[n - 2].physical_end;
      }
      // The byte total also catches pieces that cover only part of a leading axis, which the row
      // walk cannot see.
      if (pieces.empty() || reached != panel[n - 2].physical_end || bytes != *storage_bytes) {
        return std::unexpected(invalid_plan());
      }

      // The panel is stored and its tile claimed only once every check above has passed.
      builder.graph.shards.push_back(std::move(relay_panel));
      used.insert(*relay_tile);
      for (LogicalExchange& piece : pieces) inbound.push_back(std::move(piece));
      // The multicast copies in physical order whatever order its sources used, since the relay
      // and its destinations share the same extents.
      LogicalExchange multicast{ShardView{relay_id, panel}, {}, CopyOrder::Physical};
      for (BlockValueId d : record.destinations) multicast.destinations.push_back(ShardView{d, panel});
      outbound.push_back(std::move(multicast));
    }
    // Every exchange of the group is marked, including any that intersected no panel, so none of
    // them is also sent directly.
    relayed.insert(record.positions.begin(), record.positions.end());
  }

  std::vector<LogicalExchange> result;
  // Exchanges not relayed keep their input order, ahead of the inbound pieces and then the
  // multicasts.
  for (size_t i = 0; i < exchanges.size(); ++i) {
    if (!relayed.contains(i)) result.push_back(std::move(exchanges[i]));
  }
  for (LogicalExchange& e : inbound) result.push_back(std::move(e));
  for (LogicalExchange& e : outbound) result.push_back(std::move(e));
  return result;
}

}  // namespace vyr_codegen::low::expand::copy::relay

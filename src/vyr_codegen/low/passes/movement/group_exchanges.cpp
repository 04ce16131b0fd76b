/*
 * Decides whether exchange transfers can be reordered past local copies, and uses that to fuse
 * exchange phases. `copies_commute` places both sides of every copy, and every transfer view on a
 * storage root the copies touch, as byte ranges in that root's storage. It binds each view only
 * when it is first compared, and reports any byte touched by both with one of them writing.
 * `group_region` walks a region's steps and keeps the last exchange of an open group. When a later
 * exchange of the same operation follows with only copies between, it either drops the later step
 * or moves the earlier one after the copies, and merges the two phases with `join`. `remap` then
 * rewrites exchange steps to new phase ids through a table.
 */
#include "vyr_codegen/low/passes/movement/group_exchanges.hpp"

#include <algorithm>
#include <map>

#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::passes::movement {

namespace {

using graph::BlockOperation;
using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardView;
using vyr_codegen::storage::ByteSpan;
using vyr_codegen::storage::movement::CopyOrder;
using Wide = __int128;

// One transfer view on a storage root that some copy touches: `order` picks how its bytes are
// walked, and `written` is true for a transfer destination and false for its source.
struct Endpoint {
  const ShardView* view;
  CopyOrder order;
  bool written;
  // Filled on first use: the view's spans shifted into its storage, or
  // nothing when the view binds to another storage than its entry.
  bool resolved = false;
  bool foreign = false;
  std::vector<ByteSpan> spans{};
  // `spans` are in the bound shard's own offsets, and `shift` is the bound offset that places them
  // in the root storage.
  int64_t shift = 0;
};

// The bytes one side of a copy covers: `rows` rows of `length` bytes, row k
// at base + k * stride.
struct Side {
  Wide base;
  Wide length;
  Wide rows;
  Wide stride;

  // Finds the first row whose end passes `start` and checks that it begins before `start + bytes`;
  // later rows begin later still. With base 0, length 16, stride 64, rows 2 and the range 16..64:
  // start is not below 16, so k = (16 - 0 - 16) / 64 + 1 = 1, and row 1 begins at 64, not below
  // 64, so there is no overlap. A zero stride puts every row at `base`, so one check suffices.
  bool overlaps(Wide start, Wide bytes) const {
    if (rows == 0 || length == 0) return false;
    if (stride == 0) return start < base + length && base < start + bytes;
    const Wide k = start < base + length ? 0 : (start - base - length) / stride + 1;
    return k < rows && base + k * stride < start + bytes;
  }
};

// Places a copy side in its storage: the shard's location offset plus the copy's offset on that
// side. A strided pattern gives row_bytes, rows and that side's own stride; any other pattern
// becomes one row of `bytes` with stride 0.
Side side_of(const copy::CopyRun& run, bool destination, std::span<const BlockValue> shards) {
  const auto& op = run.operation;
  const BlockValueId shard = destination ? op.destination : op.source;
  const Wide base = Wide{storage::storage_location(shards, shard).second} +
                    (destination ? op.destination_offset : op.source_offset);
  if (op.pattern.kind == copy::CopyPattern::Kind::Strided) {
    return {base, op.pattern.row_bytes, op.pattern.rows,
            destination ? op.pattern.destination_stride : op.pattern.source_stride};
  }
  return {base, op.bytes, 1, 0};
}

// Binds the view and records the result in the endpoint; a binding or traversal error is returned
// to the caller. A view whose bound root differs from `root` is marked foreign and keeps no spans.
// Otherwise the view's bytes are walked in the endpoint's order over the shard's own storage, and
// empty spans are dropped.
vyr_codegen::storage::StorageResult<void> resolve(Endpoint& endpoint, BlockValueId root,
                                                  std::span<const BlockValue> shards) {
  endpoint.resolved = true;
  auto bound = endpoint.view->bind(shards);
  if (!bound) return std::unexpected(bound.error());
  if (bound->root != root) {
    endpoint.foreign = true;
    return {};
  }
  const BlockValue& shard = bound->shard;
  const vyr_codegen::storage::TensorStorage own{shard.tensor_type.format, shard.extents};
  auto traversal = endpoint.order == CopyOrder::Panels
                       ? vyr_codegen::storage::traversal::panel_byte_traversal(own, endpoint.view->extents)
                       : vyr_codegen::storage::traversal::byte_traversal(own, endpoint.view->extents,
                                                                         endpoint.order == CopyOrder::Physical);
  if (!traversal) return std::unexpected(traversal.error());
  auto spans = traversal->spans();
  while (auto span = spans.next()) {
    if (span->bytes != 0) endpoint.spans.push_back(*span);
  }
  // Only whether some span overlaps matters, so the spans are kept in offset
  // order for the binary search of `overlapping`.
  std::ranges::sort(endpoint.spans, {}, &ByteSpan::offset);
  // Spans are shifted later by the bound offset, so an alias lands in its root: in a shard aliased
  // at byte 40, the span 0..8 is checked as 40..48.
  endpoint.shift = bound->offset;
  return {};
}

// Whether the side covers a byte of the endpoint's spans. The spans of one
// view are disjoint, so in offset order their ends rise too: a single row
// finds its only candidate span by binary search.
bool overlapping(const Side& side, const Endpoint& endpoint) {
  const auto shifted = [&](const ByteSpan& span) { return Wide{span.offset} + endpoint.shift; };
  // For one row, `upper_bound` finds the first span whose shifted end exceeds the row's base; if
  // that span does not reach into the row, no later span can. Several rows are checked against
  // every span.
  if (side.rows == 1) {
    const auto it = std::ranges::upper_bound(endpoint.spans, side.base, {},
                                             [&](const ByteSpan& span) { return shifted(span) + span.bytes; });
    return it != endpoint.spans.end() && side.overlaps(shifted(*it), it->bytes);
  }
  return std::ranges::any_of(endpoint.spans,
                             [&](const ByteSpan& span) { return side.overlaps(shifted(span), span.bytes); });
}

}  // namespace

// Returns the first error of an endpoint that gets compared; endpoints that are never compared are
// never bound.
StorageResult<bool> copies_commute(std::span<const BlockValue> shards, std::span<const copy::CopyRun> copies,
                                   std::span<const BlockOperation> between,
                                   std::span<const graph::LogicalExchange> transfers) {
  // With no copies in between there is nothing to reorder.
  if (between.empty()) return true;
  const auto root_of = [&](BlockValueId shard) { return storage::storage_location(shards, shard).first; };
  std::vector<const copy::CopyRun*> runs;
  std::map<BlockValueId, std::vector<Endpoint>> endpoints;
  for (const BlockOperation& step : between) {
    const auto* c = std::get_if<BlockOperation::Copy>(&step.value);
    // Only copies may sit between grouped exchanges; `group_region` closes a group at any other
    // step.
    if (c == nullptr) vyr_support::fatal("a step between grouped exchanges is not a copy");
    const copy::CopyRun& run = copies[c->copy.index()];
    runs.push_back(&run);
    // Keys are the storage roots the copies touch; transfer views on any other root are not
    // collected below.
    endpoints.try_emplace(root_of(run.operation.source));
    endpoints.try_emplace(root_of(run.operation.destination));
  }
  for (const graph::LogicalExchange& transfer : transfers) {
    const CopyOrder order = transfer.span_order(shards);
    if (auto it = endpoints.find(root_of(transfer.source.shard)); it != endpoints.end()) {
      it->second.push_back({&transfer.source, order, false});
    }
    for (const ShardView& destination : transfer.destinations) {
      if (auto it = endpoints.find(root_of(destination.shard)); it != endpoints.end()) {
        it->second.push_back({&destination, order, true});
      }
    }
  }
  for (const copy::CopyRun* run : runs) {
    // Each copy is checked once as a reader of its source and once as a writer of its destination.
    for (const bool writes : {false, true}) {
      const BlockValueId root = root_of(writes ? run->operation.destination : run->operation.source);
      const Side side = side_of(*run, writes, shards);
      for (Endpoint& endpoint : endpoints.at(root)) {
        // A read side only conflicts with transfer destinations; two reads of one byte commute.
        if (!writes && !endpoint.written) continue;
        if (!endpoint.resolved) {
          if (auto done = resolve(endpoint, root, shards); !done) return std::unexpected(done.error());
        }
        // Foreign endpoints are skipped; any overlap with one side writing forbids the reorder.
        if (!endpoint.foreign && overlapping(side, endpoint)) return false;
      }
    }
  }
  return true;
}

namespace group_exchanges {

namespace {

// Moves all transfers of `from` into `into`, leaving `from` an empty phase that keeps its slot. If
// value or reason differ, the merged provenance keeps only the operation, with no value and reason
// OperatorInputs; when both match, including both values empty, it stays as it is.
void join(graph::ExchangePhase& into, graph::ExchangePhase& from) {
  for (graph::LogicalExchange& exchange : from.exchanges) into.exchanges.push_back(std::move(exchange));
  from.exchanges.clear();
  if (into.provenance.value != from.provenance.value || into.provenance.reason != from.provenance.reason) {
    into.provenance = {into.provenance.operation, std::nullopt, graph::WorkReason::OperatorInputs};
  }
}

}  // namespace

// Rebuilds `region.operations` in place. `open` says whether the exchange at `out[last_pos]`, of
// phase `last`, may still absorb later phases: copies leave it open, and repeat steps and every
// other step close it. A fused later step is dropped and `last` stays, so a third phase of the
// same operation can join too.
StorageResult<uint64_t> group_region(graph::BlockRegion& region, std::vector<graph::ExchangePhase>& phases,
                                     std::span<const copy::CopyRun> copies, std::span<const BlockValue> shards) {
  std::vector<BlockOperation> steps = std::move(region.operations);
  std::vector<BlockOperation>& out = region.operations;
  out.clear();
  out.reserve(steps.size());
  bool open = false;
  size_t last = 0, last_pos = 0;
  uint64_t grouped = 0;
  for (BlockOperation& step : steps) {
    if (std::holds_alternative<BlockOperation::Copy>(step.value)) {
      out.push_back(std::move(step));
      continue;
    }
    if (auto* repeat = std::get_if<BlockOperation::Repeat>(&step.value)) {
      // A repeat body groups on its own against the same phase list, and its count is added.
      auto inner = group_region(repeat->repeat.body, phases, copies, shards);
      if (!inner) return inner;
      grouped += *inner;
      out.push_back(std::move(step));
      open = false;
      continue;
    }
    const auto* exchange = std::get_if<BlockOperation::Exchange>(&step.value);
    if (exchange == nullptr) {
      out.push_back(std::move(step));
      open = false;
      continue;
    }
    const size_t p = exchange->phase.index();
    if (open) {
      const auto& earlier = phases.at(last).provenance.operation;
      // Phases whose provenance has no operation never fuse, and neither do phases of different
      // operations.
      if (earlier && earlier == phases.at(p).provenance.operation) {
        // Everything after the open exchange in `out` is a copy, since any other step would have
        // closed the group.
        const std::span<const BlockOperation> between(out.begin() + static_cast<ptrdiff_t>(last_pos) + 1, out.end());
        // The first choice is to move the later phase back before the copies, which only drops its
        // step.
        auto later_moves = copies_commute(shards, copies, between, phases[p].exchanges);
        if (!later_moves) return std::unexpected(later_moves.error());
        bool fuse = *later_moves;
        if (!fuse) {
          auto earlier_moves = copies_commute(shards, copies, between, phases[last].exchanges);
          if (!earlier_moves) return std::unexpected(earlier_moves.error());
          // Otherwise the earlier exchange moves to the end of `out`, after the copies, and the
          // later phase joins it there.
          if (*earlier_moves) {
            BlockOperation moved = std::move(out[last_pos]);
            out.erase(out.begin() + static_cast<ptrdiff_t>(last_pos));
            out.push_back(std::move(moved));
            last_pos = out.size() - 1;
            fuse = true;
          }
        }
        if (fuse) {
          join(phases[last], phases[p]);
          ++grouped;
          continue;
        }
      }
    }
    // An exchange that does not fuse starts a new open group.
    out.push_back(std::move(step));
    last = p;
    last_pos = out.size() - 1;
    open = true;
  }
  return grouped;
}

// Recurses into repeat bodies; an exchange step whose old phase lies outside the table or maps to
// nothing is fatal.
void remap(graph::BlockRegion& region, std::span<const std::optional<graph::ExchangePhaseId>> ids) {
  for (BlockOperation& step : region.operations) {
    if (auto* repeat = std::get_if<BlockOperation::Repeat>(&step.value)) {
      remap(repeat->repeat.body, ids);
    } else if (auto* exchange = std::get_if<BlockOperation::Exchange>(&step.value)) {
      const size_t old = exchange->phase.index();
      if (old >= ids.size() || !ids[old]) vyr_support::fatal("live exchange retains its transfers");
      exchange->phase = *ids[old];
    }
  }
}

}  // namespace group_exchanges

}  // namespace vyr_codegen::low::passes::movement

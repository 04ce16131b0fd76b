/*
 * Lowers copy operations into tile-graph work: copy runs and copy steps, zero fills, staging
 * shards, rearrangement kernels and exchange phases. `lower_copies` splits operations into
 * batches, and `lower_copy` turns each copy into view pairs. `prepare_pairs` walks those pairs one
 * destination at a time and sorts each into a `MaterializationBatch`: local transfers, copies
 * before or after the exchange, exchange groups keyed by source view, and kernel runs. When the
 * destination's geometry calls for it, `prepare_pairs` first routes the data through a row-major
 * staging shard, and it stages misaligned sources. `append_materialization` then emits a batch in
 * order: local transfers are resolved into exchanges or copies, then come the before-copies, one
 * exchange phase, the after-copies, and finally the kernel runs.
 */
#include "vyr_codegen/low/expand/copy/realize.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "vyr_codegen/kernel/copy.hpp"
#include "vyr_codegen/low/expand/copy/ownership.hpp"
#include "vyr_codegen/low/expand/copy/relay.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/log.hpp"
#include "vyr_codegen/storage/movement.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::low::expand::copy::realize {

using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ElementOrder;
using tensor::layout::MemoryClass;
using tensor::layout::Precision;
using tensor::layout::TensorTiling;
using vyr_codegen::storage::StorageError;
using vyr_codegen::storage::TensorStorage;

namespace {

// Wraps a storage failure so that every storage-layer error leaves through the same
// `ExpansionError` path.
ExpansionError storage_error(StorageError error) { return ExpansionError::storage(std::move(error)); }

}  // namespace

Layout row_major_staging_layout() {
  // The plain layout that staging shards use: row-major order and the standard memory class.
  return Layout{ElementOrder::row_major(), TensorTiling{1, 1, {}}, MemoryClass::Vyr21Standard};
}

// Binds both views, obtains their storage views from the geometry cache in `order`, and pairs the
// two. It then appends one `TileCopy` per resulting copy operation, all run on `tile`, stopping at
// the first failure.
ExpansionResult<void> append_span_copies(GeometryCache& cache, std::span<const BlockValue> shards,
                                         const ShardView& source, const ShardView& destination, uint16_t tile,
                                         std::vector<TileCopy>& out, CopyOrder order) {
  const auto from = source.bind(shards);
  if (!from) return std::unexpected(storage_error(from.error()));
  const auto to = destination.bind(shards);
  if (!to) return std::unexpected(storage_error(to.error()));
  const BlockValue& source_shard = from->shard;
  const BlockValue& destination_shard = to->shard;
  const auto source_view =
      cache.view(TensorStorage{source_shard.tensor_type.format, source_shard.extents}, source.extents, order);
  if (!source_view) return std::unexpected(storage_error(source_view.error()));
  const auto destination_view = cache.view(
      TensorStorage{destination_shard.tensor_type.format, destination_shard.extents}, destination.extents, order);
  if (!destination_view) return std::unexpected(storage_error(destination_view.error()));
  const auto pair = cache.pair(*source_view, *destination_view);
  if (!pair) return std::unexpected(storage_error(pair.error()));
  // The flag tells `from_pair` whether source and destination share one storage root.
  const auto operations = low::copy::CopyOperation<BlockValueId>::from_pair(source.shard, destination.shard,
                                                                            from->root == to->root, (*pair)->pieces);
  if (!operations) return std::unexpected(storage_error(operations.error()));
  for (const auto& operation : *operations) out.emplace_back(tile, operation);
  return {};
}

namespace {

// [start, end) byte ranges.
using Range = std::pair<uint64_t, uint64_t>;

// The spans widened to whole 8-byte words (cut at the storage's end), merged
// where less than 529 bytes separate them: zeroing a small gap along costs
// less than starting another fill.
std::vector<Range> merged_word_ranges(std::span<const ByteSpan> spans, uint64_t storage_bytes) {
  // A gap of up to 528 bytes still merges, which is the "less than 529" of the comment above.
  constexpr uint64_t largest_gap = 528;
  std::vector<Range> ranges;
  for (const ByteSpan& span : spans) {
    // Rounds outwards to 8-byte words: offset 3 with 10 bytes gives [0, 16), clipped to the
    // storage size.
    const uint64_t start = span.offset / 8 * 8;
    const uint64_t end = std::min((uint64_t{span.offset} + span.bytes + 7) / 8 * 8, storage_bytes);
    // Spans are merged in the order given. For example, with the last range at [0, 16), a next
    // start of 536 is at most 16 + 528 = 544, so it extends the last range instead of opening a
    // new one.
    if (!ranges.empty() && start <= ranges.back().second + largest_gap) {
      ranges.back().second = std::max(ranges.back().second, end);
    } else {
      ranges.emplace_back(start, end);
    }
  }
  return ranges;
}

// Cycles of one fill over the range.
uint64_t fill_cycles(const StridedSpan& range) { return kernel::copy::fill_schedule(range).first; }

// Appends the fills of one run of `rows` equal ranges `stride` apart.
void push_run(std::vector<StridedSpan>& fills, uint32_t first, uint32_t bytes, uint32_t rows, uint32_t stride) {
  const StridedSpan strided{first, bytes, rows, stride};
  // A single row has nothing to compare, so it is always one fill.
  if (rows == 1) {
    fills.push_back(strided);
    return;
  }
  // The cost of `rows` separate one-row fills, saturated so that a large count cannot wrap around.
  const uint64_t separate = vyr_support::saturating_mul<uint64_t>(rows, fill_cycles({first, bytes, 1, stride}));
  if (fill_cycles(strided) < separate) {
    fills.push_back(strided);
    return;
  }
  // The strided fill was not cheaper, so each row becomes its own one-row fill.
  for (uint32_t i = 0; i < rows; ++i) fills.push_back({first + i * stride, bytes, 1, stride});
}

}  // namespace

// Turns the byte spans to zero into fills. The spans are widened and merged into word ranges, then
// equal-length ranges evenly spaced are grouped into strided runs, and `push_run` decides whether
// each run is one strided fill or several single fills.
ExpansionResult<ClearPlan> plan_copy_clears(const BlockValue& shard, std::span<const ByteSpan> spans) {
  const TensorStorage storage{shard.tensor_type.format, shard.extents};
  const std::vector<std::vector<ShardExtent>> own{shard.extents};
  const auto padding = vyr_codegen::storage::movement::uncovered_bytes(storage, own, false);
  if (!padding) return std::unexpected(storage_error(padding.error()));
  const auto bytes = storage::shard_storage_bytes(shard);
  if (!bytes) return std::unexpected(storage_error(bytes.error()));
  ClearPlan plan;
  // True only when the spans are exactly the shard's own padding bytes, in the same order, and
  // that padding is not empty.
  plan.padding_only = !padding->empty() && std::ranges::equal(*padding, spans);
  // Ranges lie inside a storage below 2^32 bytes, so they fit 32 bits.
  const std::vector<Range> ranges = merged_word_ranges(spans, *bytes);
  for (size_t i = 0; i < ranges.size();) {
    const uint32_t first = static_cast<uint32_t>(ranges[i].first);
    const uint32_t length = static_cast<uint32_t>(ranges[i].second - ranges[i].first);
    size_t j = i + 1;
    uint32_t stride = length;
    // The gap to the next range of equal length sets the stride. For example, [0, 16), [64, 80),
    // [128, 144), [200, 216) give stride 64, and the run stops at 200 because 128 + 64 = 192,
    // leaving 3 rows and then a single row.
    if (j < ranges.size() && ranges[j].second - ranges[j].first == length) {
      stride = static_cast<uint32_t>(ranges[j].first - ranges[i].first);
      // `ranges[j]` always passes on its first test, since the stride was just taken from it, so
      // such a run has at least two rows.
      while (j < ranges.size() && ranges[j].second - ranges[j].first == length &&
             ranges[j].first == ranges[j - 1].first + stride) {
        ++j;
      }
    }
    push_run(plan.ranges, first, length, static_cast<uint32_t>(j - i), stride);
    i = j;
  }
  return plan;
}

namespace {

// The staged data is whole words in both the staging and the destination
// order, so a span copy can place it without a rearrangement kernel.
ExpansionResult<void> check_span_copy_placement(const BlockValue& destination, const CopyStaging& plan) {
  using vyr_codegen::storage::traversal::byte_traversal;
  // Checks both sides using the staging plan's extents: how the staging shard lays them out, and
  // how the destination does.
  const TensorStorage staging{plan.tensor_type.format, plan.extents};
  const auto staged = byte_traversal(staging, plan.extents, false);
  if (!staged) return std::unexpected(storage_error(staged.error()));
  const TensorStorage target{destination.tensor_type.format, destination.extents};
  const auto placed = byte_traversal(target, plan.extents, false);
  if (!placed) return std::unexpected(storage_error(placed.error()));
  if (staged->misaligned() || placed->misaligned()) {
    const auto& format = destination.tensor_type.format;
    // The error reports that no kernel rearranges this precision from row-major into the
    // destination's order.
    return std::unexpected(ExpansionError::kernel(kernel::binding::KernelError::missing_rearrangement(
        format.precision, ElementOrder::row_major(), format.layout.order)));
  }
  return {};
}

}  // namespace

// Decides whether a destination must be filled through a row-major staging shard first.
// `std::nullopt` means the copy goes straight in. A plan with a `conversion` ends in a
// rearrangement kernel, while a plan without one ends in a plain span copy from the staging shard.
ExpansionResult<std::optional<CopyStaging>> destination_staging(const BlockValue& destination,
                                                                std::span<const ShardExtent> extents,
                                                                const DestinationGeometry& geometry,
                                                                PackingPolicy packing) {
  const auto& format = destination.tensor_type.format;
  const ElementOrder& order = format.layout.order;
  // Only a semantic geometry can need staging.
  if (!geometry.semantic) return std::nullopt;
  // Aligned data needs no staging when it lands in row-major order or the copy keeps the order.
  if (geometry.aligned && (order.is_row_major() || geometry.same_order)) return std::nullopt;
  if (packing == PackingPolicy::Direct) {
    // Direct packing never stages: it accepts only a fragments geometry, and anything else is an
    // invalid plan.
    if (geometry.fragments) return std::nullopt;
    return std::unexpected(ExpansionError::invalid_copy_plan());
  }
  CopyStaging plan{TensorType{destination.tensor_type.shape, {format.precision, row_major_staging_layout()}},
                   ownership::strip_padding(extents), std::nullopt};
  // Row-major or F32 destinations take the staged data with a span copy alone.
  if (order.is_row_major() || format.precision.kind == Precision::Kind::F32) return plan;
  const BlockMajorOrder* block = order.block_major();
  const std::optional<AmpOrder> amp = order.amp();
  const bool transposed_panels = (block != nullptr && block->kind == BlockMajorOrder::Kind::TransposedMatrix) ||
                                 amp == AmpOrder::TransposedLeft;
  if (!transposed_panels) {
    // Orders other than transposed panels need a kernel to rearrange the row-major staging layout
    // into the destination layout.
    plan.conversion = MidOperationKind{MidOperationKind::Rearrange{row_major_staging_layout(), format.layout}};
    return plan;
  }
  // Transposed panels also end in a span copy, but for F8F143 that copy is valid only if both
  // sides are whole words.
  if (format.precision.kind == Precision::Kind::F8F143) {
    if (auto placed = check_span_copy_placement(destination, plan); !placed) return std::unexpected(placed.error());
  }
  return plan;
}

bool unpackable(const BlockValue& shard, const ShardView& view) {
  const auto& format = shard.tensor_type.format;
  const size_t n = view.extents.size();
  // Needs at least two axes and F16. Every block-major F16 layout qualifies.
  if (n < 2 || format.precision.kind != Precision::Kind::F16) return false;
  if (format.layout.order.block_major() != nullptr) return true;
  // `n - 2` is the second-to-last axis, whose padded width must be a multiple of 16.
  return format.layout.order.amp() == AmpOrder::TransposedLeft && view.extents[n - 2].physical_width() % 16 == 0;
}

}  // namespace vyr_codegen::low::expand::copy::realize

namespace vyr_codegen::low::expand::copy::realize {

using graph::LogicalExchange;
using mapping::ViewPair;
using vyr_codegen::storage::geometry::FactsMemo;
using vyr_codegen::storage::traversal::ByteTraversal;

namespace {

// Exchange fragments carry at most this many bytes.
constexpr uint32_t fragment_size = 16592;

// The view checked against its shard and storage root.
ExpansionResult<low::storage::BoundShardView> bind(std::span<const BlockValue> shards, const ShardView& view) {
  auto bound = view.bind(shards);
  if (!bound) return std::unexpected(storage_error(bound.error()));
  return *bound;
}

ExpansionResult<ByteTraversal> view_traversal(std::span<const BlockValue> shards, const ShardView& view,
                                              CopyOrder order) {
  VYR_TRY_ASSIGN(bound, bind(shards, view));
  const TensorStorage storage{bound.shard.tensor_type.format, bound.shard.extents};
  // Panels use the panel traversal. The other orders use the byte traversal, physical only for
  // `CopyOrder::Physical`.
  auto traversal = order == CopyOrder::Panels
                       ? vyr_codegen::storage::traversal::panel_byte_traversal(storage, view.extents)
                       : vyr_codegen::storage::traversal::byte_traversal(storage, view.extents,
                                                                         order == CopyOrder::Physical);
  if (!traversal) return std::unexpected(storage_error(traversal.error()));
  return std::move(*traversal);
}

// Whether the traversal in that order of a view of `shard`, already bound,
// has a span that is not whole aligned words.
ExpansionResult<bool> bound_view_misaligned(const BlockValue& shard, const ShardView& view, CopyOrder order,
                                            FactsMemo& memo) {
  // Reads the fact from the memo, so a shard, view and order already checked are not traversed
  // again.
  const auto facts = memo.facts(TensorStorage{shard.tensor_type.format, shard.extents}, view.extents, order);
  if (!facts) return std::unexpected(storage_error(facts.error()));
  return facts->misaligned;
}

// Whether the view's traversal in that order has a span that is not whole
// aligned words (as `view_traversal(...).misaligned()`).
ExpansionResult<bool> view_misaligned(std::span<const BlockValue> shards, const ShardView& view, CopyOrder order,
                                      FactsMemo& memo) {
  VYR_TRY_ASSIGN(bound, bind(shards, view));
  return bound_view_misaligned(bound.shard, view, order, memo);
}

std::vector<ShardExtent> stripped(std::span<const ShardExtent> extents) { return ownership::strip_padding(extents); }

const BlockValue& shard_of(std::span<const BlockValue> shards, BlockValueId id) {
  return graph::shard_of(shards, id, "copy");
}

// Source views already staged, by copy order and view.
struct StagedKeyOrder {
  bool operator()(const std::pair<CopyOrder, ShardView>& a, const std::pair<CopyOrder, ShardView>& b) const {
    // Orders first by copy order, then by shard, then by extents.
    return std::tie(a.first, a.second.shard, a.second.extents) < std::tie(b.first, b.second.shard, b.second.extents);
  }
};
using StagedSources = std::map<std::pair<CopyOrder, ShardView>, ShardView, StagedKeyOrder>;

// Stages a source view whose bytes are not whole aligned words into a
// one-dimensional row-major shard on its tile (once per order and view).
ExpansionResult<ShardView> staged_source(TileGraphBuilder& builder, const ShardView& source, CopyOrder order,
                                         StagedSources& memo,
                                         MaterializationBatch& batch) {
  // A view already staged in this order reuses its staging shard, so it is copied only once
  // however many destinations it feeds.
  if (const auto found = memo.find({order, source}); found != memo.end()) return found->second;
  VYR_TRY_ASSIGN(traversal, view_traversal(builder.graph.shards, source, order));
  const uint64_t total = traversal.byte_len();
  // An empty traversal, or one whose length is not a multiple of 4 bytes, cannot be staged.
  if (total == 0 || total % 4 != 0) return std::unexpected(ExpansionError::invalid_copy_plan());
  const BlockValue& shard = shard_of(builder.graph.shards, source.shard);
  const Precision precision = shard.tensor_type.format.precision;
  // Element count, so the staging shard holds exactly the traversed bytes. For example, 96 bytes
  // of a 2-byte precision give 48 elements.
  const uint64_t count = total / precision.bytes();
  if (count > std::numeric_limits<uint32_t>::max()) return std::unexpected(ExpansionError::id_overflow());
  const auto elements = static_cast<uint32_t>(count);
  const uint16_t tile = shard.tile;
  const std::vector<ShardExtent> extents{{0, 0, elements, elements}};
  BlockValue staging{BlockValueId(0), tile,
                     TensorType{tensor::TensorShape(std::vector<uint32_t>{elements}),
                                {precision, row_major_staging_layout()}},
                     extents, ShardDefinition{ShardDefinition::Staging{}}};
  VYR_TRY_ASSIGN(id, builder.push_shard(std::move(staging)));
  const ShardView view{id, extents};
  // Goes to `before_copies`, so the staging shard is filled before the exchange reads from it.
  if (auto r = append_span_copies(*builder.geometry, builder.graph.shards, source, view, tile, batch.before_copies,
                                  order);
      !r) {
    return std::unexpected(r.error());
  }
  // Memoised only after every step succeeded.
  memo.emplace(std::pair{order, source}, view);
  return view;
}

// The copy runs of `copies`, appended to the graph with a copy step each.
ExpansionResult<void> append_copy_runs(TileGraphBuilder& builder, std::span<const TileCopy> copies,
                                       BlockRegion& region) {
  // Each copy is appended in the order given, and its step goes into `region` at the same time.
  for (const auto& [tile, operation] : copies) {
    auto run = low::copy::CopyRun::bind(operation, builder.graph.shards);
    if (!run) return std::unexpected(storage_error(run.error()));
    // The id is the copy list's size before the push, which is the index the new run takes.
    VYR_TRY_ASSIGN(id, next_id(builder.graph.copies.size()));
    builder.graph.copies.push_back(std::move(*run));
    // Made in its place: a step built aside and moved in is a variant whose
    // move the compiler cannot tie to the one alternative it holds.
    region.operations.emplace_back(graph::CopyStep{tile, graph::LocalCopyId(id)});
  }
  return {};
}

// The lengths of the traversal's spans, touching spans joined, in offset
// order.
std::vector<uint64_t> span_lengths(const ByteTraversal& traversal) {
  // Example: spans (0, 8), (8, 8) and (32, 8) give lengths {16, 8}.
  std::vector<uint64_t> lengths;
  uint64_t end = 0;
  auto spans = traversal.spans();
  while (const std::optional<ByteSpan> next = spans.next()) {
    const ByteSpan& span = *next;
    if (!lengths.empty() && span.offset == end) {
      lengths.back() += span.bytes;
    } else {
      lengths.push_back(span.bytes);
    }
    end = uint64_t{span.offset} + span.bytes;
  }
  return lengths;
}

// No span of the traversal is misaligned (the sense in which destination
// geometries call their views irregular).
bool irregular(const ByteTraversal& traversal) { return !traversal.misaligned(); }

// A same-tile transfer joins an existing multicast of its source when the
// exchange would deliver it as it delivers another destination.
ExpansionResult<void> resolve_local_transfer(TileGraphBuilder& builder, MaterializationBatch& batch,
                                             const ShardView& source, const ShardView& destination,
                                             CopyOrder order) {
  // `operator[]` makes the order's group if it is missing, so `group` is always valid below.
  auto& group = batch.exchange_groups[order];
  const std::span<const BlockValue> shards = builder.graph.shards;
  VYR_TRY_ASSIGN(from, view_traversal(shards, source, order));
  VYR_TRY_ASSIGN(to, view_traversal(shards, destination, order));
  const auto fed = group.find(source);
  // A transfer can join only a source that already multicasts to at least two destinations, and
  // only when neither its source nor its destination traversal is misaligned.
  if (irregular(from) && irregular(to) && fed != group.end() && fed->second.size() >= 2) {
    const uint16_t source_tile = shard_of(shards, source.shard).tile;
    const std::vector<uint64_t> lengths = span_lengths(to);
    bool delivered_alike = false;
    for (const ShardView& existing : fed->second) {
      const auto traversal = view_traversal(shards, existing, order);
      // Equal joined span lengths mean the exchange would deliver this destination the same way it
      // delivers that existing one. A failed traversal simply counts as no match.
      if (traversal && span_lengths(*traversal) == lengths) {
        delivered_alike = true;
        break;
      }
    }
    const bool local_destination = std::any_of(fed->second.begin(), fed->second.end(), [&](const ShardView& v) {
      return shard_of(shards, v.shard).tile == source_tile;
    });
    // A group that already has a destination on the source tile is not joined. In that case, or
    // when nothing matches, the transfer becomes a span copy on the source tile after the
    // exchange.
    if (delivered_alike && !local_destination) {
      fed->second.push_back(destination);
      return {};
    }
  }
  return append_span_copies(*builder.geometry, shards, source, destination, shard_of(shards, source.shard).tile,
                            batch.after_copies, order);
}

ExpansionResult<void> append_exchange_phase(TileGraphBuilder& builder, std::vector<LogicalExchange> exchanges,
                                            const WorkProvenance& provenance, BlockRegion& region) {
  // The new phase's id is the list size before the push. The step added to `region` refers to that
  // id.
  VYR_TRY_ASSIGN(id, next_id(builder.graph.exchanges.size()));
  builder.graph.exchanges.push_back({std::move(exchanges), provenance, graph::ExchangePhaseId(id)});
  VYR_DEBUG("vyr_codegen::low::expand", "scheduled exchange phase", vyr_support::log::field("phase", id),
            vyr_support::log::field("operation", provenance.operation),
            vyr_support::log::field("value", provenance.value), vyr_support::log::field("reason", provenance.reason));
  region.operations.push_back({graph::ExchangeStep{graph::ExchangePhaseId(id)}});
  return {};
}

}  // namespace

namespace {

// The pairs of one copy as a list of views: sorted by destination in place
// and moved out one by one.
struct ViewPairs {
  // A reference to the caller's vector, which must outlive this wrapper.
  std::vector<ViewPair>& pairs;

  size_t size() const { return pairs.size(); }
  BlockValueId destination(size_t i) const { return pairs[i].destination.shard; }
  // Each stored pair is exactly one view pair.
  size_t count(size_t) const { return 1; }
  // Moves the pair out, so each index must be written only once.
  void write(size_t i, std::span<ViewPair> out) { out[0] = std::move(pairs[i]); }
  void sort_by_destination() {
    const auto by_destination = [](const ViewPair& a, const ViewPair& b) {
      return a.destination.shard < b.destination.shard;
    };
    // The check avoids a sort when the pairs already come grouped by destination.
    if (!std::is_sorted(pairs.begin(), pairs.end(), by_destination)) {
      std::stable_sort(pairs.begin(), pairs.end(), by_destination);
    }
  }
};

// The pairs of a copy without a reshaping view, made per destination into
// views that keep their memory from one destination to the next.
struct MadePairs {
  // Presents the same interface as `ViewPairs`, but a destination's entry may yield several pairs
  // or none, and `write` fills them into the group's views.
  mapping::OffsetPairs& pairs;

  size_t size() const { return pairs.size(); }
  BlockValueId destination(size_t i) const { return pairs.destination(i); }
  size_t count(size_t i) const { return pairs.count(i); }
  void write(size_t i, std::span<ViewPair> out) const { pairs.write(i, out); }
  void sort_by_destination() { pairs.sort_by_destination(); }
};

using Exchange = ExchangeGroups::mapped_type;

// The exchange entry a pair fed, kept as a guess for the pair in the same
// place of the next group: the groups of a copy between tile grids list
// their sources alike, and an entry of equal key needs no search.
struct FedEntry {
  // Together with `entry`, names the group and entry last used. `entry` means something only while
  // `exchange` is set.
  const Exchange* exchange = nullptr;
  Exchange::iterator entry;
};

// Views a new entry makes room for at most: a guess that ran long costs
// little memory.
constexpr size_t largest_reserve = 64;

// The entry of `source`, made (empty) if it has none. `previous` is the
// entry the pair before fed in the same group, if any: the pieces of one
// source come in view order, so the entry after it is the likeliest. A new
// entry has room for as many views as `like` (the entry the guess named)
// holds: the sources a copy between tile grids feeds in one place of
// successive groups reach equally many destinations, and a list grown view
// by view would move its views at every doubling.
Exchange::iterator entry_of(Exchange& exchange, const ShardView& source, const FedEntry* previous,
                            const Exchange::iterator* like) {
  // Fast path: the entry right after the one the previous pair fed, if it has the same source.
  if (previous != nullptr && previous->exchange == &exchange) {
    if (const auto next = std::next(previous->entry); next != exchange.end() && next->first == source) return next;
  }
  auto it = exchange.lower_bound(source);
  // `lower_bound` found either the source's entry or the place where a new one belongs: a new one
  // is made only when the source is absent.
  if (it == exchange.end() || ViewOrder{}(source, it->first)) {
    it = exchange.emplace_hint(it, source, std::vector<ShardView>{});
    // Capped at `largest_reserve`, so a long guess reserves at most 64 views.
    if (like != nullptr) it->second.reserve(std::min((*like)->second.size(), largest_reserve));
  }
  return it;
}

// Adds `destination` to the views fed from `source`, copying `source` only
// when it starts a new entry.
void feed(Exchange& exchange, const ShardView& source, ShardView&& destination, FedEntry& guess,
          const FedEntry* previous) {
  // The group is compared first, so `guess.entry` is read only when it belongs to this group.
  if (guess.exchange != &exchange || guess.entry->first != source) {
    // The old entry sizes the new one only when it comes from this same group.
    const Exchange::iterator* like = guess.exchange == &exchange ? &guess.entry : nullptr;
    guess = {&exchange, entry_of(exchange, source, previous, like)};
  }
  guess.entry->second.push_back(std::move(destination));
}

// Shared by both pair sources. Pairs are processed one destination shard at a time: the group is
// read, the destination's geometry is found, the destination is cleared or staged, each pair is
// routed, and any staging is finally copied or rearranged into the destination.
template <class Pairs>
ExpansionResult<void> prepare_pairs(TileGraphBuilder& builder, Pairs pairs, CopyOrder geometry_order,
                                    CopyOrder transfer_order, PackingPolicy packing, const WorkProvenance& provenance,
                                    MaterializationBatch& batch, BlockRegion& region) {
  // Groups by destination shard, ascending, each in pair order: a stable
  // sort, which the pairs mostly need not (mappings come per destination).
  pairs.sort_by_destination();
  StagedSources staged;
  FactsMemo facts;
  mapping::MicroPairMemo micro;
  vyr_codegen::storage::geometry::DestinationMemo destinations(*builder.geometry);

  // One group and one mapping list serve every destination: the views a
  // group keeps (its sources, mostly) keep their memory for the next.
  std::vector<ViewPair> group;
  std::vector<vyr_codegen::storage::geometry::CopyMapping> mappings;
  std::vector<FedEntry> fed;
  for (size_t first = 0; first < pairs.size();) {
    const BlockValueId destination_id = pairs.destination(first);
    size_t last = first + 1;
    while (last < pairs.size() && pairs.destination(last) == destination_id) ++last;
    mapping::write_pairs(pairs, first, last, group);
    first = last;
    // A destination without pairs has no group.
    if (group.empty()) continue;
    CopyOrder geometry = geometry_order;
    CopyOrder transfer = transfer_order;
    // Micro pairs cut in physical order are whole words on both sides: their
    // sources, as cut, need no second look before an exchange.
    bool micro_pairs = false;
    // Micro-panel pairs are tried only for semantic Direct copies. When found, they replace the
    // group and set both orders.
    if (geometry_order == CopyOrder::Semantic && packing == PackingPolicy::Direct) {
      VYR_TRY_ASSIGN(panels, mapping::take_micro_panel_mappings(builder.graph.shards, group, facts, micro));
      if (panels) {
        group = std::move(panels->pairs);
        geometry = transfer = panels->order;
        micro_pairs = panels->order == CopyOrder::Physical;
      }
    }
    // Makes the order's source map, even if empty, before this group feeds it.
    batch.exchange_groups[transfer];

    mappings.clear();
    mappings.reserve(group.size());
    for (const ViewPair& pair : group) {
      // Every pair in the group must belong to the destination being handled, or the plan is
      // invalid.
      if (pair.destination.shard != destination_id) return std::unexpected(ExpansionError::invalid_copy_plan());
      // Micro pairs were bound side by side as they were cut, against the
      // same shards.
      const BlockValue* from = nullptr;
      if (micro_pairs) {
        from = &shard_of(builder.graph.shards, pair.source.shard);
      } else {
        VYR_TRY_ASSIGN(bound, bind(builder.graph.shards, pair.source));
        VYR_TRY_ASSIGN(to, bind(builder.graph.shards, pair.destination));
        (void)to;
        from = &bound.shard;
      }
      mappings.push_back({TensorStorage{from->tensor_type.format, from->extents}, pair.source.extents,
                          pair.destination.extents});
    }
    // Held as a copy rather than a reference, because shards are pushed below while it is still in
    // use.
    const BlockValue destination = shard_of(builder.graph.shards, destination_id);
    auto geometry_of = destinations.destination({destination.tensor_type.format, destination.extents},
                                                destination.extents, mappings, geometry, fragment_size);
    if (!geometry_of) return std::unexpected(storage_error(geometry_of.error()));
    VYR_TRY_ASSIGN(staging, destination_staging(destination, destination.extents, **geometry_of, packing));

    std::optional<ShardView> staging_view;
    if (!staging) {
      // Without staging, the destination bytes that no pair writes are zeroed.
      const auto& uncovered = (*geometry_of)->uncovered();
      if (!uncovered) return std::unexpected(storage_error(uncovered.error()));
      if (auto r = append_copy_clears(builder, region, destination_id, *uncovered, provenance); !r) return r;
    } else {
      BlockValue shard{BlockValueId(0), destination.tile, staging->tensor_type, staging->extents,
                       ShardDefinition{ShardDefinition::Staging{}}};
      VYR_TRY_ASSIGN(id, builder.push_shard(std::move(shard)));
      staging_view = ShardView{id, staging->extents};
      // The staging shard's uncovered bytes are computed against the group's stripped destination
      // views and zeroed.
      std::vector<std::vector<ShardExtent>> covered;
      for (const ViewPair& pair : group) covered.push_back(stripped(pair.destination.extents));
      const BlockValue& staged_shard = builder.graph.shards[id.index()];
      const auto uncovered = vyr_codegen::storage::movement::uncovered_bytes(
          TensorStorage{staged_shard.tensor_type.format, staged_shard.extents}, covered, false);
      if (!uncovered) return std::unexpected(storage_error(uncovered.error()));
      if (auto r = append_copy_clears(builder, region, id, *uncovered, provenance); !r) return r;
      // Pairs are retargeted to the staging shard. Its layout has no padding, so both sides of
      // each pair lose theirs.
      for (ViewPair& pair : group) {
        pair.destination.shard = id;
        pair.destination.extents = stripped(pair.destination.extents);
        pair.source.extents = stripped(pair.source.extents);
      }
    }

    // Destination views move on; source views stay for the next group.
    auto& exchange = batch.exchange_groups[transfer];
    // Keeps one guess per position. A slot survives to the next group, where it guesses the pair
    // in the same position.
    fed.resize(std::max(fed.size(), group.size()));
    for (size_t k = 0; k < group.size(); ++k) {
      ViewPair& pair = group[k];
      ShardView& s = pair.source;
      ShardView& d = pair.destination;
      const BlockValue& source_shard = shard_of(builder.graph.shards, s.shard);
      const uint16_t source_tile = source_shard.tile;
      const uint16_t destination_tile = shard_of(builder.graph.shards, d.shard).tile;
      if (source_tile == destination_tile) {
        // A same-tile pair without staging, with unchanged order, whose source is in the standard
        // memory class, waits as a local transfer that may join a multicast. Other same-tile pairs
        // become span copies: before the exchange when they fill a staging shard, after it
        // otherwise.
        if (!staging && geometry == transfer &&
            source_shard.tensor_type.format.layout.memory_class == tensor::layout::MemoryClass::Vyr21Standard) {
          batch.local_transfers.emplace_back(std::move(s), std::move(d), transfer);
        } else if (auto r = append_span_copies(*builder.geometry, builder.graph.shards, s, d, source_tile,
                                               staging ? batch.before_copies : batch.after_copies, geometry);
                   !r) {
          return r;
        }
        continue;
      }
      // In panel order, sources feed the exchange without an alignment check.
      if (transfer == CopyOrder::Panels) {
        feed(exchange, s, std::move(d), fed[k], k > 0 ? &fed[k - 1] : nullptr);
        continue;
      }
      bool misaligned = false;
      if (staging) {
        // The source views lost their padding since they were bound.
        VYR_TRY_ASSIGN(looked, view_misaligned(builder.graph.shards, s, transfer, facts));
        misaligned = looked;
      } else if (!micro_pairs) {
        VYR_TRY_ASSIGN(looked, bound_view_misaligned(source_shard, s, transfer, facts));
        misaligned = looked;
      }
      if (!misaligned) {
        feed(exchange, s, std::move(d), fed[k], k > 0 ? &fed[k - 1] : nullptr);
        continue;
      }
      // A misaligned source is first copied into a one-axis staging shard on its tile, and the
      // exchange sends from that shard instead.
      VYR_TRY_ASSIGN(source_staging, staged_source(builder, s, transfer, staged, batch));
      feed(exchange, source_staging, std::move(d), fed[k], k > 0 ? &fed[k - 1] : nullptr);
    }

    if (staging) {
      const ShardView whole_destination{destination_id, stripped(destination.extents)};
      // With a conversion, a kernel rearranges the whole staging shard into the padded
      // destination. Without one, a span copy moves it into the destination's stripped extents.
      if (staging->conversion) {
        VYR_TRY_ASSIGN(run, builder.bind_kernel(provenance, *staging->conversion, {*staging_view},
                                                {ShardView{destination_id, destination.extents}}));
        batch.kernel_runs.emplace_back(destination.tile, std::move(run));
      } else if (auto r = append_span_copies(*builder.geometry, builder.graph.shards, *staging_view,
                                             whole_destination, destination.tile, batch.after_copies,
                                             CopyOrder::Semantic);
                 !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace

ExpansionResult<void> prepare_mapped_views(TileGraphBuilder& builder, std::vector<ViewPair> pairs,
                                           CopyOrder geometry_order, CopyOrder transfer_order,
                                           PackingPolicy packing, const WorkProvenance& provenance,
                                           MaterializationBatch& batch, BlockRegion& region) {
  // `pairs` lives until the call returns, so the wrapper's reference to it stays valid.
  return prepare_pairs(builder, ViewPairs{pairs}, geometry_order, transfer_order, packing, provenance, batch, region);
}

ExpansionResult<void> prepare_mapped_views(TileGraphBuilder& builder, mapping::OffsetPairs pairs,
                                           CopyOrder geometry_order, CopyOrder transfer_order,
                                           PackingPolicy packing, const WorkProvenance& provenance,
                                           MaterializationBatch& batch, BlockRegion& region) {
  return prepare_pairs(builder, MadePairs{pairs}, geometry_order, transfer_order, packing, provenance, batch, region);
}

ExpansionResult<void> append_materialization(TileGraphBuilder& builder, MaterializationBatch batch,
                                             const WorkProvenance& provenance, BlockRegion& region, bool gather) {
  // Local transfers are resolved first, since they may join exchange groups that are collected
  // below.
  for (const auto& [source, destination, order] : batch.local_transfers) {
    if (auto r = resolve_local_transfer(builder, batch, source, destination, order); !r) return r;
  }
  // The before-copies fill staging shards ahead of the exchange that reads them.
  if (auto r = append_copy_runs(builder, batch.before_copies, region); !r) return r;
  std::vector<LogicalExchange> exchanges;
  for (auto& [order, sources] : batch.exchange_groups) {
    // One exchange per source view and order, with its destination list moved out of the batch.
    for (auto& [source, destinations] : sources) exchanges.push_back({source, std::move(destinations), order});
  }
  if (gather) {
    VYR_TRY_ASSIGN(relayed, relay::gather(std::move(exchanges), builder));
    exchanges = std::move(relayed);
  }
  // No exchange phase is appended when there is nothing to exchange.
  if (!exchanges.empty()) {
    if (auto r = append_exchange_phase(builder, std::move(exchanges), provenance, region); !r) return r;
  }
  if (auto r = append_copy_runs(builder, batch.after_copies, region); !r) return r;
  // Kernel runs come last, after the copies and exchanges that fill their staging inputs.
  for (auto& [tile, run] : batch.kernel_runs) {
    if (auto r = builder.append_kernel(region, tile, std::move(run)); !r) return r;
  }
  return {};
}

}  // namespace vyr_codegen::low::expand::copy::realize

namespace vyr_codegen::low::expand {

namespace {

using copy::mapping::ViewPair;
using copy::realize::MaterializationBatch;
using mid::CopyPolicy;
using mid::PackingPolicy;
using tensor::layout::ElementOrder;
using vyr_codegen::storage::movement::CopyOrder;

// Lowers one Copy operation into `batch` (its materialized work) and
// `region` (zero fills, rearrangements and unpacking, which run first).
ExpansionResult<void> lower_copy(TileGraphBuilder& builder, const MidOperation& operation,
                                 MaterializationBatch& batch, BlockRegion& region) {
  // Anything other than a single-input, single-result Copy is rejected.
  const auto* copy = operation.kind.get_if<MidOperationKind::Copy>();
  if (copy == nullptr) return std::unexpected(ExpansionError::invalid_copy_plan());
  if (operation.inputs.size() != 1 || operation.results.size() != 1) {
    return std::unexpected(ExpansionError::result_arity());
  }
  const MidValueId x = operation.inputs[0];
  const MidValueId y = operation.results[0];
  // A value is known only if it has a views entry and that entry holds at least one view.
  const auto has_views = [&builder](MidValueId v) {
    return v.index() < builder.graph.views.size() && !builder.graph.views[v.index()].empty();
  };
  if (!has_views(x)) return std::unexpected(ExpansionError::unknown_value(x));
  if (!has_views(y)) return std::unexpected(ExpansionError::unknown_value(y));
  // Taken by value, since unpacking may replace it below.
  std::vector<ShardView> sources = builder.graph.views[x.index()];
  VYR_TRY_ASSIGN(destinations, builder.allocation_shards(y));
  const auto order_of = [&builder](BlockValueId shard) -> const ElementOrder& {
    return builder.graph.shards[shard.index()].tensor_type.format.layout.order;
  };
  const ElementOrder destination_order = order_of(destinations.front());
  const WorkProvenance provenance{operation.source, y, graph::WorkReason::LayoutRearrangement};
  const mid::CoordinateMapping& mapping = copy->mapping;

  // Local-kernel copies must have no view and all-zero offsets, with sources matched one to one to
  // destinations. Each matching pair becomes a rearrangement kernel on its own tile.
  if (copy->policy == CopyPolicy::LocalKernel) {
    const bool plain = !mapping.view && std::all_of(mapping.offsets.begin(), mapping.offsets.end(),
                                                    [](uint32_t o) { return o == 0; });
    if (!plain || sources.size() != destinations.size()) return std::unexpected(ExpansionError::invalid_copy_plan());
    for (size_t i = 0; i < sources.size(); ++i) {
      const BlockValue& from = builder.graph.shards[sources[i].shard.index()];
      const BlockValue& to = builder.graph.shards[destinations[i].index()];
      // Same tile, same number of axes, and on each axis the same start and logical end. Padding
      // may differ.
      bool matching = from.tile == to.tile && sources[i].extents.size() == to.extents.size();
      for (size_t a = 0; matching && a < to.extents.size(); ++a) {
        matching = sources[i].extents[a].start == to.extents[a].start &&
                   sources[i].extents[a].logical_end == to.extents[a].logical_end;
      }
      if (!matching) return std::unexpected(ExpansionError::invalid_copy_plan());
      const uint16_t tile = to.tile;
      MidOperationKind kind{MidOperationKind::Rearrange{from.tensor_type.format.layout, to.tensor_type.format.layout}};
      VYR_TRY_ASSIGN(run, builder.bind_kernel(provenance, std::move(kind), {sources[i]},
                                              {ShardView{destinations[i], to.extents}}));
      if (auto r = builder.append_kernel(region, tile, std::move(run)); !r) return r;
    }
    return {};
  }

  // Staged copies into row-major destinations read from unpacked sources when the source can be
  // unpacked.
  if (copy->policy == CopyPolicy::StageLogicalThenTransform && destination_order.is_row_major()) {
    VYR_TRY_ASSIGN(unpacked, copy::realize::unpack_amp_to_row_major(builder, x, provenance, region));
    if (unpacked) sources = std::move(*unpacked);
  }
  const ElementOrder source_order = order_of(sources.front().shard);

  // A copy without a view makes its pairs as they are lowered: it is the
  // kind between whole tile grids.
  std::optional<copy::mapping::OffsetPairs> made;
  std::vector<ViewPair> pairs;
  CopyOrder order = CopyOrder::Semantic;
  if (!mapping.view) {
    VYR_TRY_ASSIGN(offset_pairs, copy::mapping::OffsetPairs::make(builder.graph.shards, sources, destinations,
                                                                  mapping.offsets));
    made = std::move(offset_pairs);
    // Direct retiling and gather-then-multicast copy in physical order, and staged copies in
    // semantic order. Other policies use physical order only when both element orders are equal.
    switch (copy->policy) {
      case CopyPolicy::DirectRetile:
      case CopyPolicy::GatherThenMulticast:
        order = CopyOrder::Physical;
        break;
      case CopyPolicy::StageLogicalThenTransform:
        order = CopyOrder::Semantic;
        break;
      default:
        order = source_order == destination_order ? CopyOrder::Physical : CopyOrder::Semantic;
        break;
    }
  } else {
    const tensor::layout::TensorType& source_type = builder.graph.values[x.index()].tensor_type;
    const std::vector<uint32_t>& shape = source_type.shape.dims;
    VYR_TRY_ASSIGN(window_pairs, copy::mapping::window_view_mappings(builder.graph.shards, sources, shape,
                                                                     destinations, *mapping.view, mapping.offsets));
    pairs = std::move(window_pairs);
    bool placed = false;
    // Direct packing first tries micro-panel pairs, which bring their own order.
    if (copy->packing == PackingPolicy::Direct) {
      VYR_TRY_ASSIGN(panels, copy::mapping::micro_panel_mappings(builder.graph.shards, pairs));
      if (panels) {
        pairs = std::move(panels->pairs);
        order = panels->order;
        placed = true;
      }
    }
    if (!placed) {
      // Without micro panels, direct retiling and gather-then-multicast are invalid for a viewed
      // copy.
      if (copy->policy == CopyPolicy::DirectRetile || copy->policy == CopyPolicy::GatherThenMulticast) {
        return std::unexpected(ExpansionError::invalid_copy_plan());
      }
      // Block-major or transposed-left sources are unpacked to row-major and mapped again. An
      // empty unpack result is an invalid plan.
      if (source_order.block_major() != nullptr || source_order.amp() == tensor::layout::AmpOrder::TransposedLeft) {
        VYR_TRY_ASSIGN(unpacked, copy::realize::unpack_amp_to_row_major(builder, x, provenance, region));
        if (!unpacked) return std::unexpected(ExpansionError::invalid_operator_plan());
        VYR_TRY_ASSIGN(unpacked_pairs, copy::mapping::window_view_mappings(builder.graph.shards, *unpacked, shape,
                                                                           destinations, *mapping.view,
                                                                           mapping.offsets));
        pairs = std::move(unpacked_pairs);
      }
      order = CopyOrder::Semantic;
    }
  }

  // Pairs come grouped by destination mostly: a repeat of the last one
  // needs no lookup.
  std::set<BlockValueId> written;
  // `last` starts empty, so the first destination is always inserted.
  auto note = [&written, last = std::optional<BlockValueId>()](BlockValueId d) mutable {
    if (last != d) written.insert(d);
    last = d;
  };
  for (const ViewPair& pair : pairs) note(pair.destination.shard);
  for (size_t i = 0; made && i < made->size(); ++i) {
    // A made pair entry that yields no views writes nothing to its destination.
    if (made->count(i) > 0) note(made->destination(i));
  }
  // Automatic copies fill for operator inputs, while every other policy fills for layout
  // rearrangement.
  const WorkProvenance fill_provenance{
      operation.source, y,
      copy->policy == CopyPolicy::Automatic ? graph::WorkReason::OperatorInputs
                                            : graph::WorkReason::LayoutRearrangement};
  for (const BlockValueId d : destinations) {
    const BlockValue& shard = builder.graph.shards[d.index()];
    // Only value-defined destinations that no pair writes are zeroed, across their whole storage.
    if (written.contains(d) || !std::holds_alternative<graph::ShardDefinition::Value>(shard.definition.value)) {
      continue;
    }
    const auto size = low::storage::shard_storage_bytes(shard);
    if (!size) return std::unexpected(ExpansionError::storage(size.error()));
    // One row covering the whole storage, with the stride equal to its size.
    const vyr_codegen::storage::traversal::StridedSpan everything{0, *size, 1, *size};
    if (auto r = copy::realize::append_zero_range(builder, region, d, everything, false, fill_provenance); !r) {
      return r;
    }
  }
  if (made) {
    return copy::realize::prepare_mapped_views(builder, std::move(*made), order, order, copy->packing,
                                               operation_provenance(operation), batch, region);
  }
  return copy::realize::prepare_mapped_views(builder, std::move(pairs), order, order, copy->packing,
                                             operation_provenance(operation), batch, region);
}

bool gathers(const MidOperation& operation) {
  const auto* copy = operation.kind.get_if<MidOperationKind::Copy>();
  return copy != nullptr && copy->policy == CopyPolicy::GatherThenMulticast;
}

bool automatic(const MidOperation& operation) {
  const auto* copy = operation.kind.get_if<MidOperationKind::Copy>();
  return copy != nullptr && copy->policy == CopyPolicy::Automatic;
}

}  // namespace

ExpansionResult<void> TileGraphBuilder::lower_copies(std::span<const MidOperation> operations, BlockRegion& region) {
  size_t i = 0;
  // Consecutive operations that agree on gather-then-multicast share one batch and one exchange
  // phase. For example, three non-gathering operations followed by a gathering one make two
  // batches, of 3 and 1.
  while (i < operations.size()) {
    const bool gather = gathers(operations[i]);
    size_t n = 1;
    while (i + n < operations.size() && gathers(operations[i + n]) == gather) ++n;
    const std::span<const MidOperation> batch_operations = operations.subspan(i, n);

    MaterializationBatch batch;
    for (const MidOperation& operation : batch_operations) {
      if (auto r = lower_copy(*this, operation, batch, region); !r) return r;
    }
    // The provenance keeps the operation source only when every operation in the batch has the
    // same one.
    std::optional<vyr_codegen::graph::OperationId> source = batch_operations.front().source;
    for (const MidOperation& operation : batch_operations) {
      if (operation.source != source) source.reset();
    }
    std::optional<MidValueId> value;
    // A result value is recorded only for a batch of one operation.
    if (n == 1 && !batch_operations.front().results.empty()) value = batch_operations.front().results.front();
    const WorkProvenance provenance{source, value,
                                    automatic(batch_operations.front()) ? graph::WorkReason::OperatorInputs
                                                                        : graph::WorkReason::LayoutRearrangement};
    // Only gathering batches pass through the relay gather before their exchange phase.
    if (auto r = copy::realize::append_materialization(*this, std::move(batch), provenance, region, gather); !r) {
      return r;
    }
    i += n;
  }
  return {};
}

}  // namespace vyr_codegen::low::expand

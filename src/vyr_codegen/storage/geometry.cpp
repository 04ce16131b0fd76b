/*
 * Builds and caches the byte-level geometry used to plan copies between tensor storages. A view is
 * reduced to a ViewGeometry measured from each shard's start, so views of the same shape in
 * different storages share one key. GeometryCache memoises, in order of dependence, byte
 * traversals of views tagged with process-unique ids, pairs of traversals split into matching
 * strided pieces, and destination summaries keyed by those ids. FactsMemo and DestinationMemo sit
 * in front: each keeps the last question and answer plus a map of earlier answers, and reuses its
 * question buffers from call to call. Each cached result is returned as a shared pointer to a
 * const value.
 */
#include "vyr_codegen/storage/geometry.hpp"

#include <atomic>
#include <limits>

#include "vyr_codegen/storage/memo.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::storage::geometry {

namespace {

// Ids of computed view traversals, unique in the process and across
// compiles; taken before each traversal is built, so failed and discarded
// computations use ids up as well.
std::atomic<uint64_t> NEXT_VIEW{0};

using ViewKey = std::pair<CopyOrder, ViewGeometry>;
using PairKey = std::pair<uint64_t, uint64_t>;

using memo::Hashed;
using memo::Memo;

}  // namespace

// The views memo is keyed by order and relative geometry; pairs by the ids of two cached views;
// destinations by a DestinationKey built from view ids. Each memo gets its own limit.
struct GeometryCache::Maps {
  Memo<ViewKey, GeometryView> views{view_limit};
  Memo<PairKey, CopyPair> pairs{pair_limit};
  Memo<DestinationKey, DestinationGeometry> destinations{destination_limit};
};

namespace {

// A view's extent measured from the start of its shard's extent on the axis.
ShardExtent relative(const ShardExtent& v, uint32_t base) {
  // Shifts every bound by the same base: a shard starting at 16 and a view spanning 20 to 28 give
  // 4 to 12.
  return ShardExtent{v.axis, v.start - base, v.logical_end - base, v.physical_end - base};
}

// The answer to `asked`: the last answer when `asked` equals the last
// question, else the kept one, else `compute()`'s, kept unless it failed.
// The question answered becomes the last one (`asked` takes the old last
// question's buffers, to be built over).
template <class Question, class Answer, class Compute>
StorageResult<Answer> answer_through(Question& asked, Question& last, std::optional<Answer>& last_answer,
                                     vyr_support::HashMap<Question, Answer>& known, Compute compute) {
  // Repeating the previous question costs one comparison and no map lookup.
  if (last_answer && asked == last) return *last_answer;
  Answer answer;
  if (const auto found = known.find(asked); found != known.end()) {
    answer = found->second;
  } else {
    // A failed computation is returned but never stored, so the same question computes again next
    // time.
    auto computed = compute();
    if (!computed) return std::unexpected(computed.error());
    known.emplace(asked, *computed);
    answer = std::move(*computed);
  }
  // Runs after the emplace has copied asked into the map. asked now holds the old last question's
  // buffers, which the caller's next assign overwrites, reusing their allocations.
  std::swap(last, asked);
  last_answer = answer;
  return answer;
}

}  // namespace

ViewGeometry ViewGeometry::of(const TensorStorage& storage, std::span<const ShardExtent> view) {
  // Order and precision are set here and set again by assign, which also fills the axes.
  ViewGeometry g{{}, storage.format.layout.order, storage.format.precision};
  g.assign(storage, view);
  return g;
}

void ViewGeometry::assign(const TensorStorage& storage, std::span<const ShardExtent> view) {
  order = storage.format.layout.order;
  precision = storage.format.precision;
  axes.clear();
  axes.reserve(view.size());
  // Walks the view's axes and reads storage.extents at the same index, so the view must not have
  // more axes than the storage; callers here check the view with validate_view or view_fits first.
  for (size_t i = 0; i < view.size(); ++i) {
    const ShardExtent& s = storage.extents[i];
    const ShardExtent& v = view[i];
    // Each axis keeps the shard extent measured from its own start, so its start is always 0, and
    // the view extent measured from that same start.
    axes.emplace_back(relative(s, s.start), relative(v, s.start));
  }
}

void ViewGeometry::hash_append(vyr_support::SipHasher13& h) const {
  vyr_support::hash_append(h, axes);
  order.hash_append(h);
  precision.hash_append(h);
}

void DestinationKey::hash_append(vyr_support::SipHasher13& h) const {
  vyr_support::hash_append(h, sources);
  vyr_support::hash_append(h, pairs);
  h.write_int(destination);
  h.write_int(fragment_limit);
  // The flag is written as one byte, so every field of the key feeds the hash.
  h.write_int(static_cast<uint8_t>(same_order ? 1 : 0));
}

StorageResult<CopyPair> CopyPair::make(const ByteTraversal& source, const ByteTraversal& destination) {
  const uint64_t length = source.byte_len();
  // Unequal byte lengths are an invalid view; an empty traversal or zero length yields a pair with
  // no pieces and zero bytes.
  if (length != destination.byte_len()) return std::unexpected(StorageError::invalid_view());
  CopyPair result;
  if (source.nodes.empty() || length == 0) return result;

  std::optional<StridedSpan> s = source.regular_span();
  std::optional<StridedSpan> d = destination.regular_span();
  // Fast path when both sides are regular strided spans with equal total bytes. Example: one
  // source row of 64 bytes against 4 destination rows of 16 bytes makes the source 4 rows of 16,
  // with its last field set to the row width as the one-row pieces below also do, giving a single
  // matching piece.
  if (s && d && uint64_t{s->bytes} * s->rows == uint64_t{d->bytes} * d->rows) {
    // A single row pairs with rows of the other side when cut like them.
    if (s->rows == 1 && d->rows >= 2) {
      *s = {s->offset, d->bytes, d->rows, d->bytes};
    } else if (d->rows == 1 && s->rows >= 2) {
      *d = {d->offset, s->bytes, s->rows, s->bytes};
    }
    // If the row shapes still differ after recutting, control falls through to the general walk.
    if (s->bytes == d->bytes && s->rows == d->rows) {
      result.pieces.push_back({*s, *d});
      result.bytes = length;
      return result;
    }
  }

  // General case: walk the contiguous spans of both sides in step. Each callback gives a source
  // offset, a destination offset and a length n, recorded as a one-row piece of n bytes, and bytes
  // is the sum of these lengths.
  traversal::SpanIter from = source.spans();
  traversal::SpanIter to = destination.spans();
  auto walked = movement::for_each_copy_span(from, to, [&](uint32_t so, uint32_t dox, uint32_t n) {
    result.pieces.push_back({StridedSpan{so, n, 1, n}, StridedSpan{dox, n, 1, n}});
    result.bytes += n;
  });
  // On a walk error the partial pieces are discarded with result.
  if (!walked) return std::unexpected(walked.error());
  return result;
}

void CopyPair::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("CopyPair").field("pieces", pieces).field("bytes", bytes).finish();
}

const StorageResult<std::vector<ByteSpan>>& DestinationGeometry::uncovered() const {
  // Computed at most once even under concurrent callers; an error result is kept and returned on
  // every later call.
  std::call_once(uncovered_once_, [this] { uncovered_.emplace(movement::uncovered_ranges(bytes, coverage)); });
  return *uncovered_;
}

StorageResult<TraversalFacts> traversal_facts(const TensorStorage& storage, std::span<const ShardExtent> view,
                                              CopyOrder order) {
  // Panels order uses the panel traversal; any other order uses the byte traversal, with the
  // physical flag set only for CopyOrder::Physical.
  auto traversal = order == CopyOrder::Panels
                       ? traversal::panel_byte_traversal(storage, view)
                       : traversal::byte_traversal(storage, view, order == CopyOrder::Physical);
  if (!traversal) return std::unexpected(traversal.error());
  return TraversalFacts{traversal->byte_len(), traversal->misaligned()};
}

StorageResult<TraversalFacts> FactsMemo::facts(const TensorStorage& storage, std::span<const ShardExtent> view,
                                               CopyOrder order) {
  // Only a view inside its shard has a traversal that its geometry alone
  // determines.
  if (auto valid = validate_view(storage, view); !valid) return std::unexpected(valid.error());
  // The key is the order plus the view's relative geometry, written into asked_ in place.
  asked_.first = order;
  asked_.second.assign(storage, view);
  // traversal_facts runs only when neither the last question nor the map of earlier answers
  // matches.
  return answer_through(asked_, last_, last_answer_, known_, [&] { return traversal_facts(storage, view, order); });
}

GeometryCache::GeometryCache() : maps_(std::make_unique<Maps>()) {}
GeometryCache::~GeometryCache() = default;

StorageResult<std::shared_ptr<const GeometryView>> GeometryCache::view(const TensorStorage& storage,
                                                                       std::span<const ShardExtent> view,
                                                                       CopyOrder order) {
  if (auto valid = validate_view(storage, view); !valid) return std::unexpected(valid.error());
  Hashed<ViewKey> key(ViewKey{order, ViewGeometry::of(storage, view)});
  if (auto hit = maps_->views.find(key)) return hit;

  // The id is taken before the traversal is built, so a failed build still uses one up; pair and
  // destination keys then compare these ids instead of whole geometries.
  const uint64_t id = NEXT_VIEW.fetch_add(1, std::memory_order_relaxed);
  auto traversal = order == CopyOrder::Panels ? traversal::panel_byte_traversal(storage, view)
                                              : traversal::byte_traversal(storage, view, order == CopyOrder::Physical);
  if (!traversal) return std::unexpected(traversal.error());
  auto computed = std::make_shared<const GeometryView>(GeometryView{std::move(*traversal), id});
  return maps_->views.insert(std::move(key), std::move(computed));
}

StorageResult<std::shared_ptr<const CopyPair>> GeometryCache::pair(
    const std::shared_ptr<const GeometryView>& source, const std::shared_ptr<const GeometryView>& destination) {
  // The key is ordered (source id, destination id), so swapping the two sides is a separate entry.
  const Hashed<PairKey> key(PairKey{source->id, destination->id});
  if (auto hit = maps_->pairs.find(key)) return hit;
  auto computed = CopyPair::make(source->traversal, destination->traversal);
  if (!computed) return std::unexpected(computed.error());
  return maps_->pairs.insert(key, std::make_shared<const CopyPair>(std::move(*computed)));
}

StorageResult<std::shared_ptr<const DestinationGeometry>> GeometryCache::destination(
    const TensorStorage& storage, std::span<const ShardExtent> view, std::span<const CopyMapping> mappings,
    CopyOrder order, uint32_t fragment_limit) {
  // A zero limit is rejected because it is the divisor of the per-row fragment count below.
  if (fragment_limit == 0) return std::unexpected(StorageError::invalid_view());
  // The whole view in physical order supplies the destination id in the key.
  auto whole = this->view(storage, view, CopyOrder::Physical);
  if (!whole) return std::unexpected(whole.error());

  const bool semantic = order == CopyOrder::Semantic;
  using Shared = std::shared_ptr<const GeometryView>;
  std::vector<std::pair<Shared, Shared>> paired;
  // Only semantic copies pair each mapping's source view with its destination view, both traversed
  // in semantic order.
  if (semantic) {
    paired.reserve(mappings.size());
    for (const CopyMapping& m : mappings) {
      auto source = this->view(m.source, m.source_view, CopyOrder::Semantic);
      if (!source) return std::unexpected(source.error());
      auto target = this->view(storage, m.destination_view, CopyOrder::Semantic);
      if (!target) return std::unexpected(target.error());
      paired.emplace_back(std::move(*source), std::move(*target));
    }
  }

  std::vector<Shared> covered;
  covered.reserve(mappings.size());
  for (const CopyMapping& m : mappings) {
    std::vector<ShardExtent> extents(m.destination_view.begin(), m.destination_view.end());
    if (semantic) {
      // For semantic copies the coverage view stops at each axis's logical end, so padding past it
      // is not counted as written.
      for (ShardExtent& e : extents) e.physical_end = e.logical_end;
    }
    auto coverage = this->view(storage, extents, CopyOrder::Physical);
    if (!coverage) return std::unexpected(coverage.error());
    covered.push_back(std::move(*coverage));
  }

  // True when every source layout order matches the destination's, and also when there are no
  // mappings.
  bool same_order = true;
  for (const CopyMapping& m : mappings)
    same_order = same_order && m.source.format.layout.order == storage.format.layout.order;

  DestinationKey key;
  key.sources.reserve(covered.size());
  for (const Shared& c : covered) key.sources.push_back(c->id);
  // pairs is present only for semantic copies, so a semantic request with no mappings gets an
  // empty list that differs from the absent list of a non-semantic one.
  if (semantic) {
    key.pairs.emplace();
    for (const auto& [s, d] : paired) key.pairs->emplace_back(s->id, d->id);
  }
  key.destination = (*whole)->id;
  key.fragment_limit = fragment_limit;
  key.same_order = same_order;
  Hashed<DestinationKey> hashed(std::move(key));
  if (auto hit = maps_->destinations.find(hashed)) return hit;

  // The fragment count starts at 0 only for semantic copies and stays unknown otherwise.
  std::optional<uint64_t> fragments;
  if (semantic) fragments = 0;
  bool any_misaligned = false;
  for (const auto& [source, target] : paired) {
    // Misalignment is gathered over every target even after the count became unknown, because it
    // also sets aligned.
    any_misaligned = target->traversal.misaligned() || any_misaligned;
    if (!fragments) continue;
    // Once any target so far or this source is misaligned, the count is unknown for the rest of
    // the loop.
    if (any_misaligned || source->traversal.misaligned()) {
      fragments.reset();
      continue;
    }
    auto pieces = pair(source, target);
    if (!pieces) {
      // A pairing that fails only means the fragments are unknown.
      fragments.reset();
      continue;
    }
    for (const auto& piece : (*pieces)->pieces) {
      const StridedSpan& s = piece[0];
      // Each source row is cut into chunks of at most fragment_limit bytes: 3 rows of 100 bytes
      // with a limit of 32 add 3 × ceil(100/32) = 12. Saturating arithmetic stops at the uint64
      // maximum instead of wrapping.
      const uint64_t per_row = vyr_support::div_ceil<uint64_t>(s.bytes, fragment_limit);
      *fragments =
          vyr_support::saturating_add<uint64_t>(*fragments, vyr_support::saturating_mul<uint64_t>(s.rows, per_row));
    }
  }

  auto bytes = storage_bytes(storage);
  if (!bytes) return std::unexpected(bytes.error());

  auto computed = std::make_shared<DestinationGeometry>();
  computed->fragments = fragments;
  computed->bytes = *bytes;
  computed->semantic = semantic;
  computed->aligned = !any_misaligned;
  computed->same_order = same_order;
  std::vector<const ByteTraversal*> coverage;
  coverage.reserve(covered.size());
  for (const Shared& c : covered) coverage.push_back(&c->traversal);
  // The coverage is the physical union of the per-mapping traversals, borrowed from covered, which
  // outlives this call; uncovered later compares it with bytes.
  computed->coverage = ByteTraversal::physical_union(coverage);
  return maps_->destinations.insert(std::move(hashed), std::move(computed));
}

void DestinationMemo::Question::hash_append(vyr_support::SipHasher13& h) const {
  vyr_support::hash_append(h, order);
  h.write_int(fragment_limit);
  h.write_int(static_cast<uint8_t>(same_order ? 1 : 0));
  whole.hash_append(h);
  vyr_support::hash_append(h, destinations);
  vyr_support::hash_append(h, sources);
}

StorageResult<std::shared_ptr<const DestinationGeometry>> DestinationMemo::destination(
    const TensorStorage& storage, std::span<const ShardExtent> view, std::span<const CopyMapping> mappings,
    CopyOrder order, uint32_t fragment_limit) {
  const bool semantic = order == CopyOrder::Semantic;
  // The memo is used only when every view fits its storage; otherwise the request goes straight to
  // the cache.
  bool fits = view_fits(storage, view);
  for (size_t i = 0; fits && i < mappings.size(); ++i) {
    const CopyMapping& m = mappings[i];
    fits = view_fits(storage, m.destination_view) && (!semantic || view_fits(m.source, m.source_view));
  }
  if (!fits) return cache_.destination(storage, view, mappings, order, fragment_limit);

  Question& question = asked_;
  question.order = order;
  question.fragment_limit = fragment_limit;
  question.same_order = true;
  // The question is rebuilt in place, reusing the buffers that answer_through left in asked_.
  question.whole.assign(storage, view);
  question.destinations.clear();
  question.destinations.reserve(mappings.size() * view.size());
  for (const CopyMapping& m : mappings) {
    question.same_order = question.same_order && m.source.format.layout.order == storage.format.layout.order;
    for (size_t i = 0; i < m.destination_view.size(); ++i) {
      const ShardExtent& v = m.destination_view[i];
      // Destination views are measured from the destination storage's shard starts and flattened
      // mapping by mapping into one list.
      question.destinations.push_back(relative(v, storage.extents[i].start));
    }
  }
  // Every kept source geometry is assigned anew; only the count changes.
  question.sources.resize(semantic ? mappings.size() : 0);
  // Source geometries are kept only for semantic copies, one for each mapping.
  for (size_t i = 0; i < question.sources.size(); ++i) {
    question.sources[i].assign(mappings[i].source, mappings[i].source_view);
  }
  // Since the question holds only relative geometry, equal shapes in different storages share one
  // answer; a miss falls through to the full cache.
  return answer_through(asked_, last_, last_answer_, known_,
                        [&] { return cache_.destination(storage, view, mappings, order, fragment_limit); });
}

GeometryCacheStats GeometryCache::stats() const {
  const memo::Counts v = maps_->views.counts();
  const memo::Counts p = maps_->pairs.counts();
  const memo::Counts d = maps_->destinations.counts();
  // Fields are ordered entries, then hits, then misses, each for views, pairs and destinations in
  // that order.
  return {v.entries, p.entries, d.entries, v.hits, p.hits, d.hits, v.misses, p.misses, d.misses};
}

}  // namespace vyr_codegen::storage::geometry

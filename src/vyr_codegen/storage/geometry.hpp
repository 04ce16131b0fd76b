// The geometry cache of one compile: view traversals, copy pairings and copy
// destination geometries, each computed once per distinct question and
// handed out as shared immutable answers. It is the one mutable structure
// that the worker threads of a compile share: lookups take no lock, each of
// its three maps has its own lock for insertions, nothing is computed under a
// lock, and the first insertion of a key wins. A full map keeps answering
// with fresh, unshared values.
//
// Also two lighter memos that one copy lowering keeps for itself, unshared:
// the facts of its views' traversals, and its destination geometries in
// front of the shared cache.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>  // std::once_flag
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/storage/movement.hpp"
#include "vyr_codegen/storage/storage.hpp"
#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_codegen::storage::geometry {

using movement::CopyOrder;
using traversal::ByteTraversal;
using traversal::StridedSpan;

// One cached traversal. Ids are unique in the process: every traversal the
// cache computes, kept or not, takes the next one.
struct GeometryView {
  ByteTraversal traversal;
  uint64_t id = 0;
};

// What determines a view's traversal: per axis the shard's extent moved to
// start at 0 and the view's extent moved by the same amount, then the
// shard's element order and precision. Views of different shards with equal
// relative extents share one entry.
struct ViewGeometry {
  std::vector<std::pair<ShardExtent, ShardExtent>> axes;
  ElementOrder order;
  Precision precision;

  static ViewGeometry of(const TensorStorage& storage, std::span<const ShardExtent> view);
  // Becomes `of(storage, view)`, reusing its axis list's memory.
  void assign(const TensorStorage& storage, std::span<const ShardExtent> view);

  bool operator==(const ViewGeometry&) const = default;
  void hash_append(vyr_support::SipHasher13& h) const;
};

// The byte-for-byte pairing of a source and a destination traversal: pieces
// [source, destination] in copy order, both spans of a piece with the same
// `bytes` and `rows`.
struct CopyPair {
  std::vector<std::array<StridedSpan, 2>> pieces;
  uint64_t bytes = 0;

  static StorageResult<CopyPair> make(const ByteTraversal& source, const ByteTraversal& destination);

  bool operator==(const CopyPair&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One source of a copy destination.
struct CopyMapping {
  TensorStorage source;
  std::span<const ShardExtent> source_view;
  std::span<const ShardExtent> destination_view;
};

struct DestinationKey {
  std::vector<uint64_t> sources;                                    // per mapping, its destination coverage view id
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> pairs;  // Semantic only
  uint64_t destination = 0;                                         // the whole destination view
  uint32_t fragment_limit = 0;
  bool same_order = false;

  bool operator==(const DestinationKey&) const = default;
  void hash_append(vyr_support::SipHasher13& h) const;
};

class DestinationGeometry {
 public:
  // The fragments the paired copies move: present only for Semantic copies
  // whose views are all 4-byte aligned and pair up.
  std::optional<uint64_t> fragments;
  // Union of all mappings' destination coverage views.
  ByteTraversal coverage;
  // The destination shard's storage size.
  uint32_t bytes = 0;
  bool semantic = false;
  // No destination view of a pair has a span that is not 4-byte aligned.
  bool aligned = true;
  // Every mapping's source has the destination's element order.
  bool same_order = true;

  // The destination bytes no mapping covers, or the error computing them
  // produced; computed once, on the first call, and kept.
  const StorageResult<std::vector<ByteSpan>>& uncovered() const;

 private:
  mutable std::once_flag uncovered_once_;
  mutable std::optional<StorageResult<std::vector<ByteSpan>>> uncovered_;
};

// Entries and lookups of the three maps, for measurements.
struct GeometryCacheStats {
  uint64_t views = 0;
  uint64_t pairs = 0;
  uint64_t destinations = 0;
  uint64_t view_hits = 0;
  uint64_t pair_hits = 0;
  uint64_t destination_hits = 0;
  uint64_t view_misses = 0;
  uint64_t pair_misses = 0;
  uint64_t destination_misses = 0;
};

// What copy lowering asks of a view's traversal when it only needs to
// classify the view: how many bytes it walks and whether some span is not
// whole aligned words.
struct TraversalFacts {
  uint64_t bytes = 0;       // `ByteTraversal::byte_len`
  bool misaligned = false;  // `ByteTraversal::misaligned`

  bool operator==(const TraversalFacts&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("TraversalFacts").field("bytes", bytes).field("misaligned", misaligned).finish();
  }
};

// The facts of the view's traversal in `order` (`Panels`: the panel
// traversal; else the semantic or physical byte traversal).
StorageResult<TraversalFacts> traversal_facts(const TensorStorage& storage, std::span<const ShardExtent> view,
                                              CopyOrder order);

// `traversal_facts` remembered per order and view geometry: one copy asks
// them of hundreds of thousands of views of equally shaped shards. Errors
// are not kept, and every call validates (and so reports) its view first.
// Owned by one copy lowering, never shared between threads.
class FactsMemo {
 public:
  StorageResult<TraversalFacts> facts(const TensorStorage& storage, std::span<const ShardExtent> view,
                                      CopyOrder order);

  size_t size() const { return known_.size(); }

 private:
  vyr_support::HashMap<std::pair<CopyOrder, ViewGeometry>, TraversalFacts> known_;
  // The key of the current question, built in place: most questions are
  // answered without allocating.
  std::pair<CopyOrder, ViewGeometry> asked_;
  // The last question answered, with its answer: view after view of one
  // copy asks it again, and comparing costs less than hashing.
  std::pair<CopyOrder, ViewGeometry> last_;
  std::optional<TraversalFacts> last_answer_;
};

class GeometryCache {
 public:
  static constexpr size_t view_limit = 131072;
  static constexpr size_t pair_limit = 262144;
  static constexpr size_t destination_limit = 32768;

  GeometryCache();
  ~GeometryCache();
  GeometryCache(const GeometryCache&) = delete;
  GeometryCache& operator=(const GeometryCache&) = delete;

  // The view's traversal in that order (validated first).
  StorageResult<std::shared_ptr<const GeometryView>> view(const TensorStorage& storage,
                                                          std::span<const ShardExtent> view, CopyOrder order);
  // The pairing of two cached views, keyed by their ids.
  StorageResult<std::shared_ptr<const CopyPair>> pair(const std::shared_ptr<const GeometryView>& source,
                                                      const std::shared_ptr<const GeometryView>& destination);
  // The geometry of a copy destination written by the given mappings.
  StorageResult<std::shared_ptr<const DestinationGeometry>> destination(const TensorStorage& storage,
                                                                        std::span<const ShardExtent> view,
                                                                        std::span<const CopyMapping> mappings,
                                                                        CopyOrder order, uint32_t fragment_limit);

  GeometryCacheStats stats() const;

 private:
  struct Maps;
  std::unique_ptr<Maps> maps_;
};

// The destination geometries of one copy lowering, in front of the shared
// cache. A destination geometry is a function of the destination's storage
// geometry, each mapping's destination view relative to the destination
// shard, each mapping's source view geometry (Semantic copies only), the
// order, the fragment limit and whether all sources share the destination's
// element order; equal such questions, as the equally shaped destination
// shards of one copy ask, are answered without the shared cache's lookup
// of every mapping's views. Questions with a view outside its shard go to
// the shared cache, which reports them. Not shared between threads.
class DestinationMemo {
 public:
  explicit DestinationMemo(GeometryCache& cache) : cache_(cache) {}

  // As `GeometryCache::destination`.
  StorageResult<std::shared_ptr<const DestinationGeometry>> destination(const TensorStorage& storage,
                                                                        std::span<const ShardExtent> view,
                                                                        std::span<const CopyMapping> mappings,
                                                                        CopyOrder order, uint32_t fragment_limit);

  size_t size() const { return known_.size(); }

 private:
  struct Question {
    CopyOrder order = CopyOrder::Semantic;
    uint32_t fragment_limit = 0;
    bool same_order = true;
    ViewGeometry whole;
    std::vector<ShardExtent> destinations;  // every mapping's view, relative, one after another
    std::vector<ViewGeometry> sources;      // Semantic only

    bool operator==(const Question&) const = default;
    void hash_append(vyr_support::SipHasher13& h) const;
  };

  GeometryCache& cache_;
  vyr_support::HashMap<Question, std::shared_ptr<const DestinationGeometry>> known_;
  // The current question, built in place: the lists of one copy's
  // questions keep their memory from one question to the next.
  Question asked_;
  // The last question answered, with its answer: the equally shaped
  // destination shards of one copy come one after another, and comparing
  // costs less than hashing.
  Question last_;
  std::optional<std::shared_ptr<const DestinationGeometry>> last_answer_;
};

}  // namespace vyr_codegen::storage::geometry

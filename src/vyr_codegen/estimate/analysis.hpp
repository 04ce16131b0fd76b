// The cost and memory analysis of a whole mid-level program, without
// lowering it: the cycles of every operation times the number of times it
// runs, and the per-tile SRAM live at each point of the schedule by memory
// class, reported step by step to a `MemoryObserver` (observer.hpp).
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "vyr_codegen/estimate/mid.hpp"
#include "vyr_codegen/estimate/observer.hpp"
#include "vyr_codegen/estimate/operation.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/storage/memo.hpp"
#include "vyr_support/hash.hpp"
#include "vyr_target/lib.hpp"

namespace vyr_codegen::estimate::mid {

using vyr_codegen::mid::CoordinateMapping;
using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::PackingPolicy;
using vyr_codegen::tensor::layout::TensorType;
using vyr_codegen::tensor::owners::OwnerMap;

// Everything a copy's cost depends on. Compared by value.
struct CopyCostKey {
  vyr_target::Target target;
  uint16_t tiles = 0;
  TensorType source_type;
  OwnerMap source_owners;
  TensorType destination_type;
  OwnerMap destination_owners;
  CoordinateMapping mapping;
  CopyPolicy policy = CopyPolicy::Automatic;
  PackingPolicy packing = PackingPolicy::Direct;

  bool operator==(const CopyCostKey&) const = default;
  void hash_append(vyr_support::SipHasher13& h) const;
};

namespace detail {
struct Workspace;
struct ObserverHooks;
}  // namespace detail

class CopyCostCache;

// Copy costs shared by the caches of many analyses on any thread: candidate
// generation prices the copies inside every candidate, and the search prices
// the same copies again once it connects the candidates. An entry is what
// any analysis computes for its key; the first insertion wins.
using SharedCopyCosts = storage::memo::Memo<CopyCostKey, std::optional<OperationCost>>;

namespace detail {
// Spreads a step's scratch over the device tiles in proportion to the
// anchor value's elements on each, rounding up: share[device] is
// overwritten for every tile of the anchor's layout. False when that is
// undefined: the layout does not resolve, an owner has no tile, a product
// overflows, or the anchor holds no element anywhere.
bool share_scratch(const MidValue& anchor, const MemoryUsage& scratch, uint16_t tiles, std::span<MemoryUsage> share);

std::optional<MidEstimate> analyze(const MidGraph& graph, const std::map<MidValueId, uint32_t>& copies,
                                   const ObserverHooks& hooks, CopyCostCache& cache);
}  // namespace detail

// The costs of the copies an analysis has priced, kept by its caller across
// analyses: entries are valid for every graph on the same target and are
// never evicted; a copy that cannot be costed is kept as missing. The cache
// also holds the analysis's working buffers, so that analyses sharing a
// cache reuse them.
class CopyCostCache {
 public:
  CopyCostCache();
  // A cache that also looks its misses up in `shared` and stores what it
  // computes there; `shared` must outlive the cache.
  explicit CopyCostCache(SharedCopyCosts* shared);
  ~CopyCostCache();
  CopyCostCache(CopyCostCache&&) noexcept;
  CopyCostCache& operator=(CopyCostCache&&) noexcept;

  vyr_support::HashMap<CopyCostKey, std::optional<OperationCost>> entries;
  SharedCopyCosts* shared() const { return shared_; }

 private:
  friend std::optional<MidEstimate> detail::analyze(const MidGraph& graph, const std::map<MidValueId, uint32_t>& copies,
                                                    const detail::ObserverHooks& hooks, CopyCostCache& cache);
  std::unique_ptr<detail::Workspace> workspace_;
  SharedCopyCosts* shared_ = nullptr;
};

namespace detail {

// The callbacks an observer hides, as plain functions over the observer; a
// null entry is a callback the observer leaves empty.
struct ObserverHooks {
  void* self = nullptr;
  void (*value)(void*, const MidValue&, uint64_t, uint64_t, uint64_t, uint32_t, uint64_t, std::span<const uint64_t>,
                std::span<const uint64_t>) = nullptr;
  void (*resident)(void*, vyr_codegen::graph::ValueId, MemoryClass, std::span<const uint64_t>) = nullptr;
  void (*nonresident)(void*, std::span<const MemoryUsage>, uint64_t) = nullptr;
  void (*step)(void*, uint64_t, const MidOperation&, uint64_t, const std::vector<bool>&, MemoryUsage, MemoryUsage,
               std::span<const MemoryUsage>, std::span<const MemoryUsage>) = nullptr;
};

// Whether a callback member pointer is the empty one of MemoryObserver
// (one the observer does not hide).
template <class Member>
constexpr bool empty_callback = std::is_same_v<Member, decltype(&MemoryObserver::value)> ||
                                std::is_same_v<Member, decltype(&MemoryObserver::resident)> ||
                                std::is_same_v<Member, decltype(&MemoryObserver::nonresident)> ||
                                std::is_same_v<Member, decltype(&MemoryObserver::step)>;

}  // namespace detail

// The estimate of a validated graph: total cycles and exchange cycles, and
// the memory peaks over the initial state and every step. `copies` gives the
// number of copies of a value's storage (absent: 1). Absent when some value
// or operation cannot be costed; reports made before then stand.
template <class Observer>
requires std::derived_from<Observer, MemoryObserver> std::optional<MidEstimate> analyze_observed(
    const MidGraph& graph, const std::map<MidValueId, uint32_t>& copies, Observer& observer, CopyCostCache& cache) {
  detail::ObserverHooks hooks;
  hooks.self = &observer;
  if constexpr (!detail::empty_callback<decltype(&Observer::value)>) {
    hooks.value = [](void* self, const MidValue& value, uint64_t group, uint64_t shard, uint64_t aligned,
                     uint32_t count, uint64_t bytes, std::span<const uint64_t> tile_shards,
                     std::span<const uint64_t> tile_bytes) {
      static_cast<Observer*>(self)->value(value, group, shard, aligned, count, bytes, tile_shards, tile_bytes);
    };
  }
  if constexpr (!detail::empty_callback<decltype(&Observer::resident)>) {
    hooks.resident = [](void* self, vyr_codegen::graph::ValueId origin, MemoryClass memory_class,
                        std::span<const uint64_t> tile_bytes) {
      static_cast<Observer*>(self)->resident(origin, memory_class, tile_bytes);
    };
  }
  if constexpr (!detail::empty_callback<decltype(&Observer::nonresident)>) {
    hooks.nonresident = [](void* self, std::span<const MemoryUsage> usage, uint64_t largest) {
      static_cast<Observer*>(self)->nonresident(usage, largest);
    };
  }
  if constexpr (!detail::empty_callback<decltype(&Observer::step)>) {
    hooks.step = [](void* self, uint64_t index, const MidOperation& operation, uint64_t count,
                    const std::vector<bool>& live, MemoryUsage scratch, MemoryUsage busiest,
                    std::span<const MemoryUsage> usage, std::span<const MemoryUsage> share) {
      static_cast<Observer*>(self)->step(index, operation, count, live, scratch, busiest, usage, share);
    };
  }
  return detail::analyze(graph, copies, hooks, cache);
}

// Validates the graph and stores a fresh estimate in it (empty observer,
// no extra copies, a new cache). False, with the graph unchanged, when the
// graph is invalid or cannot be costed.
bool refresh_estimates(MidGraph& graph);

}  // namespace vyr_codegen::estimate::mid

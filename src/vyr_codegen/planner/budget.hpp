// The per-tile memory summary the planner keeps for every evaluated fragment
// and every search path, and the tests of a summary against the tile memory
// budget. Resident storage (graph parameters) is kept per parameter, because
// where a parameter is stored is decided once for the whole program;
// transient storage keeps only its per-tile peaks.
//
// Dominance and the budget tests run for every (path, candidate) pair, so
// they are plain loops over flat per-tile arrays and allocate nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/estimate/memory.hpp"
#include "vyr_codegen/estimate/observer.hpp"
#include "vyr_codegen/graph/ids.hpp"

namespace vyr_codegen::planner::budget {

using estimate::memory::MemoryPeaks;
using estimate::memory::MemoryUsage;
using graph::ValueId;
using tensor::layout::MemoryClass;

// The largest interleaved bytes a tile can hold.
inline constexpr uint64_t interleaved_limit = 424880;
// The hard cap of the per-tile SRAM a plan may use, whatever is configured.
inline constexpr uint64_t tile_memory_cap = 586960;

// Tiles compared together by dominance tests: branch-free inside a block,
// stopping at the first block with a larger value.
inline constexpr size_t dominance_block = 32;

// Whether every compared field of `mine` is at most `theirs`'s.
inline bool fits_under(const MemoryPeaks& mine, const MemoryPeaks& theirs) {
  return (theirs.standard >= mine.standard) & (theirs.interleaved >= mine.interleaved) &
         (theirs.total >= mine.total) & (theirs.maximum_standard_allocation >= mine.maximum_standard_allocation);
}
inline bool fits_under(const MemoryUsage& mine, const MemoryUsage& theirs) {
  return (theirs.standard >= mine.standard) & (theirs.interleaved >= mine.interleaved);
}

// Whether entries [begin, end) of `mine` each fit under `theirs`'s, read
// without branches.
template <class T>
bool block_fits_under(std::span<const T> mine, std::span<const T> theirs, size_t begin, size_t end) {
  bool ok = true;
  for (size_t t = begin; t < end; ++t) ok &= fits_under(mine[t], theirs[t]);
  return ok;
}

struct Memory {
  // Per logical tile, the peaks of transient storage over all steps:
  // `maximum_standard_allocation` is the largest scratch of one step and
  // `exchange_rows` stays 0.
  std::vector<MemoryPeaks> tiles;
  // Per graph parameter, its resident bytes on every tile.
  std::map<ValueId, std::vector<MemoryUsage>> resident;
  // The largest sum over all tiles of transient bytes at one step.
  uint64_t summed_peak = 0;

  // The analysis callbacks that fill a summary (the other callbacks do
  // nothing).
  struct Observer : estimate::mid::MemoryObserver {
    Memory& memory;
    explicit Observer(Memory& m) : memory(m) {}
    void resident(ValueId value, MemoryClass memory_class, std::span<const uint64_t> bytes) {
      memory.add_resident(value, memory_class == MemoryClass::Vyr21Interleaved, bytes);
    }
    void nonresident(std::span<const MemoryUsage> usage, uint64_t scratch) { memory.add_step(usage, scratch); }
  };
  Observer observer() { return Observer(*this); }

  // Records one parameter's resident bytes, replacing an earlier record.
  void add_resident(ValueId value, bool interleaved, std::span<const uint64_t> bytes);
  // Records one step's transient usage per tile and its scratch bytes.
  void add_step(std::span<const MemoryUsage> usage, uint64_t scratch);

  // Nowhere larger than `other`: summed peak, the per-tile peaks of the
  // tiles both have, and every parameter's resident bytes on the tiles both
  // lists have. A parameter of this summary missing from `other` is a broken
  // invariant.
  bool dominates(const Memory& other) const;

  // The summary of a path that applies a candidate: the candidate's summary
  // with the path's peaks and resident records merged in, except the path's
  // records of `excluded` parameters, for which only the candidate's count.
  static Memory combine(const Memory& path, const Memory& candidate, const std::set<ValueId>& excluded);

  // The peaks of resident and transient storage together.
  MemoryPeaks summarise() const;

  bool operator==(const Memory&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Appends `entry` to `list` unless some entry has no more cycles and a
// summary that dominates it; first removes every entry it matches that way
// (the survivors keep their order). Of two equal entries the first stays.
// `summary` gives anything with `dominates` over its own kind: a Memory, or
// a view that answers the same faster.
template <class T, class Cycles, class Summary>
void admit(std::vector<T>& list, T entry, Cycles cycles, Summary summary) {
  const uint64_t c = cycles(entry);
  const auto& m = summary(entry);
  for (const T& e : list) {
    if (cycles(e) <= c && summary(e).dominates(m)) return;
  }
  std::erase_if(list, [&](const T& e) { return c <= cycles(e) && m.dominates(summary(e)); });
  list.push_back(std::move(entry));
}

// A parameter whose storage the search has not chosen yet, with the logical
// size of the value it will have (absent when the candidate does not bind
// it).
struct Deferred {
  ValueId value;
  std::optional<uint64_t> logical_bytes;

  bool operator==(const Deferred&) const = default;
};

// The budget test of a combined summary during the search. `deferred` is in
// ascending value order; a deferred parameter counts only by its logical
// size, spread over all tiles.
bool fits_search_budget(const Memory& memory, std::span<const Deferred> deferred,
                        const config::PipelineConfig& config);

// The budget test of a finished plan's peaks.
bool fits_final_budget(const MemoryPeaks& peaks, const config::PipelineConfig& config);

}  // namespace vyr_codegen::planner::budget

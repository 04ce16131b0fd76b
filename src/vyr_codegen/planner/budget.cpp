/*
 * Implements the planner's per-tile memory summary and its budget tests. The estimator's observer
 * fills a Memory through add_resident (one call per parameter) and add_step (one call per step).
 * The search then compares summaries with dominates and merges a path with a candidate through
 * combine. Finished plans go through summarise and fits_final_budget, while paths still in the
 * search go through fits_search_budget. Every sum saturates at the uint64_t maximum instead of
 * wrapping, so an oversized summary fails the budget tests rather than appearing small.
 */
#include "vyr_codegen/planner/budget.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_target/lib.hpp"

namespace vyr_codegen::planner::budget {

using vyr_support::saturating_add;

namespace {

// Both memory classes together, saturating.
uint64_t both(const MemoryUsage& u) { return saturating_add(u.standard, u.interleaved); }

// Every resident list covers every tile of the transient peaks; the
// estimator reports lists for the compile's tile count, so a shorter one is
// a broken invariant.
void check_resident_lengths(const Memory& m) {
  // A list longer than the tile summary is accepted, and its extra entries are ignored by the
  // loops that index it by tile.
  for (const auto& [value, list] : m.resident) {
    if (list.size() < m.tiles.size()) {
      vyr_support::fatal(fmt::format("index out of range: resident storage of {} covers {} tiles, the summary {}",
                                     vyr_support::debug(value), list.size(), m.tiles.size()));
    }
  }
}

}  // namespace

// Each tile's bytes go wholly into one class. Assigning into the map replaces any earlier record
// of the same value.
void Memory::add_resident(ValueId value, bool interleaved, std::span<const uint64_t> bytes) {
  std::vector<MemoryUsage> usage(bytes.size());
  for (size_t t = 0; t < bytes.size(); ++t) {
    usage[t] = interleaved ? MemoryUsage{0, bytes[t]} : MemoryUsage{bytes[t], 0};
  }
  resident[value] = std::move(usage);
}

void Memory::add_step(std::span<const MemoryUsage> usage, uint64_t scratch) {
  uint64_t sum = 0;
  // Sums the transient bytes over all tiles. For example, tiles {100 standard, 20 interleaved} and
  // {50, 0} give 170, and summed_peak keeps the largest such sum over all steps.
  for (const MemoryUsage& u : usage) sum = saturating_add(sum, both(u));
  summed_peak = std::max(summed_peak, sum);
  // The summary grows to the longest usage seen, and tiles that a step omits keep their earlier
  // peaks.
  if (tiles.size() < usage.size()) tiles.resize(usage.size());
  for (size_t t = 0; t < usage.size(); ++t) {
    MemoryPeaks& p = tiles[t];
    p.standard = std::max(p.standard, usage[t].standard);
    p.interleaved = std::max(p.interleaved, usage[t].interleaved);
    p.total = std::max(p.total, both(usage[t]));
    // The step's scratch is one figure for the whole step, applied to every tile the step covers.
    p.maximum_standard_allocation = std::max(p.maximum_standard_allocation, scratch);
  }
}

bool Memory::dominates(const Memory& other) const {
  // The cheap whole-program figure is tested first, before any per-tile work.
  if (other.summed_peak < summed_peak) return false;
  // The search compares summaries of every tile many times over, and most
  // comparisons fail early at the first block with a larger peak.
  const auto dominated = []<class T>(std::span<const T> mine, std::span<const T> theirs) {
    // Only the tiles both sides have are compared. For example, 96 tiles form three blocks of 32,
    // and the test stops at the first block that does not fit.
    const size_t n = std::min(mine.size(), theirs.size());
    for (size_t begin = 0; begin < n; begin += dominance_block) {
      if (!block_fits_under(mine, theirs, begin, std::min(n, begin + dominance_block))) return false;
    }
    return true;
  };
  if (!dominated(std::span<const MemoryPeaks>(tiles), std::span<const MemoryPeaks>(other.tiles))) return false;
  for (const auto& [value, mine] : resident) {
    const auto theirs = other.resident.find(value);
    // A parameter this summary holds must exist in `other`; parameters only `other` has are not
    // compared.
    if (theirs == other.resident.end()) vyr_support::fatal("no entry found for key");
    if (!dominated(std::span<const MemoryUsage>(mine), std::span<const MemoryUsage>(theirs->second))) return false;
  }
  return true;
}

Memory Memory::combine(const Memory& path, const Memory& candidate, const std::set<ValueId>& excluded) {
  // The result keeps the candidate's tile count, so the path's peaks are merged only over the
  // tiles both have.
  Memory r = candidate;
  const size_t n = std::min(path.tiles.size(), candidate.tiles.size());
  for (size_t t = 0; t < n; ++t) {
    MemoryPeaks& a = r.tiles[t];
    const MemoryPeaks& b = path.tiles[t];
    a.standard = std::max(a.standard, b.standard);
    a.interleaved = std::max(a.interleaved, b.interleaved);
    a.total = std::max(a.total, b.total);
    a.exchange_rows = std::max(a.exchange_rows, b.exchange_rows);
    a.maximum_standard_allocation = std::max(a.maximum_standard_allocation, b.maximum_standard_allocation);
  }
  // The larger of the two summed peaks, not their sum: path and candidate peaks are at different
  // steps.
  r.summed_peak = std::max(path.summed_peak, candidate.summed_peak);
  for (const auto& [value, list] : path.resident) {
    // For an excluded parameter only the candidate's record counts, and if the candidate has none
    // the result has none either.
    if (excluded.contains(value)) continue;
    // A parameter only the path has is copied whole. When both have it, the larger bytes are kept
    // tile by tile over their common length, and the candidate's list length is kept.
    auto [it, inserted] = r.resident.try_emplace(value, list);
    if (inserted) continue;
    const size_t m = std::min(it->second.size(), list.size());
    for (size_t t = 0; t < m; ++t) {
      it->second[t].standard = std::max(it->second[t].standard, list[t].standard);
      it->second[t].interleaved = std::max(it->second[t].interleaved, list[t].interleaved);
    }
  }
  return r;
}

MemoryPeaks Memory::summarise() const {
  // The check makes the list[t] reads below stay in range.
  check_resident_lengths(*this);
  MemoryPeaks out;
  for (size_t t = 0; t < tiles.size(); ++t) {
    uint64_t rs = 0;
    uint64_t ri = 0;
    uint64_t largest = tiles[t].maximum_standard_allocation;
    for (const auto& [value, list] : resident) {
      // On each tile, resident bytes are the sum over all parameters, added to that tile's
      // transient peak. For example, 1000 resident plus a 500 transient peak gives 1500 standard.
      // The result is the maximum over tiles.
      rs = saturating_add(rs, list[t].standard);
      ri = saturating_add(ri, list[t].interleaved);
      // Each parameter's standard bytes count as one allocation when finding the largest single
      // standard allocation.
      largest = std::max(largest, list[t].standard);
    }
    out.standard = std::max(out.standard, saturating_add(rs, tiles[t].standard));
    out.interleaved = std::max(out.interleaved, saturating_add(ri, tiles[t].interleaved));
    out.total = std::max(out.total, saturating_add(saturating_add(rs, ri), tiles[t].total));
    out.maximum_standard_allocation = std::max(out.maximum_standard_allocation, largest);
  }
  return out;
}

void Memory::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Memory").field("tiles", tiles).field("resident", resident).field("summed_peak", summed_peak).finish();
}

bool fits_search_budget(const Memory& memory, std::span<const Deferred> deferred,
                        const config::PipelineConfig& config) {
  // The check makes the list[t] reads in the per-tile pass stay in range.
  check_resident_lengths(memory);
  // Whether a resident parameter is deferred: both lists are in value order,
  // so one merge walk per pass answers it.
  const auto deferred_entry = [&](size_t& cursor, ValueId value) -> const Deferred* {
    while (cursor < deferred.size() && deferred[cursor].value < value) ++cursor;
    // The cursor only moves forward, so it must be reset before each walk over `resident` in value
    // order, as happens at each tile and before the spread pass.
    return cursor < deferred.size() && deferred[cursor].value == value ? &deferred[cursor] : nullptr;
  };
  uint64_t interleaved = 0;
  uint64_t total = 0;
  uint64_t largest = 0;
  for (size_t t = 0; t < memory.tiles.size(); ++t) {
    uint64_t rs = 0;
    uint64_t ri = 0;
    uint64_t tile_largest = memory.tiles[t].maximum_standard_allocation;
    size_t cursor = 0;
    for (const auto& [value, list] : memory.resident) {
      // Deferred parameters are left out of the per-tile sums; they count only through the spread
      // below.
      if (deferred_entry(cursor, value)) continue;
      rs = saturating_add(rs, list[t].standard);
      ri = saturating_add(ri, list[t].interleaved);
      tile_largest = std::max(tile_largest, list[t].standard);
    }
    interleaved = std::max(interleaved, saturating_add(ri, memory.tiles[t].interleaved));
    total = std::max(total, saturating_add(saturating_add(rs, ri), memory.tiles[t].total));
    largest = std::max(largest, tile_largest);
  }

  // Everything the program holds at its largest step, spread evenly.
  uint64_t everything = memory.summed_peak;
  size_t cursor = 0;
  for (const auto& [value, list] : memory.resident) {
    if (const Deferred* d = deferred_entry(cursor, value)) {
      // A deferred parameter that is resident in this summary must carry its logical size.
      if (!d->logical_bytes) vyr_support::fatal("no entry found for key");
      everything = saturating_add(everything, *d->logical_bytes);
      continue;
    }
    // A placed parameter adds its bytes on every tile.
    for (const MemoryUsage& u : list) everything = saturating_add(everything, both(u));
  }
  if (config.tiles == 0) vyr_support::fatal("memory budget test of a program without tiles");
  // Rounds up, for example 1001 bytes over 4 tiles gives 251 per tile.
  const uint64_t spread = vyr_support::div_ceil<uint64_t>(everything, config.tiles);

  // The tighter of the even spread and the worst tile's total, plus the support reserve, must fit
  // under the capacity.
  const uint64_t need = saturating_add(std::max(spread, total), config.support_reserve);
  const uint64_t capacity = std::min(config.tile_memory_budget, tile_memory_cap);
  // Three limits must all hold: interleaved bytes, total need, and the target's largest standard
  // allocation.
  return interleaved <= interleaved_limit && need <= capacity &&
         largest <= vyr_target::Target::maximum_standard_allocation();
}

bool fits_final_budget(const MemoryPeaks& peaks, const config::PipelineConfig& config) {
  // The same three limits as the search test, applied to peaks that are already summarised, with
  // no deferred parameters and no even-spread term.
  return peaks.interleaved <= interleaved_limit &&
         saturating_add(peaks.total, config.support_reserve) <= std::min(config.tile_memory_budget, tile_memory_cap) &&
         peaks.maximum_standard_allocation <= vyr_target::Target::maximum_standard_allocation();
}

}  // namespace vyr_codegen::planner::budget

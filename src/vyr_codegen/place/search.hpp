// Bounded depth-first placement of one tile's requests with forward checking:
// the last resort when both sweeps of the tile arena fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/memory.hpp"
#include "vyr_codegen/place/analysis.hpp"

namespace vyr_codegen::place {
struct Arena;
}  // namespace vyr_codegen::place

namespace vyr_codegen::place::search {

// Candidate starts start, start + step, ..., end (inclusive), every one a
// multiple of `step`; a candidate a occupies [a, a + size).
struct Domain {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t step = 1;
  uint32_t size = 0;

  // The candidates whose allocation avoids [lo, hi): below, then above.
  std::vector<Domain> without(uint32_t lo, uint32_t hi) const;

  bool operator==(const Domain&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

inline constexpr uint64_t maximum_visits = 4096;
inline constexpr uint64_t maximum_work = 2000000;

struct Search {
  std::vector<std::vector<bool>> conflicts;  // n x n, symmetric
  std::span<const AllocationRequest> requests;
  uint64_t visits = 0;
  uint64_t work = 0;

  using Assignment = std::vector<std::optional<memory::Range>>;
  bool visit(std::vector<std::vector<Domain>> domains, Assignment& assignment);

 private:
  bool exhausted() const { return visits >= maximum_visits || work >= maximum_work; }
};

struct SearchResult {
  std::optional<std::vector<memory::Range>> assignment;  // one per request
  uint64_t nodes = 0;                                    // 0 when the search did not run
  uint64_t excess_live_bytes = 0;                        // 0 when it ran
};

// Places the requests from scratch in the arena's free ranges.
SearchResult solve(std::span<const AllocationRequest> requests, const Arena& arena);

}  // namespace vyr_codegen::place::search

// One tile's allocator: a sweep over program steps that reuses memory once
// its lifetime has ended, a size-ordered retry when early small requests
// fragment the tile, and the bounded search as the last resort.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/place/analysis.hpp"
#include "vyr_codegen/place/model.hpp"
#include "vyr_codegen/place/search.hpp"

namespace vyr_codegen::place {

struct PlacedRecord {
  uint32_t first = 0;
  uint32_t last = 0;
  bool touched = false;
  uint32_t start = 0;
  uint32_t end = 0;

  bool operator==(const PlacedRecord&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct ActiveRecord {
  uint32_t last = 0;
  uint32_t start = 0;
  uint32_t size = 0;

  bool operator==(const ActiveRecord&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The chosen place of one request: [start, end) taken from free range `range`.
struct Candidate {
  uint32_t start = 0;
  uint32_t end = 0;
  size_t range = 0;

  bool operator==(const Candidate&) const = default;
};

struct Arena {
  std::vector<PlacedRecord> placed;  // size-ordered mode only
  std::vector<Range> windows;
  std::vector<Range> free;
  std::vector<ActiveRecord> active;
  std::vector<Range> used;
  std::map<uint32_t, Range> group_ranges;           // by root
  std::map<uint32_t, uint32_t> auxiliary_addresses;  // by auxiliary index
  bool size_ordered = false;

  explicit Arena(std::vector<Range> placement_windows);

  // The lowest feasible start for the request in the current free ranges,
  // keeping clear of the banks of `forbidden` (ascending, disjoint).
  std::optional<Candidate> allocate(const AllocationRequest& request, std::span<const Range> forbidden) const;
  void record(const AllocationRequest& request, uint32_t start, uint32_t end);
  // The windows, less the low window, less every range ever allocated.
  std::vector<Range> unused_ranges() const;

  bool operator==(const Arena&) const = default;
};

// The range widened to whole banks: the part below 0x80000 to 16384-byte
// banks, the part above to 32768-byte banks.
std::vector<Range> element_spans(uint32_t start, uint32_t end);

// The request's candidate domains in the free ranges, in range order, low
// region before high region; each with the index of its free range.
std::vector<std::pair<search::Domain, size_t>> request_domains(const AllocationRequest& request,
                                                               std::span<const Range> free);
std::vector<search::Domain> domains(const AllocationRequest& request, std::span<const Range> free);

// Writes the address of every shard of the request's groups placed at `start`.
PlacementResult<void> assign_request(const AllocationRequest& request, uint32_t start,
                                     const std::map<uint32_t, std::vector<uint32_t>>& groups,
                                     std::span<const uint32_t> offsets, low::storage::ShardAddresses& addresses);

// Places every request in order.
PlacementResult<void> allocate_requests(const low::graph::TileGraph& graph, uint16_t tile,
                                        std::span<const AllocationRequest> requests,
                                        const std::map<uint32_t, std::vector<uint32_t>>& groups,
                                        std::span<const uint32_t> offsets, Arena& arena,
                                        low::storage::ShardAddresses& addresses);

// The whole task of one tile.
PlacementResult<TilePlacement> place_tile(size_t tile, const low::LowGraph& graph, std::span<const Range> windows,
                                          std::span<const AuxiliaryRequest> auxiliary,
                                          const AllocationAnalysis& analysis);

}  // namespace vyr_codegen::place

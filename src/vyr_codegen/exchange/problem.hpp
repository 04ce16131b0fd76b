// The shared, read-only description of one candidate transfer list that
// every scheduler of a phase works on: which transfers must wait for which
// because they touch the same tile memory in conflicting ways, and how much
// link work every tile has in total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/pending.hpp"

namespace vyr_codegen::exchange {

// Which transfers must wait for which. A read waits for the last earlier
// write of the same bytes on its tile; a write waits for the last earlier
// write and every read since; reads never wait for reads.
struct MemoryDependencies {
  // Per transfer, strictly ascending; every entry below the owner's index.
  std::vector<std::vector<size_t>> predecessors;
  // Per transfer, strictly ascending; every entry above the owner's index.
  std::vector<std::vector<size_t>> successors;

  bool operator==(const MemoryDependencies&) const = default;

  // Every tile must be below `tile_count`. They depend only on the bytes
  // each transfer reads and writes: listing a transfer's receivers in
  // another order, or giving it a partner or another width, keeps them.
  // The tiles are examined side by side.
  static MemoryDependencies of(std::span<const PendingTransfer> transfers, uint16_t tile_count);
};

struct SchedulingProblem {
  // Per transfer, strictly ascending; every entry below the owner's index.
  std::vector<std::vector<size_t>> predecessors;
  // Per transfer, strictly ascending; every entry above the owner's index.
  std::vector<std::vector<size_t>> successors;
  // Per tile: payload cycles of every transfer it sends, partners or receives
  // (once per role and receive).
  std::vector<uint64_t> endpoint_work;
  // Borrowed: the problem lives no longer than the list.
  std::span<const PendingTransfer> transfers;
  uint16_t tile_count = 0;

  // The dependencies as `MemoryDependencies::of` finds them. Every tile
  // must be below `tile_count`.
  static SchedulingProblem make(std::span<const PendingTransfer> transfers, uint16_t tile_count);
  // With `dependencies` found already on a list that reads and writes the
  // same bytes transfer by transfer (one entry per transfer).
  static SchedulingProblem make(std::span<const PendingTransfer> transfers, uint16_t tile_count,
                                MemoryDependencies dependencies);
};

}  // namespace vyr_codegen::exchange

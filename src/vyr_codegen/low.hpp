// The per-tile program of one compile: each tile's own steps of the tile
// graph in program order, and one repeat run per tile and repeat. Storage
// placement, exchange scheduling and tile program generation read it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low {

// A tile's step: a repeat step holds the position of the tile's run of that
// repeat in `LowGraph::repeats`.
using TileOperation = graph::BasicBlockOperation<uint64_t>;

struct TileWorkList {
  std::vector<TileOperation> steps;  // in program order
  uint16_t tile = 0;

  bool operator==(const TileWorkList&) const = default;
};

// One tile's instance of a repeat: its binding, the body's steps on that
// tile, why the repeat exists and how often it runs.
struct RepeatRun {
  graph::BlockRepeatBinding binding;
  TileWorkList body;
  graph::WorkProvenance provenance;
  uint32_t count = 1;

  bool operator==(const RepeatRun&) const = default;
};

struct LowGraph {
  std::vector<TileWorkList> tiles;  // position = tile
  std::vector<RepeatRun> repeats;   // referred to by repeat steps
  std::shared_ptr<const graph::TileGraph> graph;
};

// Projects the finished graph onto its tiles; the result shares the graph.
// Checkpoint steps reach every tile's list when `checkpoints` is on and are
// dropped otherwise.
LowGraph lower_to_tiles(std::shared_ptr<const graph::TileGraph> graph, bool checkpoints);

// One work list per tile 0 to tiles - 1 for the region: exchanges and
// checkpoints on every tile, copies and kernels on their own tile, and for a
// repeat one run per binding (the body projected first, without
// checkpoints, so nested runs come before the runs that contain them).
std::vector<TileWorkList> project(const graph::BlockRegion& region, uint16_t tiles, std::vector<RepeatRun>& repeats,
                                  bool checkpoints);

}  // namespace vyr_codegen::low

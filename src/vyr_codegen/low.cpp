/*
 * Splits a finished tile graph's region into one work list per tile, in program order, and
 * collects each tile's instance of every repeat in one shared run list. A repeat step holds its
 * run's position in that list, so each run is appended before the step that names it, and nested
 * bodies are projected recursively into the same list first.
 */
#include "vyr_codegen/low.hpp"

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low {

namespace {

// Guards every per-tile index: a tile at or past the tile count stops the process instead of
// indexing past the lists, so tile 4 of a 4-tile graph is fatal.
std::vector<TileWorkList>::size_type own_tile(uint16_t tile, uint16_t tiles) {
  if (tile >= tiles) vyr_support::fatal(fmt::format("tile step on tile {} of a {}-tile graph", tile, tiles));
  return tile;
}

}  // namespace

std::vector<TileWorkList> project(const graph::BlockRegion& region, uint16_t tiles, std::vector<RepeatRun>& repeats,
                                  bool checkpoints) {
  std::vector<TileWorkList> lists(tiles);
  for (uint16_t t = 0; t < tiles; ++t) lists[t].tile = t;
  const auto everywhere = [&](const TileOperation& step) {
    for (TileWorkList& list : lists) list.steps.push_back(step);
  };
  for (const graph::BlockOperation& operation : region.operations) {
    if (const auto* exchange = std::get_if<graph::ExchangeStep>(&operation.value)) {
      everywhere({*exchange});
    } else if (const auto* copy = std::get_if<graph::CopyStep>(&operation.value)) {
      lists[own_tile(copy->tile, tiles)].steps.push_back({*copy});
    } else if (const auto* kernel = std::get_if<graph::KernelStep>(&operation.value)) {
      lists[own_tile(kernel->tile, tiles)].steps.push_back({*kernel});
    } else if (const auto* checkpoint = std::get_if<graph::CheckpointStep>(&operation.value)) {
      if (checkpoints) everywhere({*checkpoint});
    } else {
      const graph::BlockRepeat& repeat = std::get<graph::BlockOperation::Repeat>(operation.value).repeat;
      // The body is projected once, with checkpoints dropped, and each binding copies its tile's
      // list from it; passing the shared run list down makes nested runs land before this repeat's
      // runs.
      std::vector<TileWorkList> body = project(repeat.body, tiles, repeats, false);
      for (const graph::BlockRepeatBinding& binding : repeat.bindings) {
        const auto tile = own_tile(binding.tile, tiles);
        // Read before the push, so with 3 runs already stored the new run sits at position 3 and
        // the step refers to it.
        const uint64_t position = repeats.size();
        repeats.push_back(RepeatRun{binding, body[tile], repeat.provenance, repeat.count});
        lists[tile].steps.push_back({TileOperation::Repeat{position}});
      }
    }
  }
  return lists;
}

LowGraph lower_to_tiles(std::shared_ptr<const graph::TileGraph> graph, bool checkpoints) {
  LowGraph low;
  // Projection reads the region through the pointer before it is moved into the result; in the
  // other order it would read through an empty pointer.
  low.tiles = project(graph->region, graph->tiles, low.repeats, checkpoints);
  low.graph = std::move(graph);
  return low;
}

}  // namespace vyr_codegen::low

/*
 * Turns the paths that reach the last operation boundary into whole mid-level programs and picks
 * one as the plan. `finish` gathers the final states' paths, sorts them by rank and keeps the best
 * `finalists` of them, always at least one. It then calls `assemble` on each in rank order;
 * `assemble` stitches the chain's candidate fragments onto the initial fragment, using `rechosen`
 * to find parameter storage that a candidate chose differently from the initial one. Graphs that
 * fit the budget are lowered and priced in parallel unless `finalists` is zero. The graph with the
 * fewest cycles, then the smallest peak total, is returned.
 */
#include "vyr_codegen/planner/search/finish.hpp"

#include <algorithm>
#include <chrono>

#include "vyr_codegen/estimate/analysis.hpp"
#include "vyr_codegen/mid/copy.hpp"
#include "vyr_codegen/mid/fragment.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"
#include "vyr_support/progress.hpp"

namespace vyr_codegen::planner::search {

namespace {

constexpr const char* kTarget = "vyr_codegen::planner::search";

using candidates::BoundaryValue;
using mid::MidGraph;
using mid::MidValueId;

// Gives `value`'s storage in `fragment` the type and owners of `storage`.
void restore(MidGraph& fragment, MidValueId value, const BoundaryValue& storage) {
  mid::MidValue& v = fragment.values[value.index()];
  v.tensor_type = storage.tensor;
  v.owners = storage.owners;
}

// The storage each selectable parameter was given where the chain first
// reads it, when that differs from the initial storage.
std::map<ValueId, BoundaryValue> rechosen(const Search& search,
                                          const std::vector<std::shared_ptr<const Candidate>>& chain) {
  std::map<ValueId, BoundaryValue> out;
  const MidGraph& initial = search.initial().fragment;
  size_t start = 0;
  for (const auto& k : chain) {
    for (const auto& [p, first] : search.selectable()) {
      // Only parameters first read by an operation this candidate covers, from the previous
      // candidate's `next_operation` up to its own, are checked against it.
      if (!(start <= first && first < k->next_operation)) continue;
      const auto held = k->bindings.find(p);
      const auto stored = search.initial().bindings.find(p);
      // A parameter that either this candidate or the initial fragment does not bind is skipped.
      if (held == k->bindings.end() || stored == search.initial().bindings.end()) continue;
      const mid::MidValue& read = k->fragment.values[held->second.index()];
      const mid::MidValue& was = initial.values[stored->second.index()];
      // A different tensor type or different owners both count as a re-choice; for example, w read
      // compact by operation 0 while the initial fragment holds it in another format gives an
      // entry for w.
      if (read.tensor_type != was.tensor_type || !(read.owners == was.owners)) {
        out.emplace(p, BoundaryValue{read.tensor_type, read.owners});
      }
    }
    start = k->next_operation;
  }
  return out;
}

// The whole program of one complete path, before costing.
std::expected<MidGraph, PlanningError> assemble(const Search& search, const Path& path) {
  const auto chain = path.chain();
  const auto changed = rechosen(search, chain);
  MidGraph graph = search.initial().fragment;
  std::map<ValueId, MidValueId> exports = search.initial().bindings;
  // The initial values of re-chosen parameters are rewritten before any fragment is appended, so
  // the assembled graph holds each one in its re-chosen storage from its first value on, not only
  // where it is read.
  for (const auto& [p, storage] : changed) restore(graph, required(exports, p), storage);

  for (const auto& k : chain) {
    const MidGraph* piece = &k->fragment;
    // A parameter whose storage a later operation re-chose passes through
    // this candidate unread; it carries the re-chosen storage here too.
    MidGraph patched;
    for (const auto& [p, storage] : changed) {
      // Candidates that contain or follow the parameter's first reader keep their own storage;
      // only candidates that end before that reader, where the parameter passes through unread,
      // are patched.
      if (required(search.selectable(), p) < k->next_operation) continue;
      const auto held = k->bindings.find(p);
      if (held == k->bindings.end()) continue;
      // The fragment is copied only when first needed: `piece` points at the candidate's own
      // fragment until a parameter must be patched, and later patches for this candidate go into
      // the same copy.
      if (piece != &patched) {
        patched = k->fragment;
        piece = &patched;
      }
      restore(patched, held->second, storage);
    }
    std::vector<MidValueId> bindings;
    bindings.reserve(piece->inputs.size());
    // Each input is bound to the id currently exported for its high-level origin, which is either
    // the initial value or the output of the latest candidate that produced that origin.
    for (const mid::MidInput& input : piece->inputs) {
      bindings.push_back(required(exports, piece->values[input.value.index()].origin));
    }
    auto ids = mid::append_fragment(*piece, bindings, tensor::owners::OwnerMap{}, std::nullopt, std::nullopt,
                                    graph.tile_count, graph.values, graph.operations);
    if (!ids) return std::unexpected(PlanningError::invalid_fragment("concatenating selected fragments"));
    // New ids pair with the fragment's outputs by position, stopping at the shorter of the two
    // lists.
    for (size_t n = 0; n < ids->size() && n < piece->outputs.size(); ++n) {
      // insert_or_assign lets a later candidate's output replace an earlier export of the same
      // origin, so the candidates after it read the newest value.
      exports.insert_or_assign(piece->values[piece->outputs[n].index()].origin, (*ids)[n]);
    }
  }
  // The outputs are rebuilt from the high-level graph's outputs, each mapped through the final
  // exports.
  graph.outputs.clear();
  for (ValueId v : search.graph().outputs) graph.outputs.push_back(required(exports, v));
  mid::compose_region(graph.operations, graph.values, graph.outputs);
  // With a tile mapping configured, the owner maps are remapped in place through pointers into
  // `graph.values`, which must not grow while `maps` is in use.
  if (const auto& mapping = search.config().tile_mapping) {
    std::vector<tensor::owners::OwnerMap*> maps;
    maps.reserve(graph.values.size());
    for (mid::MidValue& v : graph.values) maps.push_back(&v.owners);
    if (!tensor::owners::remap_owners(maps, *mapping, graph.tile_count)) {
      return std::unexpected(PlanningError::invalid_fragment("tile mapping"));
    }
  }
  // The whole assembled graph is estimated afresh; `finish` reads the resulting peaks for its
  // budget test and keeps the cycles when nothing is lowered.
  if (!estimate::mid::refresh_estimates(graph)) return std::unexpected(PlanningError::invalid_fragment("selected graph"));
  return graph;
}

}  // namespace

std::expected<MidGraph, PlanningError> finish(Search search, const LoweredCycles* lowered) {
  const size_t n = search.operation_count();
  std::vector<PathRef> paths;
  // Only the states at boundary n, after the last operation, hold complete paths.
  for (State& s : search.take_states(n)) paths.insert(paths.end(), s.paths.begin(), s.paths.end());
  // stable_sort keeps equal ranks in the order the states and their paths were taken, so ties fall
  // the same way on every run.
  std::stable_sort(paths.begin(), paths.end(), [](const PathRef& a, const PathRef& b) { return a->rank() < b->rank(); });
  // For example, 5 final paths with finalists 2 leave ranks 0 and 1; with finalists 0, only rank 0
  // is kept.
  paths.resize(std::min(paths.size(), std::max<size_t>(search.limits().finalists, 1)));

  // Assembly and the budget test go in rank order up to the first failure;
  // only the finalists before it are lowered, as a rank-by-rank walk would.
  const config::PipelineConfig& config = search.config();
  vyr_support::progress::Task progress(kTarget, "planning finalists", paths.size());
  std::vector<MidGraph> graphs;
  // The reason the walk ended early is held back until the graphs before it have been lowered, so
  // a lowering error at a lower rank is returned instead of it.
  std::optional<PlanningError> stopped;
  for (const PathRef& path : paths) {
    auto graph = assemble(search, *path);
    if (!graph) {
      stopped = std::move(graph.error());
      break;
    }
    if (!budget::fits_final_budget(graph->estimate.peaks, config)) {
      // An over-budget finalist ends the walk even if later finalists would fit, and the whole
      // call then fails.
      stopped = PlanningError::no_plan(n);
      break;
    }
    graphs.push_back(std::move(*graph));
  }

  if (search.limits().finalists != 0) {
    // The finalists are lowered side by side; the lowest failing rank's
    // error is the one a rank-by-rank walk would meet first.
    storage::geometry::GeometryCache geometry;
    struct Lowered {
      estimate::program::ProgramCycles cycles;
      uint64_t elapsed_ms = 0;
    };
    auto costed = vyr_support::parallel_map(graphs.size(), [&](size_t rank) -> std::expected<Lowered, PlanningError> {
      const auto started = std::chrono::steady_clock::now();
      const MidGraph& graph = graphs[rank];
      // Casts are donated only outside diagnostic mode; a single `geometry` cache serves every
      // parallel call.
      auto tiles = low::expand::expand_tiles_cached(graph, config.diagnostic, config.donate_casts && !config.diagnostic,
                                                    geometry);
      if (!tiles) return std::unexpected(PlanningError::lowering(std::move(tiles.error())));
      auto priced = lowered ? (*lowered)(**tiles) : estimate::program::program_cycles(**tiles, std::nullopt);
      if (!priced) return std::unexpected(PlanningError::lowering(std::move(priced.error())));
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // Progress advances only for finalists that were priced successfully.
      progress.advance();
      return Lowered{*priced, static_cast<uint64_t>(elapsed.count())};
    });
    if (!costed) return std::unexpected(std::move(costed.error()));
    // Logging and the cost replacement run after the parallel map and in rank order, so the events
    // read rank 0, 1, … whatever the thread count.
    for (size_t rank = 0; rank < graphs.size(); ++rank) {
      const Lowered& l = (*costed)[rank];
      VYR_DEBUG(kTarget, "costed planning finalist", vyr_support::log::field("rank", rank),
                vyr_support::log::field("mid_cycles", graphs[rank].estimate.cost.cycles),
                vyr_support::log::field("low_cycles", l.cycles.cycles),
                vyr_support::log::field("elapsed_ms", l.elapsed_ms));
      graphs[rank].estimate.cost = l.cycles;
    }
  }
  if (stopped) return std::unexpected(std::move(*stopped));

  std::optional<MidGraph> best;
  for (MidGraph& graph : graphs) {
    const auto key = [](const MidGraph& g) { return std::pair{g.estimate.cost.cycles, g.estimate.peaks.total}; };
    // The key compares cycles first, then peak total; the strict `<` keeps the earlier rank on a
    // full tie. With finalists 0, the cycles are still those of the mid estimate.
    if (!best || key(graph) < key(*best)) best = std::move(graph);
    // Without lowering nothing has advanced the progress task, so it advances here once per graph.
    if (search.limits().finalists == 0) progress.advance();
  }
  progress.finish();
  // Reached only when no path reached the last boundary.
  if (!best) return std::unexpected(PlanningError::no_plan(n));
  return std::move(*best);
}

}  // namespace vyr_codegen::planner::search

#include "vyr_codegen/low/passes.hpp"

#include "vyr_codegen/low/passes/cast.hpp"
#include "vyr_codegen/low/passes/movement.hpp"
#include "vyr_codegen/low/passes/padding.hpp"
#include "vyr_codegen/low/passes/reduction.hpp"
#include "vyr_codegen/low/passes/movement/group_exchanges.hpp"
#include "vyr_codegen/low/passes/movement/merge_copies.hpp"
#include "vyr_codegen/low/uses.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::low::passes {

namespace {

using expand::ExpansionError;
using expand::ExpansionResult;

constexpr std::string_view target = "vyr_codegen::low::passes";

// Fuses exchange phases, then drops the emptied ones and numbers the rest
// densely in their old order.
ExpansionResult<void> group_exchanges(graph::TileGraph& graph) {
  uint64_t grouped = 0;
  {
    const vyr_support::log::Span span(vyr_support::log::Level::Info, "vyr_codegen::low::passes::movement",
                                      "group_exchanges");
    auto result = movement::group_exchanges::group_region(graph.region, graph.exchanges, graph.copies, graph.shards);
    if (!result) return std::unexpected(ExpansionError::storage(result.error()));
    grouped = *result;
    if (grouped > 0) {
      std::vector<std::optional<graph::ExchangePhaseId>> ids;
      std::vector<graph::ExchangePhase> kept;
      for (graph::ExchangePhase& phase : graph.exchanges) {
        if (phase.exchanges.empty()) continue;
        const size_t old = phase.id.index();
        if (old >= ids.size()) ids.resize(old + 1);
        phase.id = graph::ExchangePhaseId(static_cast<uint32_t>(kept.size()));
        ids[old] = phase.id;
        kept.push_back(std::move(phase));
      }
      graph.exchanges = std::move(kept);
      movement::group_exchanges::remap(graph.region, ids);
    }
  }
  if (grouped > 0) VYR_DEBUG(target, "consolidated exchange boundaries", vyr_support::log::field("grouped", grouped));
  return {};
}

ExpansionResult<void> merge_copies(graph::TileGraph& graph, const movement::CopyBinder& bind) {
  const std::vector<uint64_t> wide = uses::storage_roots(graph.shards);
  const std::vector<uint32_t> roots(wide.begin(), wide.end());
  const std::vector<copy::CopyRun> old = std::exchange(graph.copies, {});
  auto merged = movement::merge_copies(graph.region, old, graph.copies, roots, graph.shards, bind);
  if (!merged) return std::unexpected(ExpansionError::storage(merged.error()));
  if (*merged > 0) VYR_DEBUG(target, "merged adjacent low copies", vyr_support::log::field("merged", *merged));
  return {};
}

// A folded copy is bound afresh: the longer copy may need another word
// width, other alignments and overruns than the one it extends.
vyr_codegen::storage::StorageResult<copy::CopyRun> rebind(const copy::CopyRun&,
                                                          const copy::CopyOperation<graph::BlockValueId>& folded,
                                                          std::span<const graph::BlockValue> shards) {
  return copy::CopyRun::bind(folded, shards);
}

}  // namespace

// Each pass sees the graph as the one before left it: copy elimination must
// see the copies reduction seeding kept, padding elimination the aliases
// donation made.
expand::ExpansionResult<void> run(graph::TileGraph& graph, bool donate_casts) {
  if (auto done = reduction::run(graph); !done) return done;
  if (auto done = movement::eliminate_copies(graph, uses::StorageUses::analyze(graph)); !done) return done;
  if (auto done = group_exchanges(graph); !done) return done;
  if (auto done = merge_copies(graph, rebind); !done) return done;
  if (donate_casts) {
    if (auto done = cast::donate(graph); !done) return done;
  }
  return padding::eliminate(graph);
}

}  // namespace vyr_codegen::low::passes

/*
 * Computes, for each storage root of a tile graph, when its storage is first and last touched, how
 * often it is written, and whether it gets an uncontracted read, by walking the graph's steps in
 * order. analyze maps each shard to its root and seeds accesses from the graph inputs. visit then
 * numbers every step, recursing into repeat bodies, while Recorder charges each access to its
 * root. Finally analyze pins the outputs to the end and spreads the written state across repeat
 * binding groups. Steps are numbered from 1, so 0 marks inputs and kToTheEnd marks storage alive
 * past the region.
 */
#include "vyr_codegen/low/uses.hpp"

#include <algorithm>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::uses {

namespace {

using graph::BlockOperation;
using graph::ShardView;

// Every access is charged to the shard's storage root, so all aliases of one storage share a
// single StorageUse.
struct Recorder {
  StorageUses& uses;

  StorageUse& at(BlockValueId shard) { return uses.uses[uses.root_of(shard)]; }

  // first_access is set once, by the first recorded access; last_access only grows.
  void touch(BlockValueId shard, uint64_t step) {
    StorageUse& use = at(shard);
    if (!use.first_access) use.first_access = step;
    use.last_access = std::max(use.last_access, step);
  }
  // Kernel inputs only touch; exchange sources, copy sources and checkpoint reads also set
  // uncontracted_read.
  void read_uncontracted(BlockValueId shard, uint64_t step) {
    touch(shard, step);
    at(shard).uncontracted_read = true;
  }
  // last_write is overwritten, not maxed, so it holds the write recorded last.
  void write(BlockValueId shard, uint64_t step) {
    touch(shard, step);
    StorageUse& use = at(shard);
    ++use.writes;
    use.last_write = step;
  }
};

}  // namespace

// Roots are indexed by shard position. A walk that leaves the shard list is fatal here, not
// returned as an error.
std::vector<uint64_t> storage_roots(std::span<const graph::BlockValue> shards) {
  std::vector<uint64_t> roots;
  roots.reserve(shards.size());
  for (const graph::BlockValue& shard : shards) {
    const BlockValueId root = storage::storage_location(shards, shard.id).first;
    if (root.index() >= shards.size()) {
      vyr_support::fatal(fmt::format("shard {} aliases {}, which is not a shard", shard.id.index(), root.index()));
    }
    roots.push_back(root.index());
  }
  return roots;
}

uint64_t StorageUses::root_of(BlockValueId shard) const {
  // Any shard index outside the root table is fatal.
  if (shard.index() >= roots.size()) {
    vyr_support::fatal(fmt::format("step names shard {}, which is not a shard", shard.index()));
  }
  return roots[shard.index()];
}

StorageUses StorageUses::analyze(const TileGraph& graph) {
  StorageUses result;
  result.roots = storage_roots(graph.shards);
  // There is one slot per shard, but only root slots collect accesses; shard_count is the number
  // of shards that resolve to each root.
  result.uses.assign(graph.shards.size(), StorageUse{});
  for (uint64_t root : result.roots) ++result.uses[root].shard_count;

  Recorder record{result};
  const auto views_of = [&](mid::MidValueId value) -> const std::vector<ShardView>& {
    static const std::vector<ShardView> none;
    return value.index() < graph.views.size() ? graph.views[value.index()] : none;
  };
  for (const mid::MidInput& input : graph.inputs) {
    for (const ShardView& view : views_of(input.value)) {
      StorageUse& use = record.at(view.shard);
      // Inputs count as live from 0, before the first numbered step; parameters also stay live to
      // the end.
      if (!use.first_access) use.first_access = 0;
      if (input.kind == vyr_codegen::graph::InputKind::Parameter) use.last_access = kToTheEnd;
    }
  }

  // Numbering starts at 1, leaving 0 for inputs.
  uint64_t counter = 1;
  std::vector<std::vector<uint64_t>> groups;
  visit(result, graph, graph.region, counter, groups);

  for (mid::MidValueId output : graph.outputs) {
    for (const ShardView& view : views_of(output)) {
      StorageUse& use = record.at(view.shard);
      // An output that no step touched starts at kToTheEnd. Every output ends there and counts as
      // read uncontracted.
      if (!use.first_access) use.first_access = kToTheEnd;
      use.last_access = kToTheEnd;
      use.uncontracted_read = true;
    }
  }

  // Repeats until nothing changes, because a root cleared in one group can be a member of another.
  // In every group with any written member, all members lose never_written: a carried group whose
  // yielded root alone is written marks all four as written.
  for (StorageUse& use : result.uses) use.never_written = use.writes == 0;
  for (bool changed = true; changed;) {
    changed = false;
    for (const std::vector<uint64_t>& group : groups) {
      const bool written = std::any_of(group.begin(), group.end(),
                                       [&](uint64_t s) { return !result.uses[s].never_written; });
      if (!written) continue;
      for (uint64_t s : group) {
        if (result.uses[s].never_written) {
          result.uses[s].never_written = false;
          changed = true;
        }
      }
    }
  }
  return result;
}

void StorageUses::visit(StorageUses& uses, const TileGraph& graph, const BlockRegion& region, uint64_t& counter,
                        std::vector<std::vector<uint64_t>>& groups) {
  Recorder record{uses};
  for (const BlockOperation& step : region.operations) {
    // Each step takes the next number; a repeat takes its own number before its body's steps.
    const uint64_t c = counter++;
    std::visit(
        [&]<class Step>(const Step& s) {
          if constexpr (std::is_same_v<Step, BlockOperation::Exchange>) {
            for (const graph::LogicalExchange& exchange : graph.exchanges.at(s.phase.index()).exchanges) {
              record.read_uncontracted(exchange.source.shard, c);
              for (const ShardView& destination : exchange.destinations) record.write(destination.shard, c);
            }
          } else if constexpr (std::is_same_v<Step, BlockOperation::Copy>) {
            const copy::CopyRun& run = graph.copies.at(s.copy.index());
            record.read_uncontracted(run.operation.source, c);
            record.write(run.operation.destination, c);
          } else if constexpr (std::is_same_v<Step, BlockOperation::Kernel>) {
            const graph::KernelRun& run = graph.kernels.at(s.kernel.index());
            for (const ShardView& input : run.inputs) record.touch(input.shard, c);
            for (const ShardView& output : run.outputs) record.write(output.shard, c);
          } else if constexpr (std::is_same_v<Step, BlockOperation::Checkpoint>) {
            // A checkpoint reads every view of each value listed for its operation in
            // graph.provenance; values past graph.views are skipped.
            for (const auto& [operation, values] : graph.provenance) {
              if (operation != s.operation) continue;
              for (mid::MidValueId value : values) {
                if (value.index() >= graph.views.size()) continue;
                for (const ShardView& view : graph.views[value.index()]) record.read_uncontracted(view.shard, c);
              }
            }
          } else {
            const graph::BlockRepeat& repeat = s.repeat;
            // The groups pushed from here on, including those of nested repeats in the body, get
            // their lifetimes widened after the body is visited.
            const size_t first_group = groups.size();
            const auto root = [&](BlockValueId shard) { return uses.root_of(shard); };
            for (const graph::BlockRepeatBinding& binding : repeat.bindings) {
              for (const graph::RepeatCarried& e : binding.carried) {
                // Each group lists roots tied together across iterations: carried bindings tie
                // input, argument, yielded and result; invariant bindings tie input and argument;
                // iterated bindings tie the argument and every outer iteration shard.
                groups.push_back({root(e.input), root(e.argument), root(e.yielded), root(e.result)});
              }
              for (const graph::RepeatInvariant& e : binding.invariant) {
                groups.push_back({root(e.input), root(e.argument)});
              }
              for (const graph::RepeatIterated& e : binding.iterated) {
                std::vector<uint64_t> group{root(e.argument)};
                for (BlockValueId outer : e.iterations) group.push_back(root(outer));
                groups.push_back(std::move(group));
              }
            }
            // The body is visited once, so its steps get the numbers c+1 through m.
            visit(uses, graph, repeat.body, counter, groups);
            const uint64_t m = counter - 1;
            for (StorageUse& use : uses.uses) {
              // A root first touched before the repeat and last touched inside it must survive
              // every iteration, so it is extended to m. For a repeat at c=5 with body steps 6 to
              // 8, a root used at 3 and 7 gets last_access 8.
              if (use.first_access && *use.first_access < c && use.last_access >= c && use.last_access <= m) {
                use.repeat_live = true;
                use.last_access = m;
              }
            }
            // Every grouped root is live over the whole repeat, from at most c to at least m, and
            // counts as read uncontracted.
            for (size_t g = first_group; g < groups.size(); ++g) {
              for (uint64_t member : groups[g]) {
                StorageUse& use = uses.uses[member];
                use.first_access = use.first_access ? std::min(*use.first_access, c) : c;
                use.last_access = std::max(use.last_access, m);
                use.repeat_live = true;
                use.uncontracted_read = true;
              }
            }
          }
        },
        step.value);
  }
}

}  // namespace vyr_codegen::low::uses

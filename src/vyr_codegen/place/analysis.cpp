/*
 * Builds the allocation analysis of a lowered program in several passes. Alias definitions and
 * repeat bindings are merged into a union-find that tracks each shard's byte offset from its group
 * root. Copies, kernels and exchanges then contribute alignment and padding needs, along with
 * pairs of shards that must sit in different banks. The per-tile work lists are walked to give
 * every shard a live range in program steps. Finally the groups are rebased, checked and split by
 * tile. The union-find must be complete before roots are read, and the per-group tables hold each
 * group's entry at its root shard.
 */
#include "vyr_codegen/place/analysis.hpp"

#include <algorithm>
#include <limits>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::place {

using low::TileOperation;
using low::TileWorkList;
using low::graph::BlockValue;
using low::graph::ShardDefinition;
using low::graph::TileGraph;
using tensor::layout::MemoryClass;

void Lifetime::touch(uint32_t step) {
  // The first touch sets both bounds to the step; later touches only widen them, so touches may
  // arrive in any order.
  if (!touched) {
    first = last = step;
    touched = true;
    return;
  }
  first = std::min(first, step);
  last = std::max(last, step);
}

void Lifetime::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Lifetime").field("first", first).field("last", last).field("touched", touched).finish();
}

void PlacementRequirement::raise(const PlacementRequirement& other) {
  alignment = std::max(alignment, other.alignment);
  padding = std::max(padding, other.padding);
}

void PlacementRequirement::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("PlacementRequirement").field("alignment", alignment).field("padding", padding).finish();
}

void IteratedGroup::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("IteratedGroup").field("shards", shards).field("argument", argument).field("tile", tile).finish();
}

void RequestMember::debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("").field(root).field(offset).finish(); }

void AllocationRequest::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("AllocationRequest")
      .field("auxiliary", auxiliary)
      .field("members", members)
      .field("conflicts", conflicts)
      .field("banked_stride", banked_stride)
      .field("lifetime", lifetime)
      .field("bytes", bytes)
      .field("alignment", alignment)
      .field("class", memory_class)
      .finish();
}

uint32_t bank_granule(MemoryClass memory_class) {
  return memory_class == MemoryClass::Vyr21Interleaved ? 32768 : 16384;
}

DisjointSets::DisjointSets(size_t shards) : parent(shards), offset(shards, 0) {
  for (size_t i = 0; i < shards; ++i) parent[i] = static_cast<uint32_t>(i);
}

uint32_t DisjointSets::find(uint32_t shard) {
  // First pass: the root and the offset of `shard` above it. Second pass:
  // point every visited shard at the root with its offset relative to it.
  // Iterative: alias chains built in shard order can be as long as the
  // shard list.
  uint32_t root = shard;
  // Example: shard -> p with offset 4, and p -> root with offset 10, gives total 14; the second
  // pass sets offset[shard] to 14 and parent[shard] to root, subtracts 4, and stops at p, which
  // already points at the root.
  int64_t total = 0;
  while (parent[root] != root) {
    total += offset[root];
    root = parent[root];
  }
  uint32_t x = shard;
  // The `x != root` test ends the pass at once when `shard` is itself a root.
  while (parent[x] != root && x != root) {
    const uint32_t next = parent[x];
    const int64_t own = offset[x];
    offset[x] = total;
    parent[x] = root;
    total -= own;
    x = next;
  }
  return root;
}

PlacementResult<void> DisjointSets::union_offset(uint32_t a, uint32_t b, int64_t delta) {
  const uint32_t ra = find(a);
  const uint32_t rb = find(b);
  // After both finds, offset[a] and offset[b] are relative to their roots, and a root's own offset
  // stays 0; within one group the relation is therefore only checked, not recorded.
  if (ra == rb) {
    if (offset[a] == offset[b] + delta) return {};
    return std::unexpected(PlacementError::incompatible_alias());
  }
  parent[rb] = ra;
  // From address(a) = address(ra) + offset[a], address(b) = address(rb) + offset[b] and address(a)
  // = address(b) + delta: with offset[a] 8, offset[b] 4 and delta 16, rb hangs under ra at offset
  // -12.
  offset[rb] = offset[a] - delta - offset[b];
  return {};
}

namespace {

const BlockValue& shard_at(const TileGraph& graph, uint32_t shard) {
  // Out-of-range indices end the process through fatal instead of returning an error, like the
  // other lookups in this file.
  if (shard >= graph.shards.size()) vyr_support::fatal(fmt::format("placement refers to missing shard {}", shard));
  return graph.shards[shard];
}

const low::RepeatRun& repeat_at(const low::LowGraph& graph, uint64_t run) {
  if (run >= graph.repeats.size()) vyr_support::fatal(fmt::format("work list refers to missing repeat run {}", run));
  return graph.repeats[run];
}

// The bound shards of a repeat run, in the order they are touched.
std::vector<uint32_t> repeat_bound_shards(const low::RepeatRun& run) {
  std::vector<uint32_t> out;
  // Plain bound shards come first, then for each iterated input its argument followed by every
  // per-iteration shard.
  for (const BlockValueId s : run.binding.bound_shards()) out.push_back(s.value);
  for (const auto& iterated : run.binding.iterated) {
    out.push_back(iterated.argument.value);
    for (const BlockValueId s : iterated.iterations) out.push_back(s.value);
  }
  return out;
}

struct StepCounter {
  // Counting starts at 1 because step 0 is the time before the program; saturation stops the step
  // at after_program instead of wrapping to 0.
  uint32_t step = 1;
  void advance() { step = vyr_support::saturating_add(step, uint32_t{1}); }
};

using PhaseShards = std::vector<std::vector<std::vector<uint32_t>>>;  // phase -> tile -> shards

void touch(std::vector<Lifetime>& lifetimes, uint32_t shard, uint32_t step) {
  if (shard >= lifetimes.size()) vyr_support::fatal(fmt::format("placement refers to missing shard {}", shard));
  lifetimes[shard].touch(step);
}

void touch_list(const low::LowGraph& graph, const TileWorkList& list, uint16_t tile, StepCounter& counter,
                std::vector<Lifetime>& lifetimes, const PhaseShards& phases);

// Touches the shards of one work item at the current step and advances the counter.
void touch_work(const low::LowGraph& graph, const TileOperation& item, uint16_t tile, StepCounter& counter,
                std::vector<Lifetime>& lifetimes, const PhaseShards& phases) {
  const TileGraph& g = *graph.graph;
  // All shards of one item are touched at the same step b, and every item, even one of an
  // unhandled kind, moves the counter on by at least one step.
  const uint32_t b = counter.step;
  std::visit(
      [&]<class T>(const T& op) {
        if constexpr (std::is_same_v<T, TileOperation::Exchange>) {
          if (op.phase.value >= phases.size() || tile >= phases[op.phase.value].size())
            vyr_support::fatal(fmt::format("work list refers to missing exchange phase {}", op.phase.value));
          // An exchange touches all of this tile's shards in that phase, whether they send or
          // receive.
          for (const uint32_t s : phases[op.phase.value][tile]) touch(lifetimes, s, b);
          counter.advance();
        } else if constexpr (std::is_same_v<T, TileOperation::Copy>) {
          if (op.copy.value >= g.copies.size())
            vyr_support::fatal(fmt::format("work list refers to missing copy {}", op.copy.value));
          const auto& copy = g.copies[op.copy.value];
          touch(lifetimes, copy.operation.source.value, b);
          touch(lifetimes, copy.operation.destination.value, b);
          counter.advance();
        } else if constexpr (std::is_same_v<T, TileOperation::Kernel>) {
          if (op.kernel.value >= g.kernels.size())
            vyr_support::fatal(fmt::format("work list refers to missing kernel run {}", op.kernel.value));
          const auto& run = g.kernels[op.kernel.value];
          for (const auto& view : run.inputs) touch(lifetimes, view.shard.value, b);
          for (const auto& view : run.outputs) touch(lifetimes, view.shard.value, b);
          counter.advance();
        } else if constexpr (std::is_same_v<T, TileOperation::Repeat>) {
          // Bound shards stay live from the step before the body to the step
          // after it, whatever the body does with them.
          const low::RepeatRun& run = repeat_at(graph, op.repeat);
          const std::vector<uint32_t> bound = repeat_bound_shards(run);
          for (const uint32_t s : bound) touch(lifetimes, s, b);
          counter.advance();
          touch_list(graph, run.body, tile, counter, lifetimes, phases);
          // Example: a repeat at step 5 whose body is two kernels touches its bound shards at 5,
          // the kernels at 6 and 7, the bound shards again at 8, and leaves the counter at 9.
          const uint32_t e = counter.step;
          for (const uint32_t s : bound) touch(lifetimes, s, e);
          counter.step = e;
          counter.advance();
        } else {
          counter.advance();
        }
      },
      item.value);
}

void touch_list(const low::LowGraph& graph, const TileWorkList& list, uint16_t tile, StepCounter& counter,
                std::vector<Lifetime>& lifetimes, const PhaseShards& phases) {
  for (const TileOperation& item : list.steps) touch_work(graph, item, tile, counter, lifetimes, phases);
}

// Repeat-bound shards share storage exactly (delta 0), so both must exist and lie on one tile;
// here an out-of-range index is returned as invalid_alias, not treated as fatal.
PlacementResult<void> join(const TileGraph& g, DisjointSets& sets, uint32_t x, uint32_t y) {
  const size_t n = g.shards.size();
  if (x >= n) return std::unexpected(PlacementError::invalid_alias(x));
  if (y >= n) return std::unexpected(PlacementError::invalid_alias(y));
  if (g.shards[x].tile != g.shards[y].tile) return std::unexpected(PlacementError::incompatible_alias());
  return sets.union_offset(x, y, 0);
}

PlacementResult<void> collect_repeat_constraints(const low::LowGraph& graph, const TileWorkList& list,
                                                 DisjointSets& sets, std::vector<IteratedGroup>& iterated) {
  const TileGraph& g = *graph.graph;
  for (const TileOperation& item : list.steps) {
    const auto* repeat = std::get_if<TileOperation::Repeat>(&item.value);
    if (repeat == nullptr) continue;
    const low::RepeatRun& run = repeat_at(graph, repeat->repeat);
    for (const auto& c : run.binding.carried) {
      // The argument, yielded and result shards of a carried value are all placed at the address
      // of its input.
      for (const BlockValueId s : {c.argument, c.yielded, c.result}) {
        if (auto r = join(g, sets, s.value, c.input.value); !r) return r;
      }
    }
    for (const auto& inv : run.binding.invariant) {
      if (auto r = join(g, sets, inv.argument.value, inv.input.value); !r) return r;
    }
    for (const auto& it : run.binding.iterated) {
      if (it.iterations.empty()) return std::unexpected(PlacementError::iterated_stride());
      // The argument aliases the first iteration's shard; the spacing of later iterations is not
      // joined here but recorded as an IteratedGroup.
      if (auto r = join(g, sets, it.argument.value, it.iterations.front().value); !r) return r;
      iterated.push_back(IteratedGroup{it.iterations, it.argument, list.tile});
    }
    // Repeats nested in the body are visited too, and record their iterated groups under the body
    // list's tile.
    if (auto r = collect_repeat_constraints(graph, run.body, sets, iterated); !r) return r;
  }
  return {};
}

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

void raise(std::vector<PlacementRequirement>& requirements, uint32_t shard, PlacementRequirement by) {
  if (shard >= requirements.size()) vyr_support::fatal(fmt::format("placement refers to missing shard {}", shard));
  requirements[shard].raise(by);
}

// What a kernel run asks of the storage of every operand.
PlacementRequirement kernel_requirement(const TileGraph& g, const low::graph::KernelRun& run) {
  // Gemm operands need 32-byte alignment, the in-place F16 to F8F143 cast needs 32768, and
  // everything else needs 8; no padding is added here. The run must have an output, because the
  // cast check reads the first one.
  const auto& kind = run.metadata->kind;
  if (kind.get_if<mid::MidOperationKind::Gemm>() != nullptr) return {32, 0};
  if (const auto* cast = kind.get_if<mid::MidOperationKind::Cast>()) {
    // An in-place narrowing cast rewrites its input bank by bank.
    const bool in_place = cast->from.kind == tensor::layout::Precision::Kind::F16 &&
                          cast->to.kind == tensor::layout::Precision::Kind::F8F143 &&
                          std::holds_alternative<ShardDefinition::ShiftedAlias>(
                              shard_at(g, run.outputs.front().shard.value).definition.value);
    if (in_place) return {32768, 0};
  }
  return {8, 0};
}

void collect_requirements(const low::LowGraph& graph, const TileWorkList& list,
                          std::vector<PlacementRequirement>& requirements, Pairs& pairs) {
  const TileGraph& g = *graph.graph;
  for (const TileOperation& item : list.steps) {
    if (const auto* step = std::get_if<TileOperation::Copy>(&item.value)) {
      if (step->copy.value >= g.copies.size())
        vyr_support::fatal(fmt::format("work list refers to missing copy {}", step->copy.value));
      const auto& copy = g.copies[step->copy.value];
      const uint32_t source = copy.operation.source.value;
      const uint32_t destination = copy.operation.destination.value;
      // Only 8-byte-wide copies make their source and destination a pair that must not share a
      // bank.
      if (copy.width == 8) pairs.emplace_back(source, destination);
      raise(requirements, source, {copy.source_alignment, copy.source_overrun});
      raise(requirements, destination, {copy.destination_alignment, copy.destination_overrun});
    } else if (const auto* step = std::get_if<TileOperation::Kernel>(&item.value)) {
      if (step->kernel.value >= g.kernels.size())
        vyr_support::fatal(fmt::format("work list refers to missing kernel run {}", step->kernel.value));
      const auto& run = g.kernels[step->kernel.value];
      if (run.outputs.empty()) vyr_support::fatal("kernel run has no output views");
      // Shards named in one operand group conflict pairwise: a group of three shards adds three
      // pairs, one for each unordered pair.
      for (const auto& group : run.metadata->requirements.operand_groups) {
        std::vector<uint32_t> shards;
        for (const auto& operand : group) {
          const auto& views =
              operand.kind == kernel::binding::MemoryOperand::Kind::Input ? run.inputs : run.outputs;
          if (operand.index >= views.size()) vyr_support::fatal("kernel constraints refer to bound operands");
          shards.push_back(views[operand.index].shard.value);
        }
        for (size_t i = 0; i < shards.size(); ++i) {
          for (size_t j = 0; j < i; ++j) pairs.emplace_back(shards[i], shards[j]);
        }
      }
      const PlacementRequirement base = kernel_requirement(g, run);
      for (size_t i = 0; i < run.inputs.size(); ++i) {
        PlacementRequirement r = base;
        // Only the first input of a gemm gets padding: 8 bytes for F8F143, 16 for F16 and 32 for
        // any other multiply precision, while its alignment stays at 32.
        if (const auto* gemm = run.metadata->kind.get_if<mid::MidOperationKind::Gemm>(); gemm != nullptr && i == 0) {
          // The matrix unit reads one block past the end of its left operand.
          r.padding = gemm->multiply.kind == tensor::layout::Precision::Kind::F8F143 ? 8
                      : gemm->multiply.kind == tensor::layout::Precision::Kind::F16  ? 16
                                                                                      : 32;
        }
        raise(requirements, run.inputs[i].shard.value, r);
      }
      for (const auto& view : run.outputs) raise(requirements, view.shard.value, base);
    } else if (const auto* step = std::get_if<TileOperation::Repeat>(&item.value)) {
      // A repeat body is walked once, with no per-iteration handling of its requirements.
      collect_requirements(graph, repeat_at(graph, step->repeat).body, requirements, pairs);
    }
  }
}

}  // namespace

std::vector<std::vector<uint32_t>> shards_by_tile(const TileGraph& graph, const low::graph::ExchangePhase& phase) {
  // There is one list per tile of the graph, so tiles with no shards in the phase still get an
  // empty list; sorting followed by unique drops shards that several exchanges share.
  std::vector<std::vector<uint32_t>> out(graph.tiles);
  const auto add = [&](BlockValueId shard) {
    const BlockValue& s = shard_at(graph, shard.value);
    if (s.tile >= out.size()) vyr_support::fatal(fmt::format("shard {} lies on missing tile {}", shard.value, s.tile));
    out[s.tile].push_back(shard.value);
  };
  for (const auto& exchange : phase.exchanges) {
    add(exchange.source.shard);
    for (const auto& destination : exchange.destinations) add(destination.shard);
  }
  for (auto& list : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

std::vector<Lifetime> collect_lifetimes(const low::LowGraph& graph) {
  const TileGraph& g = *graph.graph;
  PhaseShards phases;
  phases.reserve(g.exchanges.size());
  for (const auto& phase : g.exchanges) phases.push_back(shards_by_tile(g, phase));

  std::vector<Lifetime> lifetimes(g.shards.size());
  const auto views_of = [&](mid::MidValueId value) -> const std::vector<low::graph::ShardView>& {
    if (value.value >= g.views.size()) vyr_support::fatal(fmt::format("value {} has no view list", value.value));
    return g.views[value.value];
  };
  // Inputs are handled before the work lists so that program steps can only widen their ranges:
  // every input view starts at step 0, and parameters also stay live past the program.
  for (const mid::MidInput& input : g.inputs) {
    for (const auto& view : views_of(input.value)) {
      if (view.shard.value >= lifetimes.size()) vyr_support::fatal("input view refers to a missing shard");
      Lifetime& l = lifetimes[view.shard.value];
      if (!l.touched) {
        l.last = 0;
        l.touched = true;
      }
      l.first = 0;
      if (input.kind == graph::InputKind::Parameter) l.last = after_program;
    }
  }
  for (const TileWorkList& list : graph.tiles) {
    // Each tile counts from step 1 again, so steps are comparable only between shards of the same
    // tile.
    StepCounter counter;
    touch_list(graph, list, list.tile, counter, lifetimes, phases);
  }
  for (const mid::MidValueId output : g.outputs) {
    for (const auto& view : views_of(output)) {
      if (view.shard.value >= lifetimes.size()) vyr_support::fatal("output view refers to a missing shard");
      Lifetime& l = lifetimes[view.shard.value];
      // An output that no work list touched occupies only the after-program instant; otherwise its
      // range is stretched to after_program.
      if (!l.touched) {
        l.first = after_program;
        l.touched = true;
      }
      l.last = after_program;
    }
  }
  for (Lifetime& l : lifetimes) {
    // Shards that nothing refers to are given the single step 0.
    if (!l.touched) l = Lifetime{0, 0, true};
  }
  return lifetimes;
}

PlacementResult<AllocationAnalysis> analyze_allocations(const low::LowGraph& graph) {
  const TileGraph& g = *graph.graph;
  const size_t n = g.shards.size();
  DisjointSets sets(n);

  // Alias definitions, then repeat bindings.
  for (size_t i = 0; i < n; ++i) {
    const BlockValue& shard = g.shards[i];
    int64_t delta = 0;
    std::optional<uint32_t> target;
    std::visit(
        [&]<class T>(const T& d) {
          // Plain and writable aliases share their source's address (delta 0); a shifted alias
          // sits `offset` bytes from its source.
          if constexpr (std::is_same_v<T, ShardDefinition::Alias> || std::is_same_v<T, ShardDefinition::WritableAlias>) {
            target = d.source.value;
          } else if constexpr (std::is_same_v<T, ShardDefinition::ShiftedAlias>) {
            target = d.source.value;
            delta = d.offset;
          }
        },
        shard.definition.value);
    if (!target) continue;
    // An alias target must exist and lie on the alias's own tile; otherwise the alias is rejected
    // with the target's index.
    if (*target >= n || g.shards[*target].tile != shard.tile)
      return std::unexpected(PlacementError::invalid_alias(*target));
    if (auto r = sets.union_offset(static_cast<uint32_t>(i), *target, delta); !r) return std::unexpected(r.error());
  }
  std::vector<IteratedGroup> iterated;
  for (const TileWorkList& list : graph.tiles) {
    if (auto r = collect_repeat_constraints(graph, list, sets, iterated); !r) return std::unexpected(r.error());
  }

  // Requirements and bank-conflict pairs.
  std::vector<PlacementRequirement> requirements(n);
  Pairs pairs;
  for (const TileWorkList& list : graph.tiles) collect_requirements(graph, list, requirements, pairs);
  for (const auto& phase : g.exchanges) {
    for (const auto& exchange : phase.exchanges) {
      const uint32_t source = exchange.source.shard.value;
      for (const auto& destination : exchange.destinations) {
        // An exchange between two shards of one tile adds a conflict pair; transfers to other
        // tiles add none.
        if (shard_at(g, destination.shard.value).tile == shard_at(g, source).tile)
          pairs.emplace_back(source, destination.shard.value);
      }
    }
  }

  // Roots, groups, normalised offsets.
  AllocationAnalysis analysis;
  analysis.roots.resize(n);
  analysis.offsets.resize(n);
  // Members by root, then the maps filled in ascending root order (appending
  // at the end of an ordered map is constant time).
  std::vector<std::vector<uint32_t>> members_of(n);
  std::vector<PlacementRequirement> group_requirements(n);
  // find compresses every path here, so afterwards each sets.offset[i] is relative to roots[i];
  // requirements merge field-wise into the root's slot.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t root = sets.find(static_cast<uint32_t>(i));
    analysis.roots[i] = root;
    members_of[root].push_back(static_cast<uint32_t>(i));
    group_requirements[root].raise(requirements[i]);
  }
  std::map<uint32_t, std::vector<uint32_t>> groups;
  for (size_t root = 0; root < n; ++root) {
    if (members_of[root].empty()) continue;
    // Roots are visited in ascending order, so each group is appended at the end of the map.
    groups.emplace_hint(groups.end(), static_cast<uint32_t>(root), std::move(members_of[root]));
  }
  analysis.requirements = std::move(group_requirements);
  for (const auto& [root, members] : groups) {
    int64_t lowest = std::numeric_limits<int64_t>::max();
    // Offsets are rebased on the group's lowest member: offsets -16, 0 and 32 become 0, 16 and 48.
    for (const uint32_t m : members) lowest = std::min(lowest, sets.offset[m]);
    for (const uint32_t m : members) {
      const int64_t offset = sets.offset[m] - lowest;
      if (offset > int64_t{0xFFFFFFFF}) return std::unexpected(PlacementError::overflow());
      const uint32_t alignment = std::max(requirements[m].alignment, uint32_t{1});
      // Each member's own alignment, with 0 treated as 1, must divide its rebased offset: a member
      // needing 32 at offset 16 fails the whole analysis.
      if (offset % alignment != 0) return std::unexpected(PlacementError::incompatible_alias());
      analysis.offsets[m] = static_cast<uint32_t>(offset);
    }
  }
  for (const auto& [root, members] : groups) {
    // The head is the group's lowest shard index; every member must share its tile and memory
    // class.
    const BlockValue& head = g.shards[members.front()];
    for (const uint32_t m : members) {
      const BlockValue& s = g.shards[m];
      if (s.tile != head.tile || s.tensor_type.format.layout.memory_class != head.tensor_type.format.layout.memory_class)
        return std::unexpected(PlacementError::incompatible_alias());
    }
  }

  // Conflicts between groups.
  analysis.conflicts.resize(n);
  for (const auto& [a, b] : pairs) {
    const uint32_t ra = analysis.roots[a];
    const uint32_t rb = analysis.roots[b];
    // Two shards of one alias group have fixed relative addresses and cannot be put in different
    // banks, so such a pair fails the whole analysis.
    if (ra == rb) return std::unexpected(PlacementError::incompatible_alias());
    analysis.conflicts[ra].push_back(rb);
    analysis.conflicts[rb].push_back(ra);
  }
  // Each conflict is recorded from both ends, then every list is sorted and deduplicated.
  for (auto& set : analysis.conflicts) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
  }

  // Lifetimes of groups.
  const std::vector<Lifetime> lifetimes = collect_lifetimes(graph);
  analysis.lifetimes.resize(n);
  // A group lives from the earliest first step of its members to their latest last step.
  for (const auto& [root, members] : groups) {
    Lifetime l;
    for (const uint32_t m : members) {
      if (!lifetimes[m].touched) continue;
      l.touch(lifetimes[m].first);
      l.touch(lifetimes[m].last);
    }
    analysis.lifetimes[root] = l;
  }

  // Per tile.
  analysis.tiles.resize(g.tiles);
  const auto tile_entry = [&](uint16_t tile) -> TileAllocations& {
    if (tile >= analysis.tiles.size()) vyr_support::fatal(fmt::format("shard lies on missing tile {}", tile));
    return analysis.tiles[tile];
  };
  // Member lists are moved out of `groups` here, so `groups` must not be read after this loop;
  // each tile's map is again filled in ascending root order.
  for (auto& [root, members] : groups) {
    auto& tile_groups = tile_entry(g.shards[members.front()].tile).groups;
    tile_groups.emplace_hint(tile_groups.end(), root, std::move(members));
  }
  for (IteratedGroup& group : iterated) tile_entry(group.tile).iterated.push_back(std::move(group));
  return analysis;
}

}  // namespace vyr_codegen::place

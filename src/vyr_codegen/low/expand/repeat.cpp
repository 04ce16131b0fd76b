/*
 * Lowers a mid-level counted repeat into one block-level repeat operation without unrolling it,
 * after proving that each carried value can be updated in place. build_repeat first checks that
 * the operand, result, argument, yield and iterated-list counts agree, then runs
 * repeat_yield_can_alias for every carried slot, then expands the body once through build_region.
 * It then walks the shards of every body argument and uses corresponding_shard to find the
 * matching outer shard of each input, yield and result. Finally it rewrites shard definitions into
 * aliases and records the links in one binding per tile.
 */
#include "vyr_codegen/low/expand/repeat.hpp"

#include <algorithm>
#include <set>

#include "vyr_codegen/low/expand.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::expand {

namespace repeat {

namespace {

using mid::MidOperation;
using mid::MidValueId;

// Linear scan in which the first operation listing `value` among its results wins; nullptr means
// the value is not produced in this span, as for a body argument.
const MidOperation* first_producer(MidValueId value, std::span<const MidOperation> operations) {
  for (const MidOperation& op : operations) {
    if (std::ranges::find(op.results, value) != op.results.end()) return &op;
  }
  return nullptr;
}

// Counts as a read both the ordinary inputs and, for a nested repeat, every value in its iterated
// input lists, because that repeat consumes them across its iterations.
bool reads(const MidOperation& op, const std::set<MidValueId>& values) {
  for (MidValueId input : op.inputs) {
    if (values.contains(input)) return true;
  }
  if (const auto* repeat = op.kind.get_if<mid::MidOperationKind::Repeat>()) {
    for (const auto& sequence : repeat->repeat.iterated_inputs) {
      for (MidValueId value : sequence) {
        if (values.contains(value)) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool value_can_alias(const MidOperation& producer, MidValueId value, std::pair<uint64_t, uint64_t> pair,
                     MidValueId argument, std::span<const MidOperation> operations) {
  const auto [r, i] = pair;
  // An alias pair whose result or input index is out of range, or whose result is not `value`,
  // ends the chain with false rather than an error.
  if (r >= producer.results.size() || producer.results[r] != value || i >= producer.inputs.size()) return false;
  const MidValueId over = producer.inputs[i];
  // Walks backwards through in-place writes. With t = f(a) over input 0 and y = g(t) over input 0,
  // asking about y reaches t, and t's producer then reaches a. A non-argument value with no
  // producer in the span ends the chain with false.
  if (over == argument) return true;
  const MidOperation* next = first_producer(over, operations);
  if (next == nullptr) return false;
  return std::ranges::any_of(next->output_aliases, [&](const auto& alias) {
    return value_can_alias(*next, over, alias, argument, operations);
  });
}

bool repeat_yield_can_alias(MidValueId yield, MidValueId argument, std::span<const MidOperation> operations) {
  if (yield == argument) return true;
  // With no operations the yield could only be the argument itself, which is handled above.
  if (operations.empty()) return false;
  // First accept a pure in-place chain from the yield back to the argument, which needs no
  // liveness scan.
  if (const MidOperation* producer = first_producer(yield, operations)) {
    for (const auto& alias : producer->output_aliases) {
      if (value_can_alias(*producer, yield, alias, argument, operations)) return true;
    }
  }
  // Otherwise the yield must be written to its own storage only after the argument's storage is
  // dead. p is the index of the yield's first producer; a yield never produced here is rejected.
  const auto produced = std::ranges::find_if(
      operations, [&](const MidOperation& op) { return std::ranges::find(op.results, yield) != op.results.end(); });
  if (produced == operations.end()) return false;
  const size_t p = static_cast<size_t>(produced - operations.begin());
  // `over` gathers the argument plus every value written in place over it, transitively, in
  // program order.
  std::set<MidValueId> over{argument};
  for (size_t j = 0; j < operations.size(); ++j) {
    const MidOperation& op = operations[j];
    // Any read of that storage at or after the yield's producer rejects the yield. Example: t =
    // g(a), y = h(t, a) gives p = 1, and op 1 reads a, so false; with t = g(a), y = h(t), op 1
    // reads only t, so it passes.
    if (j >= p && reads(op, over)) return false;
    // Applied after the read check, so an operation's in-place results join `over` only for later
    // operations; reads before p stay allowed.
    for (const auto& [r, i] : op.output_aliases) {
      if (i < op.inputs.size() && r < op.results.size() && over.contains(op.inputs[i])) over.insert(op.results[r]);
    }
  }
  // Nothing read the argument's storage from p onward.
  return true;
}

}  // namespace repeat

// Picks the shard of `value` that stands in for the reference shard. Equal extents are required; a
// shard on the reference's tile wins, otherwise the first match on another tile is used; with no
// extent match, the value is reported as unknown. Errors from allocation_shards pass through.
ExpansionResult<BlockValueId> TileGraphBuilder::corresponding_shard(MidValueId value, BlockValueId reference) const {
  VYR_TRY_ASSIGN(candidates, allocation_shards(value));
  const graph::BlockValue& wanted = graph.shards.at(reference.index());
  std::optional<BlockValueId> elsewhere;
  for (BlockValueId candidate : candidates) {
    const graph::BlockValue& shard = graph.shards[candidate.index()];
    if (shard.extents != wanted.extents) continue;
    if (shard.tile == wanted.tile) return candidate;
    if (!elsewhere) elsewhere = candidate;
  }
  if (elsewhere) return *elsewhere;
  return std::unexpected(ExpansionError::unknown_value(value));
}

ExpansionResult<void> TileGraphBuilder::build_repeat(const MidOperation& operation, BlockRegion& region) {
  const auto* kind = operation.kind.get_if<MidOperationKind::Repeat>();
  if (kind == nullptr) vyr_support::fatal("repeat expansion was handed another operation");
  const mid::MidRepeat& repeat = kind->repeat;
  const uint64_t carried = repeat.carried_inputs;
  const uint64_t invariant = repeat.invariant_inputs;
  const uint64_t iterated = repeat.iterated_inputs.size();
  const mid::MidRegion& body = repeat.body;
  // Outer inputs are carried then invariant, results match the carried slots, body arguments are
  // carried, invariant, then iterated, and each iterated list holds one value per iteration.
  const bool consistent =
      operation.inputs.size() == carried + invariant && operation.results.size() == carried &&
      body.arguments.size() == carried + invariant + iterated && body.yields.size() == carried &&
      std::ranges::all_of(repeat.iterated_inputs, [&](const auto& list) { return list.size() == repeat.count; });
  if (!consistent) return std::unexpected(ExpansionError::invalid_repeat());

  // Runs after the structure check, so yields[c] and arguments[c] are in range, and before any
  // graph change. The error names the first failing carried index.
  for (uint64_t c = 0; c < carried; ++c) {
    if (!repeat::repeat_yield_can_alias(body.yields[c], body.arguments[c], body.operations)) {
      return std::unexpected(ExpansionError::repeat_requires_in_place(c));
    }
  }

  // The body is expanded once for all iterations; its region is moved into the block repeat at the
  // end.
  VYR_TRY_ASSIGN(body_region, build_region(body.operations, false));

  // One binding per tile, indexed by tile number, so a tile with no argument shards still gets an
  // empty binding.
  std::vector<graph::BlockRepeatBinding> bindings(graph.tiles);
  for (uint16_t t = 0; t < graph.tiles; ++t) bindings[t].tile = t;
  // Routes an argument shard to its tile's binding; a tile number at or past graph.tiles is a
  // fatal internal error, not an ExpansionError.
  const auto binding_of = [&](BlockValueId shard) -> graph::BlockRepeatBinding& {
    const uint16_t tile = graph.shards.at(shard.index()).tile;
    if (tile >= bindings.size()) vyr_support::fatal(fmt::format("shard {} lies on tile {}, outside the graph",
                                                                shard.index(), tile));
    return bindings[tile];
  };
  using graph::ShardDefinition;

  for (uint64_t c = 0; c < carried; ++c) {
    VYR_TRY_ASSIGN(arguments, allocation_shards(body.arguments[c]));
    for (BlockValueId s : arguments) {
      VYR_TRY_ASSIGN(input, corresponding_shard(operation.inputs[c], s));
      VYR_TRY_ASSIGN(yielded, corresponding_shard(body.yields[c], s));
      VYR_TRY_ASSIGN(result, corresponding_shard(operation.results[c], s));
      // The argument shard and the result both share the outer input's storage, and a distinct
      // yield shard gets write access over the argument, so every iteration updates the input's
      // storage.
      graph.shards[s.index()].definition = {ShardDefinition::Alias{input}};
      // When the body yields the argument itself, the yield already aliases the input through the
      // argument, so no WritableAlias is written.
      if (yielded != s) graph.shards[yielded.index()].definition = {ShardDefinition::WritableAlias{s}};
      graph.shards[result.index()].definition = {ShardDefinition::Alias{input}};
      binding_of(s).carried.push_back({input, s, yielded, result});
    }
  }
  // Invariant arguments only record which outer shard they read; their definitions stay unchanged.
  for (uint64_t j = carried; j < carried + invariant; ++j) {
    VYR_TRY_ASSIGN(arguments, allocation_shards(body.arguments[j]));
    for (BlockValueId s : arguments) {
      VYR_TRY_ASSIGN(input, corresponding_shard(operation.inputs[j], s));
      binding_of(s).invariant.push_back({input, s});
    }
  }
  for (uint64_t k = 0; k < iterated; ++k) {
    VYR_TRY_ASSIGN(arguments, allocation_shards(body.arguments[carried + invariant + k]));
    for (BlockValueId s : arguments) {
      // One outer shard per iteration, in iteration order, each matched to this argument shard's
      // extents and tile.
      graph::RepeatIterated entry{{}, s};
      for (MidValueId v : repeat.iterated_inputs[k]) {
        VYR_TRY_ASSIGN(outer, corresponding_shard(v, s));
        entry.iterations.push_back(outer);
      }
      binding_of(s).iterated.push_back(std::move(entry));
    }
  }

  // The provenance ties the block repeat to the mid operation, and count is kept so the iterations
  // run at block level.
  graph::BlockRepeat block{std::move(bindings), std::move(body_region), operation_provenance(operation),
                           repeat.count};
  region.operations.push_back({graph::BlockOperation::Repeat{std::move(block)}});
  return {};
}

}  // namespace vyr_codegen::low::expand

/*
 * Turns contiguous copies into aliases of their source so the copy steps can be dropped.
 * eliminate_copies first walks the region to record, per storage, the largest alignment any copy
 * or kernel demands and which storages one kernel operand group uses together. It then visits
 * copies in numbered step order, checks each against those records and the precomputed uses, and
 * on acceptance rewrites the destination's definition and moves its conflicts onto the source's
 * current root. Accepted copies are removed by drop_copies at the end; a storage error stops the
 * pass before any copy is dropped, though definitions rewritten earlier in the visit remain.
 */
#include "vyr_codegen/low/passes/movement.hpp"

#include <algorithm>
#include <set>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::passes::movement {

namespace {

using graph::BlockOperation;
using graph::BlockValue;
using graph::BlockValueId;
using graph::ShardDefinition;
using kernel::binding::MemoryOperand;

// Alignment a kernel needs of every operand storage it touches.
uint32_t kernel_alignment(const graph::KernelRun& run, std::span<const BlockValue> shards) {
  // Gemm needs 32; a narrowing cast whose first output is a shifted alias needs 32768; every other
  // kernel needs 8.
  const mid::MidOperationKind& kind = run.metadata->kind;
  if (kind.is<mid::MidOperationKind::Gemm>()) return 32;
  if (const auto* cast = kind.get_if<mid::MidOperationKind::Cast>()) {
    // A donated cast writes 32 KiB below its source: its blocks must line up.
    const bool narrowing = cast->from.kind == tensor::layout::Precision::Kind::F16 &&
                           cast->to.kind == tensor::layout::Precision::Kind::F8F143;
    if (narrowing && !run.outputs.empty() &&
        std::holds_alternative<ShardDefinition::ShiftedAlias>(
            shards[run.outputs.front().shard.index()].definition.value)) {
      return 32768;
    }
  }
  return 8;
}

const graph::ShardView& operand_view(const graph::KernelRun& run, MemoryOperand operand) {
  const auto& views = operand.kind == MemoryOperand::Kind::Input ? run.inputs : run.outputs;
  // A group naming a view the run lacks aborts the process instead of returning an error.
  if (operand.index >= views.size()) vyr_support::fatal("kernel operand group names a missing view");
  return views[operand.index];
}

struct Eliminator {
  TileGraph& graph;
  const uses::StorageUses& uses;
  // Largest alignment seen per storage, indexed by shard index and starting at 1.
  std::vector<uint32_t> granule;
  // Storages that must stay distinct from each other, kept symmetric.
  std::vector<std::set<uint64_t>> conflicts;
  // Raw ids of copies turned into aliases.
  std::set<uint32_t> removed;

  uint64_t storage(BlockValueId shard) const { return uses.root_of(shard); }

  void raise(uint64_t storage, uint32_t alignment) { granule[storage] = std::max(granule[storage], alignment); }

  void collect(const BlockOperation& step) {
    if (const auto* c = std::get_if<BlockOperation::Copy>(&step.value)) {
      const copy::CopyRun& run = graph.copies.at(c->copy.index());
      raise(storage(run.operation.source), run.source_alignment);
      raise(storage(run.operation.destination), run.destination_alignment);
    } else if (const auto* k = std::get_if<BlockOperation::Kernel>(&step.value)) {
      const graph::KernelRun& run = graph.kernels.at(k->kernel.index());
      // Every pair within one operand group marks its two storages as conflicting in both
      // directions, so no later alias merges them into one storage.
      for (const auto& group : run.metadata->requirements.operand_groups) {
        for (size_t i = 0; i < group.size(); ++i) {
          for (size_t j = i + 1; j < group.size(); ++j) {
            const uint64_t a = storage(operand_view(run, group[i]).shard);
            const uint64_t b = storage(operand_view(run, group[j]).shard);
            conflicts[a].insert(b);
            conflicts[b].insert(a);
          }
        }
      }
      const uint32_t alignment = kernel_alignment(run, graph.shards);
      for (const graph::ShardView& view : run.inputs) raise(storage(view.shard), alignment);
      for (const graph::ShardView& view : run.outputs) raise(storage(view.shard), alignment);
    }
  }

  // Whether the copy at step `step` may become an alias; an error when a
  // shard's size overflows.
  ExpansionResult<bool> eligible(const copy::CopyRun& run, uint64_t step, BlockValueId current_root) {
    const auto& op = run.operation;
    const BlockValue& source = graph.shards.at(op.source.index());
    const BlockValue& destination = graph.shards.at(op.destination.index());
    const auto source_bytes = storage::shard_storage_bytes(source);
    if (!source_bytes) return std::unexpected(expand::ExpansionError::storage(source_bytes.error()));
    // Only a plain contiguous copy that writes from the start of the destination can be replaced.
    if (op.pattern.kind != copy::CopyPattern::Kind::Contiguous || op.destination_offset != 0) return false;
    const auto destination_bytes = storage::shard_storage_bytes(destination);
    if (!destination_bytes) return std::unexpected(expand::ExpansionError::storage(destination_bytes.error()));
    // The copy must fill the whole destination.
    if (op.bytes != *destination_bytes) return false;
    const uint64_t source_end = uint64_t{op.source_offset} + op.bytes;
    // The read must end within the source and within 32 bits.
    if (source_end > UINT32_MAX || source_end > *source_bytes) return false;
    if (source.tile != destination.tile) return false;
    const uint64_t d = op.destination.index();
    const uint64_t source_root = storage(op.source);
    // The destination must still be its own root, and the source must not already resolve to it.
    if (uses.roots[d] != d || source_root == d) return false;
    if (source.tensor_type.format.layout.memory_class != destination.tensor_type.format.layout.memory_class) {
      return false;
    }
    const uses::StorageUse& s = uses.uses[source_root];
    const uses::StorageUse& t = uses.uses[d];
    if (t.writes != 1) return false;
    // The source's last write must come before this step; a later write would change bytes the
    // alias now reads.
    if (s.last_write && *s.last_write >= step) return false;
    // A source live across a repeat is allowed only if it is never written.
    if (s.repeat_live && !s.never_written) return false;
    if (t.repeat_live) return false;
    // current_root is where the source resolves after earlier absorptions, which may differ from
    // the analysis root.
    if (conflicts[d].contains(current_root.index())) return false;
    // Offsets that turn negative as an int32 are refused, because absorb stores the offset in
    // ShiftedAlias as an int32.
    if (static_cast<int32_t>(op.source_offset) < 0) return false;
    const int64_t at = storage::storage_location(graph.shards, op.source).second + op.source_offset;
    const int64_t g = granule[d];
    // at is the byte position in the root where the copy reads; the double modulo keeps the
    // remainder nonnegative: at -8 with g 32 gives 24, rejected, while at -32768 gives 0,
    // accepted.
    return ((at % g) + g) % g == 0;
  }

  void absorb(const copy::CopyRun& run, BlockValueId current_root) {
    const auto& op = run.operation;
    const uint64_t d = op.destination.index();
    ShardDefinition& definition = graph.shards[d].definition;
    // A zero offset becomes a plain alias, any other a shifted one.
    if (op.source_offset == 0) {
      definition = {ShardDefinition::Alias{op.source}};
    } else {
      definition = {ShardDefinition::ShiftedAlias{op.source, static_cast<int32_t>(op.source_offset)}};
    }
    const uint64_t r = current_root.index();
    // The destination's conflicts move to current_root: each partner drops d and gains r, so later
    // checks against r still see them.
    const std::set<uint64_t> moved = std::exchange(conflicts[d], {});
    for (uint64_t e : moved) {
      conflicts[e].erase(d);
      conflicts[e].insert(r);
      conflicts[r].insert(e);
    }
  }
};

}  // namespace

ExpansionResult<void> eliminate_copies(TileGraph& graph, const uses::StorageUses& uses) {
  // Granules start at 1 and conflict sets empty, both indexed by shard index.
  Eliminator e{graph, uses, std::vector<uint32_t>(graph.shards.size(), 1),
               std::vector<std::set<uint64_t>>(graph.shards.size()), {}};
  // Collection covers the whole region before any copy is judged, so each check sees copies and
  // kernels that come after it.
  graph.region.walk([&](const BlockOperation& step) { e.collect(step); });

  std::optional<expand::ExpansionError> failure;
  uses::for_each_numbered(graph.region, [&](const BlockOperation& step, uint64_t number) {
    const auto* c = std::get_if<BlockOperation::Copy>(&step.value);
    // After the first failure every remaining copy is skipped.
    if (c == nullptr || failure) return;
    const copy::CopyRun& run = graph.copies.at(c->copy.index());
    // The location is recomputed for each copy so it follows aliases set by earlier absorptions.
    const BlockValueId current_root = storage::storage_location(graph.shards, run.operation.source).first;
    const auto ok = e.eligible(run, number, current_root);
    if (!ok) {
      failure = ok.error();
    } else if (*ok) {
      e.absorb(run, current_root);
      // Removal is keyed by the copy's raw id value.
      e.removed.insert(c->copy.value);
    }
  });
  if (failure) return std::unexpected(*failure);
  drop_copies(graph.region, e.removed);
  return {};
}

void drop_copies(graph::BlockRegion& region, const std::set<uint32_t>& removed) {
  // Steps that are not copies are always kept.
  region.retain([&](const BlockOperation& step) {
    const auto* c = std::get_if<BlockOperation::Copy>(&step.value);
    return c == nullptr || !removed.contains(c->copy.value);
  });
}

}  // namespace vyr_codegen::low::passes::movement

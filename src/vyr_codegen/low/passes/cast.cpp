/*
 * Rewrites narrowing F16-to-F8F143 casts so the destination reuses the source's storage, placed
 * 32768 bytes below it. donate analyzes storage uses once, collects cast kernel steps with their
 * step numbers, and filters them by ownership, liveness, write counts, matching extents and
 * layout, and a size threshold. Each accepted cast turns its destination into a ShiftedAlias and
 * is split into chunk runs along one axis; the first chunk takes the original kernel id and the
 * rest are appended. A final recursive rewrite, which also enters repeat bodies, replaces each
 * step that named an accepted kernel with one step per chunk.
 */
#include "vyr_codegen/low/passes/cast.hpp"

#include <map>

#include "vyr_codegen/kernel/cast.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/low/uses.hpp"

namespace vyr_codegen::low::passes::cast {

namespace {

using expand::ExpansionError;
using expand::ExpansionResult;
using graph::BlockOperation;
using graph::KernelRunId;
using graph::ShardView;
using tensor::layout::Precision;

// The shift of a donated destination below its source.
constexpr int32_t kDonationShift = -32768;

// Any kind other than Cast makes get_if return null, so only a Cast from F16 to F8F143 yields
// true.
bool narrowing_cast(const graph::KernelRun& run) {
  const auto* cast = run.metadata->kind.get_if<mid::MidOperationKind::Cast>();
  return cast != nullptr && cast->from.kind == Precision::Kind::F16 && cast->to.kind == Precision::Kind::F8F143;
}

// The view with its extent on `axis` cut to elements [c0, c1).
ShardView chunk_of(const ShardView& view, size_t axis, uint32_t c0, uint32_t c1) {
  ShardView out = view;
  // at throws when axis is outside the view's extents.
  tensor::layout::ShardExtent& e = out.extents.at(axis);
  const uint32_t start = e.start + c0;
  const uint32_t end = e.start + c1;
  // logical_end is clamped into [start, end], so a chunk past the logical end becomes empty, not
  // inverted: start 0, logical_end 100, chunk [128, 256) gives start 128, logical_end max(128,
  // min(256, 100)) = 128, physical_end 256.
  e.logical_end = std::max(start, std::min(end, e.logical_end));
  e.start = start;
  e.physical_end = end;
  return out;
}

}  // namespace

ExpansionResult<void> donate(graph::TileGraph& graph) {
  // shard_count is copied out of the analysis so accepted donations can raise it and keep later
  // candidates off the same storages.
  const uses::StorageUses uses = uses::StorageUses::analyze(graph);
  std::vector<uint64_t> shard_count;
  shard_count.reserve(uses.uses.size());
  for (const uses::StorageUse& use : uses.uses) shard_count.push_back(use.shard_count);

  std::vector<std::pair<KernelRunId, uint64_t>> candidates;
  // Candidates are gathered in step order together with their step numbers, which are compared
  // against last_access below.
  uses::for_each_numbered(graph.region, [&](const BlockOperation& step, uint64_t number) {
    const auto* kernel = std::get_if<BlockOperation::Kernel>(&step.value);
    if (kernel != nullptr && narrowing_cast(graph.kernels.at(kernel->kernel.index()))) {
      candidates.emplace_back(kernel->kernel, number);
    }
  });

  graph::MetadataCache cache;
  std::map<KernelRunId, std::vector<KernelRunId>> replacements;
  for (const auto& [id, step] : candidates) {
    // The run is copied because its slot in graph.kernels is overwritten and the vector may grow
    // below.
    const graph::KernelRun run = graph.kernels[id.index()];
    if (run.inputs.size() != 1 || run.outputs.size() != 1) continue;
    const ShardView& in = run.inputs[0];
    const ShardView& out = run.outputs[0];
    const uint64_t s = uses.root_of(in.shard);
    const uint64_t d = uses.root_of(out.shard);
    // Source and destination must be distinct storages, each counted with exactly one shard.
    if (s == d || shard_count[s] != 1 || shard_count[d] != 1) continue;
    const uses::StorageUse& source = uses.uses[s];
    const uses::StorageUse& destination = uses.uses[d];
    // A source whose first access is step 0, that stays live to the end, or that is live across a
    // repeat is skipped.
    if (source.first_access == 0 || source.last_access == uses::kToTheEnd || source.repeat_live) continue;
    if (destination.repeat_live) continue;
    // The source must have been written and this cast must be its last access, so no later step
    // reads the overlapped bytes.
    if (source.writes == 0 || source.last_access != step) continue;
    // Exactly one write to the destination, which is this cast.
    if (destination.writes != 1) continue;
    const graph::BlockValue& S = graph.shards.at(in.shard.index());
    const graph::BlockValue& D = graph.shards.at(out.shard.index());
    // Both views must cover their whole shards with identical extents; partial views are skipped.
    if (in.extents != S.extents || out.extents != D.extents || in.extents != out.extents) continue;
    const auto& s_layout = S.tensor_type.format.layout;
    const auto& d_layout = D.tensor_type.format.layout;
    if (!(s_layout.order == d_layout.order) || s_layout.memory_class != d_layout.memory_class) continue;
    const auto bytes = storage::shard_storage_bytes(D);
    if (!bytes) return std::unexpected(ExpansionError::storage(bytes.error()));
    // Destinations of 32768 bytes or fewer are left alone: 32768 one-byte results stay, 32776
    // qualify.
    if (*bytes <= 32768) continue;
    std::vector<uint32_t> widths;
    // Chunk widths come from the physical extent on each axis.
    for (const auto& e : in.extents) widths.push_back(e.physical_end - e.start);
    const auto chunks = kernel::cast::CastChunks::make(d_layout.order, widths);
    // An order the chunker rejects, such as a block-major one, leaves the cast unchanged.
    if (!chunks) continue;

    // The alias is set before the chunks are bound, so each chunk run is bound against the shifted
    // destination.
    graph.shards[out.shard.index()].definition = {graph::ShardDefinition::ShiftedAlias{in.shard, kDonationShift}};
    // Raising both counts above one stops any later candidate from using either storage.
    ++shard_count[s];
    ++shard_count[d];
    std::vector<graph::KernelRun> pieces;
    for (const auto& [c0, c1] : chunks->ranges) {
      // Each chunk is rebound with the original provenance and kind, so its call and requirements
      // are recomputed for the narrower views; the cache shares metadata across binds.
      auto bound = graph::KernelRun::bind(run.metadata->provenance, run.metadata->kind,
                                          {chunk_of(in, chunks->axis, c0, c1)},
                                          {chunk_of(out, chunks->axis, c0, c1)}, graph.shards, cache);
      if (!bound) return std::unexpected(ExpansionError::kernel(bound.error()));
      pieces.push_back(std::move(*bound));
    }
    // A chunker that yields no ranges is reported as an invalid operator plan.
    if (pieces.empty()) return std::unexpected(ExpansionError::invalid_operator_plan());
    std::vector<KernelRunId> ids{id};
    // The first chunk keeps the original id so existing steps still point at a valid run; the
    // others get fresh ids from next_id, which fails on id overflow.
    graph.kernels[id.index()] = std::move(pieces.front());
    for (size_t k = 1; k < pieces.size(); ++k) {
      VYR_TRY_ASSIGN(next, expand::next_id(graph.kernels.size()));
      graph.kernels.push_back(std::move(pieces[k]));
      ids.emplace_back(next);
    }
    replacements.emplace(id, std::move(ids));
  }
  if (replacements.empty()) return {};

  // The lambda takes itself so it can recurse into repeat bodies.
  const auto rewrite = [&](auto& self, graph::BlockRegion& region) -> void {
    std::vector<BlockOperation> steps;
    steps.reserve(region.operations.size());
    for (BlockOperation& step : region.operations) {
      if (auto* repeat = std::get_if<BlockOperation::Repeat>(&step.value)) self(self, repeat->repeat.body);
      const auto* kernel = std::get_if<BlockOperation::Kernel>(&step.value);
      const auto it = kernel != nullptr ? replacements.find(kernel->kernel) : replacements.end();
      if (it == replacements.end()) {
        steps.push_back(std::move(step));
        continue;
      }
      // Each piece's step is made in its place: a step built aside and moved
      // in is a variant whose move the compiler cannot tie to the one
      // alternative it holds.
      for (KernelRunId piece : it->second) steps.emplace_back(graph::KernelStep{kernel->tile, piece});
    }
    region.operations = std::move(steps);
  };
  rewrite(rewrite, graph.region);
  return {};
}

}  // namespace vyr_codegen::low::passes::cast

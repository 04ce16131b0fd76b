/*
 * Merges runs of local copies that continue one another into single contiguous copies while
 * rebuilding the copy list. `merge_copies` walks a region's steps, appends each kept copy to
 * `fresh` and renumbers its step. For each tile it keeps the index of the last copy that a
 * following copy on that tile may extend. A following copy that `continues` it is folded in and
 * rebound through `bind`, and its step is dropped.
 */
#include "vyr_codegen/low/passes/movement/merge_copies.hpp"

#include <map>

#include "vyr_support/log.hpp"

namespace vyr_codegen::low::passes::movement {

namespace {

using graph::BlockOperation;
using Kind = copy::CopyPattern::Kind;

constexpr std::string_view target = "vyr_codegen::low::passes::movement";

// Whether `next` continues `pending` on both sides.
bool continues(const copy::CopyOperation<graph::BlockValueId>& pending,
               const copy::CopyOperation<graph::BlockValueId>& next, std::span<const uint32_t> roots) {
  if (pending.pattern.kind != Kind::Contiguous || next.pattern.kind != Kind::Contiguous) return false;
  if (pending.source != next.source || pending.destination != next.destination) return false;
  if (roots[pending.source.index()] == roots[pending.destination.index()]) return false;
  const uint64_t source_end = uint64_t{pending.source_offset} + pending.bytes;
  const uint64_t destination_end = uint64_t{pending.destination_offset} + pending.bytes;
  if (source_end > UINT32_MAX || destination_end > UINT32_MAX) return false;
  if (source_end != next.source_offset || destination_end != next.destination_offset) return false;
  return uint64_t{pending.bytes} + next.bytes <= UINT32_MAX;
}

}  // namespace

vyr_codegen::storage::StorageResult<uint64_t> merge_copies(graph::BlockRegion& region,
                                                           std::span<const copy::CopyRun> old,
                                                           std::vector<copy::CopyRun>& fresh,
                                                           std::span<const uint32_t> roots,
                                                           std::span<const graph::BlockValue> shards,
                                                           const CopyBinder& bind) {
  const vyr_support::log::Span span(vyr_support::log::Level::Info, target, "merge_copies");
  std::vector<BlockOperation> steps = std::move(region.operations);
  region.operations.clear();
  // Maps a tile to the index in `fresh` of the copy that a later copy on that tile may extend.
  std::map<uint16_t, size_t> pending;
  uint64_t merged = 0;
  for (BlockOperation& step : steps) {
    if (auto* repeat = std::get_if<BlockOperation::Repeat>(&step.value)) {
      // Copies never merge across a repeat step; the body is merged on its own and appends to the
      // same `fresh`.
      pending.clear();
      auto inner = merge_copies(repeat->repeat.body, old, fresh, roots, shards, bind);
      if (!inner) return inner;
      merged += *inner;
    } else if (const auto* kernel = std::get_if<BlockOperation::Kernel>(&step.value)) {
      // A kernel ends merging only on its own tile; copies on other tiles may still merge across
      // it.
      pending.erase(kernel->tile);
    } else if (auto* c = std::get_if<BlockOperation::Copy>(&step.value)) {
      const copy::CopyRun& run = old[c->copy.index()];
      if (auto it = pending.find(c->tile); it != pending.end()) {
        const auto& p = fresh[it->second].operation;
        if (continues(p, run.operation, roots)) {
          const copy::CopyOperation<graph::BlockValueId> folded{copy::CopyPattern::contiguous(), p.source,
                                                                p.source_offset, p.destination,
                                                                p.destination_offset, p.bytes + run.operation.bytes};
          // `bind` rebuilds the merged run from the pending run and the folded operation, and the
          // second copy's step is dropped.
          auto bound = bind(fresh[it->second], folded, shards);
          if (!bound) return std::unexpected(bound.error());
          fresh[it->second] = std::move(*bound);
          ++merged;
          continue;
        }
      }
      const size_t n = fresh.size();
      fresh.push_back(run);
      pending[c->tile] = n;
      // The step now points at its copy's new index in `fresh`.
      c->copy = graph::LocalCopyId(static_cast<uint32_t>(n));
    } else {
      // Any other step ends merging on every tile.
      pending.clear();
    }
    region.operations.push_back(std::move(step));
  }
  return merged;
}

}  // namespace vyr_codegen::low::passes::movement

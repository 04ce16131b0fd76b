/*
 * Removes padding clears, which are zero fills flagged padding_only, when the padding contract of
 * every kernel reading their storage lists regions that hold each of the clear's rows. A first
 * walk records clears per storage root and, for each written storage, where its contents come
 * from. That origin is the storage itself when a kernel, or a copy or exchange that does not carry
 * its source, writes it. It is the source storage when a whole, layout-preserving copy or exchange
 * fills it. Clears of storages that list themselves as an origin are dropped. Constants are then
 * propagated from never-written parameters through the origins, and a second walk checks each
 * reader's contract against every clear's rows. Surviving candidates are removed from the region,
 * and the graph is flagged as assuming zero padding when a removal relied on the conditional
 * contract.
 */
#include "vyr_codegen/low/passes/padding.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_codegen/low/uses.hpp"
#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::low::passes::padding {

namespace {

using expand::ExpansionError;
using expand::ExpansionResult;
using graph::BlockOperation;
using graph::BlockValue;
using graph::ShardView;
using kernel::binding::PaddingRequirement;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;

// Log target for the span and the summary line of eliminate_with.
constexpr std::string_view target = "vyr_codegen::low::passes::padding";

// Null when the run's kind is not FillZero.
const mid::MidOperationKind::FillZero* fill_zero(const graph::KernelRun& run) {
  return run.metadata->kind.get_if<mid::MidOperationKind::FillZero>();
}

// Zero fills without padding_only are neither clears nor origins in prepare.
bool is_clear(const graph::KernelRun& run) {
  const auto* fill = fill_zero(run);
  return fill != nullptr && fill->padding_only;
}

// Byte ranges [start, end) sorted by start, with the largest end reached by
// any range starting at or before each one.
struct Runs {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::vector<int64_t> reach;

  // Sorting by (start, end) lets reach be a running maximum of ends: for ranges (0,10), (5,30),
  // (40,50) reach is 10, 30, 50.
  void finish() {
    std::ranges::sort(ranges);
    int64_t far = INT64_MIN;
    for (const auto& [start, end] : ranges) reach.push_back(far = std::max(far, end));
  }
  // Whether one range holds all of [start, end).
  bool contain(int64_t start, int64_t end) const {
    // upper_bound on (start, INT64_MAX) finds the first range starting after `start`, so all
    // ranges before it start at or before it, and the reach of the last of them is the furthest
    // any of them ends. With the ranges above, contain(20, 28) checks 30 and holds, while
    // contain(32, 45) checks 30 and fails. Abutting ranges are not joined.
    const auto it = std::ranges::upper_bound(ranges, std::pair{start, INT64_MAX});
    // No range starts at or before `start`; this also covers an empty list.
    if (it == ranges.begin()) return false;
    return reach[static_cast<size_t>(it - ranges.begin()) - 1] >= end;
  }
};

struct Pass {
  graph::TileGraph& graph;
  // Storage analysis taken when the pass begins; storage() maps a shard to its root through it.
  const uses::StorageUses uses;
  // Set by eliminate_with; when any shard is not F16 the conditional contract never counts.
  bool all_f16 = true;
  // Clear kernels per storage root, only for roots without an uncontracted read.
  std::map<uint64_t, std::vector<uint32_t>> clears{};  // by storage
  // Indexed by kernel: candidate marks clears still removable, needs_zero marks clears whose
  // removal relies on the conditional contract.
  std::vector<bool> candidate{}, needs_zero{};
  // Per storage root, the roots its contents come from; a root that lists itself is written in
  // place somewhere.
  std::map<uint64_t, std::set<uint64_t>> origins{};
  // Roots holding only parameter data: never-written parameter storages and those filled only from
  // constants.
  std::set<uint64_t> constants{};

  uint64_t storage(graph::BlockValueId shard) const { return uses.root_of(shard); }

  // Carrying needs both shards to be their own roots, the destination not live across repeats, and
  // equal extents, precision and layout order.
  bool layout_preserving(graph::BlockValueId s, graph::BlockValueId d) const {
    if (storage(s) != s.index() || storage(d) != d.index() || uses.uses[d.index()].repeat_live) return false;
    const BlockValue& a = graph.shards[s.index()];
    const BlockValue& b = graph.shards[d.index()];
    return a.extents == b.extents && a.tensor_type.format.precision == b.tensor_type.format.precision &&
           a.tensor_type.format.layout.order == b.tensor_type.format.layout.order;
  }

  bool whole(const ShardView& view) const { return view.extents == graph.shards.at(view.shard.index()).extents; }

  // Runs once per step in region order, filling clears, candidate and origins; it fails only when
  // a destination's storage size cannot be computed.
  ExpansionResult<void> prepare(const BlockOperation& step) {
    if (const auto* k = std::get_if<BlockOperation::Kernel>(&step.value)) {
      const graph::KernelRun& run = graph.kernels.at(k->kernel.index());
      if (is_clear(run)) {
        if (run.outputs.empty()) vyr_support::fatal("padding clear without an output");
        // The clear is attributed to the storage of its first output.
        const uint64_t r = storage(run.outputs.front().shard);
        // A storage with an uncontracted read keeps its clears; they are neither listed nor
        // candidates.
        if (!uses.uses[r].uncontracted_read) {
          clears[r].push_back(k->kernel.value);
          candidate[k->kernel.index()] = true;
        }
      } else if (fill_zero(run) == nullptr) {
        // Any other kernel output makes its storage its own origin, which later keeps that
        // storage's clears.
        for (const ShardView& out : run.outputs) origins[storage(out.shard)].insert(storage(out.shard));
      }
    } else if (const auto* c = std::get_if<BlockOperation::Copy>(&step.value)) {
      const auto& op = graph.copies.at(c->copy.index()).operation;
      const uint64_t d = storage(op.destination);
      // A copy carries its source only when it fills the whole destination contiguously from
      // offset 0 on both sides, e.g. 512 bytes into a 512-byte destination.
      bool carried = layout_preserving(op.source, op.destination) && op.source_offset == 0 &&
                     op.destination_offset == 0 && op.pattern.kind == copy::CopyPattern::Kind::Contiguous;
      if (carried) {
        const auto bytes = storage::shard_storage_bytes(graph.shards[op.destination.index()]);
        if (!bytes) return std::unexpected(ExpansionError::storage(bytes.error()));
        // Any other byte count makes the destination its own origin.
        carried = op.bytes == *bytes;
      }
      origins[d].insert(carried ? storage(op.source) : d);
    } else if (const auto* e = std::get_if<BlockOperation::Exchange>(&step.value)) {
      for (const graph::LogicalExchange& transfer : graph.exchanges.at(e->phase.index()).exchanges) {
        for (const ShardView& destination : transfer.destinations) {
          const uint64_t d = storage(destination.shard);
          // An exchange carries only between whole views of layout-preserving shards.
          const bool carried = layout_preserving(transfer.source.shard, destination.shard) &&
                               whole(transfer.source) && whole(destination);
          origins[d].insert(carried ? storage(transfer.source.shard) : d);
        }
      }
    }
    return {};
  }

  void find_constants() {
    for (const mid::MidInput& input : graph.inputs) {
      // Must run after prepare has filled origins; only parameter inputs that have views are
      // seeds.
      if (input.kind != vyr_codegen::graph::InputKind::Parameter || input.value.index() >= graph.views.size()) continue;
      for (const ShardView& view : graph.views[input.value.index()]) {
        const uint64_t r = storage(view.shard);
        // A seed must be its own root, never written and absent from origins.
        if (r == view.shard.index() && uses.uses[r].never_written && !origins.contains(r)) constants.insert(r);
      }
    }
    // Repeats until nothing is added: a root joins once all its origins are constant, and a root
    // listing itself never does. A chain A to B to C may need two rounds when C is visited before
    // B.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [d, from] : origins) {
        if (constants.contains(d)) continue;
        if (std::ranges::all_of(from, [&](uint64_t s) { return constants.contains(s); })) {
          constants.insert(d);
          grew = true;
        }
      }
    }
  }

  // Whether the conditional contract of `run` counts: its second operand is
  // constant storage whose padding `right` lies in.
  bool conditional_holds(const graph::KernelRun& run, const std::vector<ShardExtent>& right) const {
    // Checked in order: all shards F16, the second input at offset 0 of a constant root with that
    // root's extents and layout order, then `right` starting past the logical end on some shared
    // axis.
    if (!all_f16) return false;
    if (run.inputs.size() < 2) vyr_support::fatal("conditional padding contract on a kernel with one input");
    const BlockValue& shard = graph.shards.at(run.inputs[1].shard.index());
    const auto [root, offset] = storage::storage_location(graph.shards, shard.id);
    if (!constants.contains(root.index()) || offset != 0) return false;
    const BlockValue& owner = graph.shards.at(root.index());
    if (shard.extents != owner.extents ||
        !(shard.tensor_type.format.layout.order == owner.tensor_type.format.layout.order)) {
      return false;
    }
    const size_t axes = std::min(right.size(), shard.extents.size());
    for (size_t d = 0; d < axes; ++d) {
      // e.g. an axis with logical_end 60 and a right start of 64; one such axis suffices.
      if (right[d].start >= shard.extents[d].logical_end) return true;
    }
    return false;
  }

  // Byte ranges of every region of `input`, traversed over the shard's own storage and moved by
  // the shard's offset in its root, so they compare with clear rows measured from that root.
  ExpansionResult<Runs> byte_runs(const ShardView& input, const std::vector<std::vector<ShardExtent>>& regions) const {
    Runs runs;
    const BlockValue& shard = graph.shards.at(input.shard.index());
    const int64_t shift = storage::storage_location(graph.shards, shard.id).second;
    const vyr_codegen::storage::TensorStorage own{shard.tensor_type.format, shard.extents};
    for (const auto& region : regions) {
      // An invalid region ends the pass with a storage error rather than being skipped.
      if (auto valid = vyr_codegen::storage::validate_view(own, region); !valid) {
        return std::unexpected(ExpansionError::storage(valid.error()));
      }
      auto traversal = vyr_codegen::storage::traversal::byte_traversal(own, region, true);
      if (!traversal) return std::unexpected(ExpansionError::storage(traversal.error()));
      auto spans = traversal->spans();
      while (auto span = spans.next()) {
        runs.ranges.emplace_back(shift + span->offset, shift + int64_t{span->offset} + span->bytes);
      }
    }
    runs.finish();
    return runs;
  }

  // Runs for each kernel; the contract is requested only when some input's storage has clears.
  ExpansionResult<void> check_reader(const graph::KernelRun& run, const Contract& contract) {
    const auto has_clears = [&](const ShardView& v) { return clears.contains(storage(v.shard)); };
    if (std::ranges::none_of(run.inputs, has_clears)) return {};
    auto padding = contract(run);
    if (!padding) return std::unexpected(ExpansionError::kernel(padding.error()));
    for (size_t i = 0; i < run.inputs.size(); ++i) {
      if (!has_clears(run.inputs[i])) continue;
      std::vector<std::vector<ShardExtent>> listed;
      bool zero = false;
      // Only the first input's requirement is read; for other inputs `listed` stays empty, so
      // clears of their storage that have rows stop being candidates.
      if (i == 0) {
        if (const auto* regions = std::get_if<PaddingRequirement::Regions>(&padding->value)) {
          listed = regions->regions;
        } else if (const auto* pair = std::get_if<PaddingRequirement::Operands>(&padding->value)) {
          // The operands form counts only when conditional_holds; the left region is then listed,
          // and removing the clear needs zero padding to be assumed.
          if (conditional_holds(run, pair->right)) {
            listed = {pair->left};
            zero = true;
          }
        }
      }
      VYR_TRY_ASSIGN(runs, byte_runs(run.inputs[i], listed));
      for (uint32_t c : clears[storage(run.inputs[i].shard)]) {
        const graph::KernelRun& clear = graph.kernels.at(c);
        const auto* fill = fill_zero(clear);
        if (fill == nullptr) vyr_support::fatal("padding clear list holds a kernel that is not a zero fill");
        const auto& range = fill->range;
        // Row k covers [base + k*stride, base + k*stride + bytes); with the output at offset 0,
        // range offset 16, stride 64 and 8 bytes, rows start at 16, 80, 144.
        const int64_t base = storage::storage_location(graph.shards, clear.outputs.at(0).shard).second + range.offset;
        bool covered = true;
        // A clear with zero rows stays covered even with nothing listed.
        if (range.rows != 0) {
          covered = !listed.empty();
          for (uint32_t k = 0; covered && k < range.rows; ++k) {
            const int64_t start = base + int64_t{k} * range.stride;
            covered = runs.contain(start, start + range.bytes);
          }
        }
        // A reader can only clear candidate, never restore it, and needs_zero is only ever set, so
        // all readers of the storage must agree.
        candidate[c] = candidate[c] && covered;
        needs_zero[c] = needs_zero[c] || zero;
      }
    }
    return {};
  }
};

}  // namespace

// find_constants needs the origins filled by the first walk, and check_reader needs the constants.
ExpansionResult<void> eliminate_with(graph::TileGraph& graph, const Contract& contract) {
  const vyr_support::log::Span span(vyr_support::log::Level::Info, target, "eliminate");
  Pass pass{graph, uses::StorageUses::analyze(graph)};
  pass.all_f16 = std::ranges::all_of(graph.shards, [](const BlockValue& s) {
    return s.tensor_type.format.precision.kind == Precision::Kind::F16;
  });
  pass.candidate.assign(graph.kernels.size(), false);
  pass.needs_zero.assign(graph.kernels.size(), false);

  // walk has no early exit, so after the first error each remaining step is skipped and the error
  // is returned afterwards.
  std::optional<ExpansionError> failure;
  graph.region.walk([&](const BlockOperation& step) {
    if (failure) return;
    if (auto done = pass.prepare(step); !done) failure = done.error();
  });
  if (failure) return std::unexpected(*failure);
  // No clear became a candidate in prepare, so the remaining steps would change nothing.
  if (std::ranges::none_of(pass.candidate, [](bool c) { return c; })) return {};

  // Clears of any storage listing itself as an origin, that is written by a kernel or by a
  // non-carrying copy or exchange, are kept.
  for (const auto& [d, from] : pass.origins) {
    if (!from.contains(d)) continue;
    if (auto it = pass.clears.find(d); it != pass.clears.end()) {
      for (uint32_t c : it->second) pass.candidate[c] = false;
    }
  }
  pass.find_constants();

  graph.region.walk([&](const BlockOperation& step) {
    const auto* k = std::get_if<BlockOperation::Kernel>(&step.value);
    if (failure || k == nullptr) return;
    if (auto done = pass.check_reader(graph.kernels.at(k->kernel.index()), contract); !done) failure = done.error();
  });
  if (failure) return std::unexpected(*failure);

  uint64_t removed = 0;
  // retain drops only the candidate kernels; other steps stay.
  graph.region.retain([&](const BlockOperation& step) {
    const auto* k = std::get_if<BlockOperation::Kernel>(&step.value);
    if (k == nullptr || !pass.candidate[k->kernel.index()]) return true;
    ++removed;
    // One removal relying on the conditional contract sets the flag for the whole graph.
    if (pass.needs_zero[k->kernel.index()]) graph.zero_padding_assumed = true;
    return false;
  });
  VYR_INFO(target, "eliminated padding clears using kernel access contracts",
           vyr_support::log::field("removed", removed));
  return {};
}

// The default contract takes the padding requirement from the kernel's call result; call errors
// come back through eliminate_with as kernel errors.
ExpansionResult<void> eliminate(graph::TileGraph& graph) {
  return eliminate_with(graph, [](const graph::KernelRun& run)
                                   -> kernel::binding::KernelResult<PaddingRequirement> {
    auto call = run.call(nullptr);
    if (!call) return std::unexpected(std::move(call.error()));
    return std::move(call->padding);
  });
}

}  // namespace vyr_codegen::low::passes::padding

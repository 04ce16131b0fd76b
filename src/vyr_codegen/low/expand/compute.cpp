// Compute expansion: an operation that is neither a copy nor a repeat
// becomes kernel runs, one per shard of its first result (a GEMM shard may
// need several invocations). A result shard and its position k among the
// first result's shards on its tile form a slot; slot (t, k) names the k-th
// shard on tile t of every result. Output aliases turn result shards into
// writable aliases of input shards.
#include <algorithm>

#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::low::expand {

using tensor::layout::ShardExtent;

namespace {

// An axis is empty when its physical end equals its start, so a single such axis makes the whole
// extent list cover no elements.
bool has_empty_axis(std::span<const ShardExtent> extents) {
  return std::any_of(extents.begin(), extents.end(), [](const ShardExtent& e) { return e.physical_end == e.start; });
}

// The extents restricted through the window: relative to their starts for
// fragment windows, in tensor coordinates otherwise. A window entry naming
// an axis the view does not have, or a window the view cannot hold, is an
// operator plan the values do not support.
ExpansionResult<std::vector<ShardExtent>> windowed(std::span<const ShardExtent> extents,
                                                   const mid::OperandWindow& window, bool relative) {
  // Axes are checked before select, so select never sees an axis the view lacks.
  for (const mid::WindowEntry& entry : window.entries) {
    if (entry.axis >= extents.size()) return std::unexpected(ExpansionError::invalid_operator_plan());
  }
  // select yields nothing when the window does not fit; that is reported as an unsupported
  // operator plan.
  std::optional<std::vector<ShardExtent>> selected = window.select(extents, relative);
  if (!selected) return std::unexpected(ExpansionError::invalid_operator_plan());
  return std::move(*selected);
}

}  // namespace

// Each value gets one list per graph tile. For example, views on shards at tiles 0, 2, 0 of a
// 3-tile graph give [[v0, v2], [], [v1]].
ExpansionResult<TileViews> TileGraphBuilder::views_by_tile(std::span<const MidValueId> values) const {
  TileViews out;
  out.reserve(values.size());
  for (MidValueId value : values) {
    if (value.index() >= graph.views.size() || graph.views[value.index()].empty()) {
      return std::unexpected(ExpansionError::unknown_value(value));
    }
    std::vector<std::vector<ShardView>>& per_tile = out.emplace_back(graph.tiles);
    for (const ShardView& view : graph.views[value.index()]) {
      const size_t shard = view.shard.index();
      // A view whose shard is missing or sits on a tile outside the graph breaks builder
      // bookkeeping and aborts.
      if (shard >= graph.shards.size() || graph.shards[shard].tile >= graph.tiles) {
        vyr_support::fatal(fmt::format("view of {} names {}, which is not a shard on a graph tile",
                                       vyr_support::debug(value), vyr_support::debug(view.shard)));
      }
      per_tile[graph.shards[shard].tile].push_back(view);
    }
  }
  return out;
}

// Broadcasting aligns trailing axes. Input dims [1, 64] against result dims [8, 16, 64] give m = 2
// and n = 3: input axis 0 (size 1) broadcasts against result axis 1, and input axis 1 matches
// result axis 2.
std::optional<ShardView> TileGraphBuilder::elementwise_view(const ShardView& view, const mid::MidValue& input,
                                                            BlockValueId result) const {
  const std::vector<uint32_t>& a = input.tensor_type.shape.dims;
  // The result's dims come from the shard's tensor type, which is the result value's full type.
  const BlockValue& shard = graph.shards[result.index()];
  const std::vector<uint32_t>& b = shard.tensor_type.shape.dims;
  const size_t m = a.size();
  const size_t n = b.size();
  if (n < m) return std::nullopt;
  for (size_t i = 0; i < m; ++i) {
    if (a[i] != 1 && a[i] != b[n - m + i]) return std::nullopt;
  }
  // The extent lists must match the ranks, so views with a different axis count are rejected.
  if (view.extents.size() != m || shard.extents.size() != n) return std::nullopt;
  ShardView aligned = view;
  for (size_t i = 0; i < m; ++i) {
    ShardExtent& e = aligned.extents[i];
    const ShardExtent& f = shard.extents[n - m + i];
    if (a[i] == b[n - m + i]) {
      // Along a matching axis, the result shard's logical range must lie within the view's. A view
      // [0, 32) against a shard [16, 32) narrows to start 16 with logical and physical end 32.
      if (f.start < e.start || f.logical_end > e.logical_end) return std::nullopt;
      // Narrowed to the result shard's data, the view reaches none of the
      // input's padding; a view that matches keeps its padding.
      if (f.start != e.start || f.logical_end != e.logical_end) {
        e.start = f.start;
        e.logical_end = f.logical_end;
        e.physical_end = f.logical_end;
      }
    } else {
      // A broadcast axis reads its one element.
      if (e.start != 0 || e.logical_end == 0) return std::nullopt;
      e.logical_end = 1;
      e.physical_end = 1;
    }
  }
  return aligned;
}

ExpansionResult<KernelRun> TileGraphBuilder::bind_kernel(WorkProvenance provenance, MidOperationKind kind,
                                                         std::vector<ShardView> inputs,
                                                         std::vector<ShardView> outputs) {
  // Binding checks the views against graph.shards and shares metadata_cache across every binding;
  // a failure becomes the Kernel variant.
  kernel::binding::KernelResult<KernelRun> run = KernelRun::bind(provenance, std::move(kind), std::move(inputs),
                                                                 std::move(outputs), graph.shards, metadata_cache);
  if (!run) return std::unexpected(ExpansionError::kernel(std::move(run.error())));
  return std::move(*run);
}

ExpansionResult<void> TileGraphBuilder::append_kernel(BlockRegion& region, uint16_t tile, KernelRun run) {
  // The run's id is its index in graph.kernels, and the kernel step names that id for this tile.
  const ExpansionResult<uint32_t> id = next_id(graph.kernels.size());
  if (!id) return std::unexpected(id.error());
  graph.kernels.push_back(std::move(run));
  region.operations.push_back({graph::KernelStep{tile, graph::KernelRunId(*id)}});
  return {};
}

ExpansionResult<void> TileGraphBuilder::build_compute(const MidOperation& operation, BlockRegion& region) {
  // An operation without results cannot be compute-expanded.
  if (operation.results.empty()) return std::unexpected(ExpansionError::result_arity());
  // The first result's shards must be whole allocations; one kernel run, or set of GEMM runs, is
  // made per shard.
  const ExpansionResult<std::vector<BlockValueId>> first = allocation_shards(operation.results.front());
  if (!first) return std::unexpected(first.error());
  const ExpansionResult<TileViews> inputs = views_by_tile(operation.inputs);
  if (!inputs) return std::unexpected(inputs.error());
  const ExpansionResult<TileViews> results = views_by_tile(operation.results);
  if (!results) return std::unexpected(results.error());
  // Every result needs as many views on each tile as the first result, so slot (t, k) names a
  // shard in every result.
  for (const auto& result : *results) {
    for (uint16_t t = 0; t < graph.tiles; ++t) {
      if (result[t].size() != (*results)[0][t].size()) return std::unexpected(ExpansionError::result_arity());
    }
  }

  const bool gemm = operation.kind.is<MidOperationKind::Gemm>();
  // Inputs beyond the indexing list are not kernel operands.
  const size_t operands = std::min(operation.inputs.size(), operation.operands.size());
  // Per-tile counters give k, the position among the first result's shards on tile t.
  std::vector<uint32_t> counters(graph.tiles, 0);
  for (BlockValueId s : *first) {
    const uint16_t t = graph.shards[s.index()].tile;
    // k is advanced before the empty-shard skip, so later shards keep the positions that match
    // their views.
    const uint32_t k = counters[t]++;
    if (has_empty_axis(graph.shards[s.index()].extents)) continue;

    std::vector<BlockValueId> slot;
    slot.reserve(results->size());
    for (const auto& result : *results) slot.push_back(result[t][k].shard);

    // Each pair (r, i) makes result r's slot shard a writable alias of the view of input i on tile
    // t whose view and whose shard both have exactly the written shard's extents.
    for (const auto& [r, i] : operation.output_aliases) {
      if (r >= slot.size()) return std::unexpected(ExpansionError::result_arity());
      if (i >= inputs->size() || (*inputs)[i][t].empty()) {
        return std::unexpected(ExpansionError::invalid_operator_plan());
      }
      BlockValue& written = graph.shards[slot[r].index()];
      const auto match = std::find_if((*inputs)[i][t].begin(), (*inputs)[i][t].end(), [&](const ShardView& v) {
        return v.extents == written.extents && graph.shards[v.shard.index()].extents == written.extents;
      });
      if (match == (*inputs)[i][t].end()) return std::unexpected(ExpansionError::invalid_operator_plan());
      written.definition = graph::ShardDefinition{graph::ShardDefinition::WritableAlias{match->shard}};
    }

    std::vector<ShardView> input_views;
    input_views.reserve(operands);
    for (size_t j = 0; j < operands; ++j) {
      const std::vector<ShardView>& candidates = (*inputs)[j][t];
      const auto& indexing = operation.operands[j].value;
      if (const auto* elementwise = std::get_if<mid::OperandIndexing::Elementwise>(&indexing)) {
        if (elementwise->result >= slot.size()) return std::unexpected(ExpansionError::result_arity());
        std::optional<ShardView> aligned;
        for (const ShardView& v : candidates) {
          // The first candidate view that aligns with the chosen result shard is used.
          aligned = elementwise_view(v, graph.values[operation.inputs[j].index()], slot[elementwise->result]);
          if (aligned) break;
        }
        if (!aligned) return std::unexpected(ExpansionError::invalid_operator_plan());
        input_views.push_back(std::move(*aligned));
        continue;
      }
      // Fragment windows use coordinates relative to the view's starts; Local windows use tensor
      // coordinates.
      const bool relative = std::holds_alternative<mid::OperandIndexing::Fragment>(indexing);
      const mid::OperandWindow& window = relative ? std::get<mid::OperandIndexing::Fragment>(indexing).window
                                                  : std::get<mid::OperandIndexing::Local>(indexing).window;
      const ShardView* chosen = nullptr;
      // A single view on the tile serves every slot; as many views as result shards on the tile
      // pair up by k; any other count is rejected. With 4 result shards on a tile, 1 or 4 views
      // work but 2 fail.
      if (candidates.size() == 1) {
        chosen = &candidates[0];
      } else if (candidates.size() == (*results)[0][t].size()) {
        chosen = &candidates[k];
      } else {
        return std::unexpected(ExpansionError::invalid_operator_plan());
      }
      ExpansionResult<std::vector<ShardExtent>> extents = windowed(chosen->extents, window, relative);
      if (!extents) return std::unexpected(extents.error());
      input_views.push_back(ShardView{chosen->shard, std::move(*extents)});
    }

    std::vector<ShardView> output_views;
    output_views.reserve(slot.size());
    for (size_t j = 0; j < slot.size(); ++j) {
      // Outputs cover whole result shards unless an output window is given for that result; output
      // windows are always relative.
      ShardView whole{slot[j], graph.shards[slot[j].index()].extents};
      if (j < operation.output_windows.size()) {
        ExpansionResult<std::vector<ShardExtent>> extents = windowed(whole.extents, operation.output_windows[j], true);
        if (!extents) return std::unexpected(extents.error());
        whole.extents = std::move(*extents);
      }
      output_views.push_back(std::move(whole));
    }

    // A step whose views cover no elements after windowing produces no kernel run.
    const auto empty_view = [](const ShardView& v) { return has_empty_axis(v.extents); };
    if (std::any_of(input_views.begin(), input_views.end(), empty_view) ||
        std::any_of(output_views.begin(), output_views.end(), empty_view)) {
      continue;
    }

    // Operations other than GEMM bind exactly one run per slot.
    if (!gemm) {
      ExpansionResult<KernelRun> run =
          bind_kernel(operation_provenance(operation), operation.kind, std::move(input_views), std::move(output_views));
      if (!run) return std::unexpected(run.error());
      if (auto appended = append_kernel(region, t, std::move(*run)); !appended) return appended;
      continue;
    }

    // GEMM reads its left and right operands from the first two input views and writes the first
    // output view.
    if (input_views.size() < 2) return std::unexpected(ExpansionError::invalid_operator_plan());
    // The GEMM shard is split into invocations, each with its own kernel kind and its own windows
    // over the same two input shards and output shard.
    auto invocations = kernel::gemm::invocations(operation.kind, input_views[0].extents, input_views[1].extents,
                                                 output_views[0].extents);
    if (!invocations) return std::unexpected(ExpansionError::kernel(std::move(invocations.error())));
    const WorkProvenance provenance{operation.source, operation.results.front(), graph::WorkReason::OperatorKernel};
    for (kernel::gemm::GemmInvocation& invocation : *invocations) {
      std::vector<ShardView> run_inputs{ShardView{input_views[0].shard, std::move(invocation.left)},
                                        ShardView{input_views[1].shard, std::move(invocation.right)}};
      std::vector<ShardView> run_outputs{ShardView{output_views[0].shard, std::move(invocation.output)}};
      ExpansionResult<KernelRun> run =
          bind_kernel(provenance, std::move(invocation.kind), std::move(run_inputs), std::move(run_outputs));
      if (!run) return std::unexpected(run.error());
      if (auto appended = append_kernel(region, t, std::move(*run)); !appended) return appended;
    }
  }
  return {};
}

}  // namespace vyr_codegen::low::expand

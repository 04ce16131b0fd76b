/*
 * Turns the tile graph's mid values into host-readable diagnostic records. `diagnostic_tensor`
 * walks a value's shard views in order and pairs each shard with its placed address and the
 * physical id of its logical tile. `package_inputs`, `package_outputs` and `package_checkpoints`
 * call it for each input, each output or each operation's produced values and return the first
 * error they meet. `compiled_diagnostics` builds the active topology from the graph's tile count,
 * gathers these lists (checkpoints only on request) and adds the per-value and per-multiply
 * precision maps.
 */
#include "vyr_codegen/package/diagnostic.hpp"

#include <fmt/format.h>

#include "vyr_codegen/package/tile_image.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::package {

namespace {

using vyr_target::vyr21::fabric::Topology;
using vyr_target::vyr21::fabric::TopologyError;

// Log target of the debug events; tests match events by this name.
constexpr const char* target = "vyr_codegen";

// Only the first shard's element order, memory class and extents are logged; a tensor without
// shards logs all three as empty.
void log_recorded(graph::OperationId operation, const DiagnosticTensor& tensor) {
  std::optional<tensor::layout::ElementOrder> order;
  std::optional<tensor::layout::MemoryClass> memory_class;
  std::optional<std::vector<tensor::layout::ShardExtent>> first_extents;
  if (!tensor.shards.empty()) {
    const low::graph::BlockValue& shard = tensor.shards.front().shard;
    order = shard.tensor_type.format.layout.order;
    memory_class = shard.tensor_type.format.layout.memory_class;
    first_extents = shard.extents;
  }
  VYR_DEBUG(target, "recorded diagnostic tensor", vyr_support::log::field("operation", operation.index()),
            vyr_support::log::field("value", tensor.value.index()), vyr_support::log::field("shape", tensor.shape),
            vyr_support::log::field("precision", tensor.precision),
            vyr_support::log::field("shards", static_cast<uint64_t>(tensor.shards.size())),
            vyr_support::log::field("order", order), vyr_support::log::field("memory_class", memory_class),
            vyr_support::log::field("first_extents", first_extents));
}

}  // namespace

// Checks run in this order for each view: a shard id outside the shard table is skipped, a missing
// address is an error, then a logical tile outside the topology is an error. An empty view list
// gives a tensor with no shards but still its shape and precision.
PackageResult<DiagnosticTensor> diagnostic_tensor(const low::LowGraph& low, const place::Placement& placement,
                                                  const Topology& topology, mid::MidValueId value,
                                                  std::optional<std::string> name) {
  const low::graph::TileGraph& graph = *low.graph;
  // A value id outside the value table is an input error, whereas a value table longer than the
  // view table is treated as a broken graph and stops the process.
  if (value.index() >= graph.values.size()) {
    return std::unexpected(invalid("diagnostic mid-level value is missing"));
  }
  if (value.index() >= graph.views.size()) {
    vyr_support::fatal(fmt::format("mid value {} has no shard view list", value.index()));
  }
  DiagnosticTensor result;
  for (const low::graph::ShardView& view : graph.views[value.index()]) {
    // Views that name no shard in the table are dropped without error.
    if (view.shard.index() >= graph.shards.size()) continue;
    const auto address = placement.addresses.find(view.shard);
    if (address == placement.addresses.end()) {
      return std::unexpected(invalid("diagnostic shard placement is missing"));
    }
    const low::graph::BlockValue& shard = graph.shards[view.shard.index()];
    if (shard.tile >= topology.size()) {
      return std::unexpected(PackageBuildError::topology(TopologyError::tile(shard.tile)));
    }
    // The shard is taken whole while the view is kept alongside it, so a partial view still
    // records the full shard extents.
    result.shards.push_back({shard, view, address->second, topology.physical()[shard.tile]});
  }
  // Shape, precision and origin come from the mid value itself, not from its shards; `value` is
  // the graph value the mid value came from.
  const mid::MidValue& mid_value = graph.values[value.index()];
  result.shape = mid_value.tensor_type.shape.dims;
  result.name = std::move(name);
  result.value = mid_value.origin;
  result.precision = mid_value.tensor_type.format.precision;
  return result;
}

PackageResult<std::vector<DiagnosticTensor>> package_inputs(const low::LowGraph& low,
                                                            const place::Placement& placement,
                                                            const Topology& topology) {
  std::vector<DiagnosticTensor> tensors;
  // Inputs are named by their own names, whether parameter or host input; the first failing input
  // ends the list.
  for (const mid::MidInput& input : low.graph->inputs) {
    VYR_TRY_ASSIGN(tensor, diagnostic_tensor(low, placement, topology, input.value, input.name));
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

PackageResult<std::vector<DiagnosticTensor>> package_outputs(const low::LowGraph& low,
                                                             const place::Placement& placement,
                                                             const Topology& topology) {
  std::vector<DiagnosticTensor> tensors;
  const std::vector<mid::MidValueId>& outputs = low.graph->outputs;
  // Output names come from their index in the output list, e.g. the second output is "output.1".
  for (size_t i = 0; i < outputs.size(); ++i) {
    VYR_TRY_ASSIGN(tensor, diagnostic_tensor(low, placement, topology, outputs[i], fmt::format("output.{}", i)));
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

PackageResult<std::vector<DiagnosticCheckpoint>> package_checkpoints(const low::LowGraph& low,
                                                                     const place::Placement& placement,
                                                                     const Topology& topology) {
  std::vector<DiagnosticCheckpoint> checkpoints;
  // Every produced value is turned into a tensor, so an error in any of them fails the whole list
  // even when the operation would later be dropped.
  for (const auto& [operation, values] : low.graph->provenance) {
    std::vector<DiagnosticTensor> tensors;
    bool placed = false;
    for (const mid::MidValueId value : values) {
      VYR_TRY_ASSIGN(tensor, diagnostic_tensor(low, placement, topology, value, std::nullopt));
      placed = placed || !tensor.shards.empty();
      tensors.push_back(std::move(tensor));
    }
    // An operation is recorded only if at least one of its values has a shard; then all its values
    // are kept, shardless ones included.
    if (!placed) continue;
    for (const DiagnosticTensor& tensor : tensors) log_recorded(operation, tensor);
    // The breakpoint alternates by the count of checkpoints already recorded, not by operation
    // position, so dropped operations do not break the 0, 1, 0 pattern.
    const auto breakpoint = static_cast<uint8_t>(checkpoints.size() % 2);
    checkpoints.push_back({std::move(tensors), operation, breakpoint});
  }
  return checkpoints;
}

PackageResult<CompiledDiagnostics> compiled_diagnostics(const low::LowGraph& low, const place::Placement& placement,
                                                        bool diagnostic) {
  // The topology covers only the graph's tile count; shards on tiles beyond it fail with a
  // topology error.
  VYR_TRY_ASSIGN(topology, active_topology(low.graph->tiles));
  CompiledDiagnostics result;
  VYR_TRY_ASSIGN(inputs, package_inputs(low, placement, topology));
  result.inputs = std::move(inputs);
  VYR_TRY_ASSIGN(outputs, package_outputs(low, placement, topology));
  result.outputs = std::move(outputs);
  if (diagnostic) {
    VYR_TRY_ASSIGN(checkpoints, package_checkpoints(low, placement, topology));
    result.checkpoints = std::move(checkpoints);
  }
  result.value_precisions = package_precisions(low.graph->values);
  result.multiply_precisions = package_multiply_precisions(low.graph->kernels);
  return result;
}

ValuePrecisions package_precisions(const std::vector<mid::MidValue>& values) {
  ValuePrecisions precisions;
  // `emplace` keeps the first precision of an origin, so later mid values of the same graph value
  // are ignored.
  for (const mid::MidValue& value : values) precisions.emplace(value.origin, value.tensor_type.format.precision);
  return precisions;
}

MultiplyPrecisions package_multiply_precisions(const std::vector<low::graph::KernelRun>& kernels) {
  MultiplyPrecisions precisions;
  // Runs without metadata, runs that are not matrix multiplies and runs without a graph operation
  // are skipped; `insert_or_assign` lets a later run of the same operation replace an earlier one.
  for (const low::graph::KernelRun& run : kernels) {
    if (!run.metadata) continue;
    const auto* gemm = run.metadata->kind.get_if<mid::MidOperationKind::Gemm>();
    if (gemm == nullptr || !run.metadata->provenance.operation) continue;
    precisions.insert_or_assign(*run.metadata->provenance.operation, gemm->multiply);
  }
  return precisions;
}

}  // namespace vyr_codegen::package

/*
 * Estimates the cycle cost, scratch memory and exchange rows of one mid-level operation from the
 * value types around it. operation_cost derives each result's local extents first, then sends
 * copies to copy_cost and everything else to compute_cost. compute_cost builds input and output
 * storages from operand windows and asks the GEMM estimator or the selected kernel for cycles.
 * copy_cost combines conversion traffic, a gather model, local copying and an optional
 * element-order rearrangement into one total, and region_program wraps a region's pieces into a
 * standalone MidGraph.
 */
#include "vyr_codegen/estimate/operation.hpp"

#include <algorithm>
#include <vector>

#include "vyr_codegen/estimate/cycles.hpp"
#include "vyr_codegen/estimate/movement.hpp"
#include "vyr_codegen/estimate/tensor.hpp"
#include "vyr_codegen/estimate/traffic.hpp"
#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/copy.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_codegen/kernel/rearrange.hpp"
#include "vyr_codegen/mid/copy.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::estimate::mid {

namespace {

using vyr_codegen::mid::CopyPolicy;
using vyr_codegen::mid::MidInput;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::OperandIndexing;
using vyr_codegen::mid::OperandWindow;
using vyr_codegen::mid::PackingPolicy;
using vyr_codegen::storage::TensorStorage;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::ShardExtent;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::layout::TensorFormat;
using vyr_support::div_ceil;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;
using Extents = std::vector<ShardExtent>;

// F8F143 values match only when their scale exponents also agree; every other kind compares by
// kind alone.
bool same_precision(Precision a, Precision b) {
  return a.kind == b.kind && (a.kind != Precision::Kind::F8F143 || a.scale_exponent == b.scale_exponent);
}

// The extents a whole shard presents to an operation: the largest shard.
std::optional<Extents> whole_shard(const MidValue& value) {
  return OperandWindow{}.local_extents(value.tensor_type, true);
}

bool tiles_one_linear_axis(const Layout& layout) {
  return layout.tiling.axes.size() == 1 && layout.tiling.axes[0].axis.kind == TensorAxis::Kind::Linear;
}

bool amp_left(const Layout& layout) { return layout.order.amp() == AmpOrder::Left; }

// Fragments of gathering `bytes` of a copy from `source` into `destination`.
uint64_t gather_fragments(uint64_t bytes, const Layout& source, const Layout& destination) {
  // Unchanged tiling uses the plain gather fragment size; the amp size applies only when one side
  // tiles a single linear axis and one side has left amp order, and the two may be different
  // sides.
  if (source.tiling == destination.tiling) return div_ceil(bytes, gather_fragment_bytes);
  if ((tiles_one_linear_axis(source) || tiles_one_linear_axis(destination)) &&
      (amp_left(source) || amp_left(destination))) {
    return div_ceil(bytes, amp_gather_fragment_bytes);
  }
  return div_ceil(bytes, gather_fragment_bytes);
}

std::optional<OperationCost> compute_cost(const MidOperation& operation, std::span<const MidValue> values,
                                          const std::vector<Extents>& outputs) {
  // Inputs beyond the operand list, or operands beyond the inputs, are ignored; only paired
  // positions get extents.
  const size_t paired = std::min(operation.inputs.size(), operation.operands.size());
  std::vector<Extents> inputs;
  inputs.reserve(paired);
  for (size_t k = 0; k < paired; ++k) {
    const MidValue& value = values[operation.inputs[k].index()];
    const OperandIndexing& indexing = operation.operands[k];
    std::optional<Extents> extents;
    // Local windows pass false and fragment windows true to local_extents; any other indexing sees
    // the whole largest shard.
    if (const auto* local = std::get_if<OperandIndexing::Local>(&indexing.value)) {
      extents = local->window.local_extents(value.tensor_type, false);
    } else if (const auto* fragment = std::get_if<OperandIndexing::Fragment>(&indexing.value)) {
      extents = fragment->window.local_extents(value.tensor_type, true);
    } else {
      extents = whole_shard(value);
    }
    // An operand whose window cannot be resolved against its type makes the whole estimate absent
    // rather than partial.
    if (!extents) return std::nullopt;
    inputs.push_back(std::move(*extents));
  }
  std::vector<TensorStorage> input_storages;
  input_storages.reserve(paired);
  for (size_t k = 0; k < paired; ++k) {
    input_storages.push_back(TensorStorage{values[operation.inputs[k].index()].tensor_type.format, inputs[k]});
  }
  std::vector<TensorStorage> output_storages;
  output_storages.reserve(outputs.size());
  // outputs holds one extent list per result, built that way by operation_cost, so results[i]
  // exists for every i here.
  for (size_t i = 0; i < outputs.size(); ++i) {
    output_storages.push_back(TensorStorage{values[operation.results[i].index()].tensor_type.format, outputs[i]});
  }

  uint64_t cycles = 0;
  if (operation.kind.is<MidOperationKind::Gemm>()) {
    // GEMM needs both operands; output_storages[0] exists because operation_cost rejects
    // operations without results.
    if (input_storages.size() < 2) return std::nullopt;
    auto estimate = kernel::gemm::estimate(operation.kind, input_storages[0], input_storages[1], output_storages[0]);
    if (!estimate) return std::nullopt;
    cycles = *estimate;
  } else {
    auto call = kernel::binding::KernelCall::select(operation.kind, input_storages, output_storages, nullptr);
    if (!call) return std::nullopt;
    cycles = call->cycles;
  }
  // Compute operations report no exchange cycles, no scratch and no exchange rows.
  return OperationCost{ProgramCycles{cycles, 0}, MemoryUsage{}, 0};
}

std::optional<OperationCost> copy_cost(const MidOperation& operation, std::span<const MidValue> values,
                                       uint16_t tiles) {
  if (operation.inputs.empty()) return std::nullopt;
  // operation_cost dispatches here only after is<Copy> holds, so get_if yields the copy payload.
  const auto& copy = *operation.kind.get_if<MidOperationKind::Copy>();
  const MidValue& source = values[operation.inputs[0].index()];
  const MidValue& destination = values[operation.results[0].index()];
  const TensorFormat& source_format = source.tensor_type.format;
  const TensorFormat& destination_format = destination.tensor_type.format;
  const ElementOrder& source_order = source_format.layout.order;
  const ElementOrder& destination_order = destination_format.layout.order;

  // GatherThenMulticast has no model here and yields no estimate.
  if (copy.policy == CopyPolicy::GatherThenMulticast) return std::nullopt;
  const uint64_t destination_max = maximum_shard_bytes(destination.tensor_type);
  // Automatic is resolved from the two layouts before any policy check below.
  const CopyPolicy policy = copy.policy == CopyPolicy::Automatic
                                ? vyr_codegen::mid::default_copy_policy(source_format.layout, destination_format.layout)
                                : copy.policy;
  // A plain mapping has no view and only zero offsets; only then is the grid fragment count
  // consulted.
  const bool plain_mapping = !copy.mapping.view && std::all_of(copy.mapping.offsets.begin(), copy.mapping.offsets.end(),
                                                               [](uint32_t o) { return o == 0; });

  // Defaults used when no conversion traffic is available: copy the destination's largest shard
  // locally in one piece.
  uint64_t local_bytes = destination_max;
  uint64_t local_pieces = 1;
  uint64_t exchange = 0;
  uint64_t rows = 0;
  const auto conversion = traffic::conversion_traffic(
      {source.tensor_type, source.owners}, {destination.tensor_type, destination.owners}, copy.mapping, tiles);
  if (conversion) {
    // A staged, unaligned conversion into a non-row-major order that differs from the source's
    // gets no estimate under StageLogicalThenTransform.
    if (policy == CopyPolicy::StageLogicalThenTransform && conversion->unaligned &&
        copy.packing == PackingPolicy::Staged && !destination_order.is_row_major() &&
        destination_order != source_order) {
      return std::nullopt;
    }
    if (conversion->traffic.maximum_payload_bytes() != 0) {
      // Any payload to exchange rules out LocalKernel.
      if (policy == CopyPolicy::LocalKernel) return std::nullopt;
      const uint64_t payload = conversion->paired_payload_bytes;
      // Base cost: the slower of streaming the paired payload and the busiest control path, plus a
      // fixed synchronisation cost.
      const uint64_t base = saturating_add(
          std::max(div_ceil(payload, cycles::payload_bytes_per_cycle), conversion->traffic.maximum_control_cycles()),
          cycles::synchronisation_cycles);
      const uint64_t floor =
          plain_mapping ? movement::grid_fragments(source.tensor_type, destination.tensor_type).value_or(0) : 0;
      // The grid count acts as a floor under the traffic's own fragment count; without a plain
      // mapping the floor is 0.
      const uint64_t fragments = std::max(floor, conversion->traffic.maximum_fragments());
      const auto [price, instruction_bytes] = cycles::exchange_fragment_price(payload, 1, fragments);
      // exchange becomes the larger of the bandwidth base and the fragment price; the price's
      // instruction bytes become the exchange rows.
      exchange = std::max(base, price);
      rows = instruction_bytes;
    }
    local_bytes = conversion->local_bytes;
    local_pieces = conversion->local_copies;
  }

  // same holds for LocalKernel or for matching distributions and owners; it decides below whether
  // the gather model runs and whether rearranging pays a gather first.
  const bool same = policy == CopyPolicy::LocalKernel ||
                    (vyr_codegen::tensor::resolved::same_distribution(source.tensor_type, destination.tensor_type) &&
                     source.owners == destination.owners);
  if (!conversion && !(same && !copy.mapping.view)) {
    // Gathered: every destination shard collects its data from the source
    // tiles.
    const uint64_t spread = saturating_mul<uint64_t>(destination_max, destination_format.layout.tiling.tile_count);
    // Each destination shard's bytes are spread over the source tiles, then clamped so the
    // destination's largest shard wins over the source's: destination max 1000 on 4 tiles from 2
    // source tiles gives 2000, capped at a source max of 1500, so 1500.
    uint64_t per = div_ceil<uint64_t>(spread, std::max<uint64_t>(1, source_format.layout.tiling.tile_count));
    per = std::max(std::min(per, maximum_shard_bytes(source.tensor_type)), destination_max);
    std::optional<uint64_t> grid;
    if (plain_mapping) grid = movement::grid_fragments(source.tensor_type, destination.tensor_type);
    // A resolved grid count replaces the gather estimate entirely here, unlike the conversion path
    // where it only sets a floor.
    const uint64_t fragments = grid ? *grid : gather_fragments(per, source_format.layout, destination_format.layout);
    const auto [price, instruction_bytes] = cycles::exchange_fragment_price(per, 1, fragments);
    exchange = price;
    rows = instruction_bytes;
  }

  // Local copy time, exchange and a fixed cost per local piece add up, each step saturating.
  uint64_t total = saturating_add(div_ceil(local_bytes, local_copy_bytes_per_cycle), exchange);
  total = saturating_add(total, saturating_mul(local_piece_cycles, local_pieces));
  uint64_t scratch = 0;

  // Rearranging needs different element orders at equal precision, and either staged packing or a
  // row-major destination.
  const bool rearranges = (copy.packing == PackingPolicy::Staged || destination_order.is_row_major()) &&
                          same_precision(source_format.precision, destination_format.precision) &&
                          source_order != destination_order;
  if (rearranges) {
    const bool to_row = destination_order.is_row_major();
    // Packing into a non-row-major order when the distribution is not the same first pays an
    // exchange gather over the source's whole shard.
    if (!same && !to_row) {
      std::optional<Extents> extents = whole_shard(source);
      if (!extents) return std::nullopt;
      auto gather = kernel::copy::exchange_gather_cycles(TensorStorage{source_format, *extents});
      if (!gather) return std::nullopt;
      total = saturating_add(total, *gather);
    }
    // The rearrangement is measured on the non-row-major end, the source when converting to
    // row-major and otherwise the destination, paired with a row-major version of that end's
    // format.
    const MidValue& anchor = to_row ? source : destination;
    std::optional<Extents> extents = whole_shard(anchor);
    if (!extents) return std::nullopt;
    TensorFormat row_major = anchor.tensor_type.format;
    row_major.layout.order = ElementOrder::row_major();
    const TensorFormat& from = to_row ? source_format : row_major;
    const TensorFormat& to = to_row ? row_major : destination_format;

    enum class Path { None, Kernel, Table };
    Path path = Path::None;
    const bool packs =
        kernel::rearrange::supported(ElementOrder::row_major(), destination_order, destination_format.precision);
    // Unpacking to row-major needs can_unpack or gets no path; packing uses the kernel when
    // supported and otherwise a table. For other policies only packing gets a path, and unpacking
    // adds nothing.
    if (policy == CopyPolicy::StageLogicalThenTransform || policy == CopyPolicy::LocalKernel) {
      if (to_row) {
        path = kernel::rearrange::can_unpack(TensorStorage{source_format, *extents}) ? Path::Kernel : Path::None;
      } else {
        path = packs ? Path::Kernel : Path::Table;
      }
    } else if (!to_row) {  // DirectRetile
      path = packs ? Path::Kernel : Path::Table;
    }

    if (path == Path::Kernel) {
      if (policy == CopyPolicy::LocalKernel) {
        // LocalKernel discards everything summed so far and costs only the rearrange kernel; other
        // policies add it on top and reserve the anchor's largest shard as scratch.
        total = 0;
      } else {
        scratch = maximum_shard_bytes(anchor.tensor_type);
      }
      auto estimate = kernel::rearrange::estimate(TensorStorage{from, *extents}, TensorStorage{to, *extents});
      if (!estimate) return std::nullopt;
      total = saturating_add(total, *estimate);
    } else if (path == Path::Table) {
      // The logical rows, without the padding of the blocked order.
      Extents logical = *extents;
      for (ShardExtent& e : logical) e.physical_end = e.logical_end;
      auto table = kernel::copy::rearrangement_cycles(TensorStorage{row_major, logical},
                                                      TensorStorage{destination_format, *extents});
      if (!table) return std::nullopt;
      total = saturating_add(total, *table);
      scratch = destination_max;
    }
  }
  // Scratch is charged to standard memory; rows carries the instruction bytes of the chosen
  // exchange, 0 if none.
  return OperationCost{ProgramCycles{total, exchange}, MemoryUsage{scratch, 0}, rows};
}

}  // namespace

void OperationCost::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("OperationCost")
      .field("cost", cost)
      .field("scratch", scratch)
      .field("exchange_rows", exchange_rows)
      .finish();
}

std::optional<OperationCost> operation_cost(const MidOperation& operation, std::span<const MidValue> values,
                                            uint16_t tiles) {
  // Repeat costs nothing and is answered before the result check.
  if (operation.kind.is<MidOperationKind::Repeat>()) return OperationCost{};
  if (operation.results.empty()) return std::nullopt;
  std::vector<Extents> outputs;
  outputs.reserve(operation.results.size());
  for (size_t i = 0; i < operation.results.size(); ++i) {
    // Results without an output window take the default window, which gives the whole largest
    // shard.
    const OperandWindow window = i < operation.output_windows.size() ? operation.output_windows[i] : OperandWindow{};
    std::optional<Extents> extents = window.local_extents(values[operation.results[i].index()].tensor_type, true);
    if (!extents) return std::nullopt;
    outputs.push_back(std::move(*extents));
  }
  // Copies still need every result's extents to resolve, but copy_cost re-derives its sizes from
  // the value types.
  if (operation.kind.is<MidOperationKind::Copy>()) return copy_cost(operation, values, tiles);
  return compute_cost(operation, values, outputs);
}

MidGraph region_program(uint16_t tiles, std::span<const MidValueId> arguments, std::span<const MidOperation> operations,
                        std::span<const MidValueId> yields, std::span<const MidValue> values) {
  MidGraph graph;
  graph.inputs.reserve(arguments.size());
  for (MidValueId argument : arguments) {
    // Each region argument becomes an unnamed host input; values are copied whole, so identifiers
    // in operations and yields keep indexing the same entries.
    graph.inputs.push_back(MidInput{std::string(), argument, vyr_codegen::graph::InputKind::HostInput});
  }
  graph.values.assign(values.begin(), values.end());
  graph.operations.assign(operations.begin(), operations.end());
  graph.outputs.assign(yields.begin(), yields.end());
  graph.tile_count = tiles;
  return graph;
}

}  // namespace vyr_codegen::estimate::mid

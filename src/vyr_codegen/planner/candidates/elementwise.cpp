/*
 * Builds the candidates of one `Gelu` or `Add`. It first requires every operand to be FP16 with
 * the result's shape. It then lists the variants: the plain one-operation form, plus a fused
 * `BiasGelu` covering the next operation when `fuses_with_next` allows it. For each variant and
 * each usable layout of that variant's result, it builds a fragment. All operands enter the
 * fragment in that same layout, and one mid operation produces the result. The candidate list is
 * then pruned with the optional shared copy costs.
 */
#include "vyr_codegen/planner/candidates/elementwise.hpp"

#include <algorithm>

#include "vyr_codegen/planner/construction.hpp"
#include "vyr_codegen/planner/search/prune.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::planner::candidates::elementwise {

using graph::HighGraph;
using graph::OperationKind;
using mid::MidOperation;
using mid::MidOperationKind;
using mid::OperandIndexing;

namespace {

// One way to cover operations: the mid kind, the first operation after it
// and the value it produces.
struct Variant {
  MidOperationKind kind;
  // Index of the first uncovered operation. It becomes the candidate's `next_operation`.
  size_t next = 0;
  // The value whose layout set drives the variant, and which becomes the fragment's output.
  ValueId result;
};

// An `Add` whose sum only the `Gelu` right after it reads, and that nothing
// fixes or exports, can run as one `BiasGelu`.
bool fuses_with_next(const HighGraph& graph, size_t index, const BoundaryLayouts& boundary) {
  const graph::Operation& op = graph.operations[index];
  if (!op.kind.get<OperationKind::Add>() || index + 1 >= graph.operations.size()) return false;
  const graph::Operation& next = graph.operations[index + 1];
  const ValueId sum = op.outputs.front();
  // The gelu must read exactly the sum and nothing else.
  if (!next.kind.get<OperationKind::Gelu>() || next.inputs != std::vector<ValueId>{sum}) return false;
  if (std::find(graph.outputs.begin(), graph.outputs.end(), sum) != graph.outputs.end()) return false;
  if (const auto fixed = boundary.find(sum); fixed != boundary.end() && fixed->second) return false;
  // Reads through `operation_inputs` include reads that are not direct inputs, such as a later
  // repeat's sequence.
  for (size_t later = index + 2; later < graph.operations.size(); ++later) {
    const std::vector<ValueId> read = graph.operation_inputs(graph.operations[later]);
    if (std::find(read.begin(), read.end(), sum) != read.end()) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<Candidate>, PlanningError> generate(const HighGraph& graph, size_t index,
                                                              const TypeMap& types, const BoundaryLayouts& boundary,
                                                              const config::PipelineConfig& config,
                                                              const MidOperationKind& kind,
                                                              const LayoutSets& layouts,
                                                              estimate::mid::SharedCopyCosts* copy_costs) {
  if (index >= graph.operations.size()) vyr_support::fatal("element-wise candidates of a missing operation");
  const graph::Operation& op = graph.operations[index];
  if (op.outputs.empty()) vyr_support::fatal("element-wise operation without a result");
  const ValueId result = op.outputs.front();
  const TensorShape& shape = required(graph.shapes, result);
  for (ValueId input : op.inputs) {
    const TensorType& type = required(types, input);
    // Only operands are checked. The result's own recorded type is never examined.
    if (type.shape != shape || type.format.precision != Precision::f16()) {
      return std::unexpected(PlanningError::unimplemented("broadcast or non-FP16 elementwise candidates"));
    }
  }

  std::vector<Variant> variants{{kind, index + 1, result}};
  if (fuses_with_next(graph, index, boundary)) {
    // The fused variant covers operations index and index + 1, so the next one is index + 2, and
    // its result is the gelu's output.
    variants.push_back({MidOperationKind{MidOperationKind::BiasGelu{}}, index + 2,
                        graph.operations[index + 1].outputs.front()});
  }

  const uint16_t tiles = config.tiles;
  std::vector<Candidate> out;
  for (const Variant& variant : variants) {
    // The operation before `next` is the last covered one, so a fused candidate is sourced from
    // the gelu.
    const graph::OperationId source = graph.operations[variant.next - 1].id;
    for (const Layout& layout : required(layouts, variant.result)) {
      // A layout is kept only if its tile count lies in 1..tiles and it resolves for the shape.
      // For example, row_sharded(32) does not split 16 rows.
      if (layout.tiling.tile_count < 1 || layout.tiling.tile_count > tiles || !layout.resolve(shape)) continue;
      const TensorType type{shape, {Precision::f16(), layout}};
      Boundary operands;
      // A map keyed by value: an operand named twice, as in x + x, yields one fragment input.
      for (ValueId input : op.inputs) operands.emplace(input, BoundaryValue{type, OwnerMap{}});
      Candidate c = Candidate::inputs(graph, operands, tiles, variant.next);

      MidOperation operation;
      operation.source = source;
      for (ValueId input : op.inputs) {
        // Each operand position looks up its binding, so a repeated operand refers to the same mid
        // value twice.
        operation.inputs.push_back(c.bindings.at(input));
        operation.operands.push_back(OperandIndexing::elementwise(0));
      }
      // Created after the inputs, so its id follows theirs. With inputs x and b, the result is
      // value 2.
      const MidValueId value = construction::value(c.fragment, variant.result, type, OwnerMap{});
      operation.results = {value};
      operation.kind = variant.kind;
      c.fragment.operations.push_back(std::move(operation));
      c.bindings[variant.result] = value;
      c.fragment.outputs = {value};
      out.push_back(std::move(c));
    }
  }
  // Pruning may leave the list empty, which is returned as success. `catalogue` turns it into
  // `no_plan`.
  return search::prune(std::move(out), copy_costs);
}

}  // namespace vyr_codegen::planner::candidates::elementwise

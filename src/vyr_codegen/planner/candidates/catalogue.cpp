/*
 * Builds the candidate list for every high-level operation of a graph. Each kept graph input gets
 * its initial format, and each operation result gets a layout set: its fixed boundary layout, or
 * the default layouts plus, for a GEMM, the GEMM output layouts. The sets are then merged across
 * element-wise operations. Two maps are shared: `types` holds one representative type per value,
 * and `layouts` holds every layout a value may take. After the merge, each operation is passed
 * with both maps to its GEMM or element-wise generator. Operations are visited in graph order, so
 * an element-wise operation's input type must already be recorded when it is reached.
 */
#include "vyr_codegen/planner/candidates/catalogue.hpp"

#include <algorithm>

#include "vyr_codegen/planner/candidates/elementwise.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"
#include "vyr_codegen/planner/gemm/generate.hpp"
#include "vyr_codegen/planner/parameters.hpp"

namespace vyr_codegen::planner::candidates {

namespace {

using graph::HighGraph;
using graph::Operation;
using graph::OperationKind;
using tensor::layout::TensorFormat;

// The configured layout of `value`, when the boundary map fixes one.
const std::optional<Layout>* fixed_layout(const BoundaryLayouts& boundary, ValueId value) {
  // A missing entry and an entry holding an empty optional both give nullptr. Only an engaged
  // optional counts as fixed.
  const auto it = boundary.find(value);
  if (it == boundary.end() || !it->second) return nullptr;
  return &it->second;
}

// Checks every operation through `operation_inputs`, not just `op.inputs`.
bool reads(const HighGraph& graph, ValueId value) {
  return std::any_of(graph.operations.begin(), graph.operations.end(), [&](const Operation& op) {
    const std::vector<ValueId> operands = graph.operation_inputs(op);
    return std::find(operands.begin(), operands.end(), value) != operands.end();
  });
}

// Unlike `reads`, this checks only the direct inputs of GEMM operations.
bool feeds_gemm(const HighGraph& graph, ValueId value) {
  return std::any_of(graph.operations.begin(), graph.operations.end(), [&](const Operation& op) {
    return op.kind.get<OperationKind::Gemm>() && std::find(op.inputs.begin(), op.inputs.end(), value) != op.inputs.end();
  });
}

bool is_elementwise(const Operation& op) {
  return op.kind.get<OperationKind::Gelu>() || op.kind.get<OperationKind::Add>();
}

// Every input or result of an element-wise operation may take any layout one
// of them may take; repeats passes until nothing grows.
void close_over_elementwise(const HighGraph& graph, const BoundaryLayouts& boundary, LayoutSets& layouts) {
  // Sets only grow, and they are bounded by the union of all layouts already present, so the
  // passes end. One pass can enlarge a value that an earlier operation in the same pass already
  // read, which is why the loop runs until a pass changes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Operation& op : graph.operations) {
      if (!is_elementwise(op)) continue;
      std::vector<ValueId> members = op.inputs;
      members.insert(members.end(), op.outputs.begin(), op.outputs.end());
      std::set<Layout> all;
      for (ValueId v : members) {
        // Fixed members still contribute their layout. For example, if z is fixed to
        // row_sharded(2) and y = gelu(x), z = gelu(y), then y gains row_sharded(2).
        const std::set<Layout>& set = required(layouts, v);
        all.insert(set.begin(), set.end());
      }
      for (ValueId v : members) {
        // A fixed value keeps exactly its one configured layout.
        if (fixed_layout(boundary, v)) continue;
        // Dereferenced without a check: every non-fixed member must already have an entry, which
        // the input and result loops above provide.
        std::set<Layout>& set = layouts.find(v)->second;
        const size_t before = set.size();
        set.insert(all.begin(), all.end());
        changed = changed || set.size() != before;
      }
    }
  }
}

}  // namespace

std::expected<std::vector<std::vector<Candidate>>, PlanningError> catalogue(
    const HighGraph& graph, const BoundaryLayouts& boundary, const config::PipelineConfig& config,
    estimate::mid::SharedCopyCosts* copy_costs) {
  const uint16_t tiles = config.tiles;
  TypeMap types;
  LayoutSets layouts;

  for (const graph::GraphInput& input : graph.inputs) {
    const bool output = std::find(graph.outputs.begin(), graph.outputs.end(), input.value) != graph.outputs.end();
    // An unread host input that is not an output is skipped, so it needs no format and gets no
    // entry. Parameters are never skipped.
    if (input.kind == graph::InputKind::HostInput && !output && !reads(graph, input.value)) continue;
    const std::optional<Layout>* configured = fixed_layout(boundary, input.value);
    VYR_TRY_ASSIGN(format, parameters::initial_format(graph, input, configured ? *configured : std::nullopt, config));
    // Bytes in one row: the last dimension times the element size. A scalar counts as 0 bytes.
    const uint64_t row = input.shape.dims.empty()
                             ? 0
                             : uint64_t{input.shape.dims.back()} * format.precision.bytes();
    // Example: an [8, 3] FP16 input has 6-byte rows, and 6 % 4 = 2. On two or more tiles,
    // row-major and feeding a GEMM, it fails. With 4 columns the row is 8 bytes and passes.
    if (tiles >= 2 && format.layout.order.is_row_major() && input.shape.dims.size() >= 2 && row % 4 != 0 &&
        feeds_gemm(graph, input.value)) {
      return std::unexpected(PlanningError::unimplemented("distributed input conversion with sub-word row tails"));
    }
    layouts[input.value].insert(format.layout);
    types.insert_or_assign(input.value, TensorType{input.shape, format});
  }

  for (const Operation& op : graph.operations) {
    Precision precision;
    if (is_elementwise(op)) {
      // Takes the precision of the first input. That input must already have a type, either from a
      // graph input or from an earlier operation's result.
      precision = required(types, op.inputs.at(0)).format.precision;
    } else if (op.kind.get<OperationKind::Gemm>()) {
      precision = Precision::f16();
    } else {
      // Any other kind fails here, before any generator has run, even if earlier operations are
      // supported.
      return std::unexpected(PlanningError::unimplemented("operator candidates"));
    }
    for (ValueId v : op.outputs) {
      const TensorShape& shape = required(graph.shapes, v);
      std::set<Layout> set;
      if (const std::optional<Layout>* configured = fixed_layout(boundary, v)) {
        set.insert(**configured);
      } else {
        // This set can come back empty, for example for distributed results with sub-word rows. A
        // GEMM result still gets the GEMM output layouts, so it can avoid the error below.
        set = default_layouts(shape, precision, tiles);
        if (op.kind.get<OperationKind::Gemm>()) {
          const TensorType result{shape, TensorFormat{Precision::f16(), Layout::row_sharded(1)}};
          for (const Layout& l : gemm::output_layouts(result, tiles)) set.insert(l);
        }
      }
      if (set.empty()) {
        return std::unexpected(PlanningError::unimplemented("distributed boundary conversion with sub-word row tails"));
      }
      // The smallest layout in set order stands in as the representative format. The element-wise
      // generator reads only its shape and precision.
      types.insert_or_assign(v, TensorType{shape, TensorFormat{precision, *set.begin()}});
      layouts.insert_or_assign(v, std::move(set));
    }
  }

  // Runs only after every result has a set, so a layout fixed on a later result flows back to
  // earlier values.
  close_over_elementwise(graph, boundary, layouts);

  std::vector<std::vector<Candidate>> out;
  out.reserve(graph.operations.size());
  for (size_t i = 0; i < graph.operations.size(); ++i) {
    const Operation& op = graph.operations[i];
    std::expected<std::vector<Candidate>, PlanningError> list;
    if (const auto* gemm = op.kind.get<OperationKind::Gemm>()) {
      list = gemm::generate(graph, i, types, config, gemm->transpose_left, gemm->transpose_right, layouts,
                            copy_costs);
    } else if (op.kind.get<OperationKind::Gelu>()) {
      list = elementwise::generate(graph, i, types, boundary, config, mid::MidOperationKind{mid::MidOperationKind::Gelu{}},
                                   layouts, copy_costs);
    } else {
      list = elementwise::generate(graph, i, types, boundary, config, mid::MidOperationKind{mid::MidOperationKind::Add{}},
                                   layouts, copy_costs);
    }
    if (!list) return std::unexpected(std::move(list.error()));
    // Operations are numbered from one in this error. An empty list for the first operation gives
    // no_plan(1).
    if (list->empty()) return std::unexpected(PlanningError::no_plan(i + 1));
    out.push_back(std::move(*list));
  }
  return out;
}

}  // namespace vyr_codegen::planner::candidates

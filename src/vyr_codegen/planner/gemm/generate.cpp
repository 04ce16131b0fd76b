/*
 * Produces the implementation candidates of one graph GEMM. The call first checks the operation
 * and builds a `GemmProblem`, which can reject it before any work is done. It then pairs every
 * candidate layout of the left and right operands and the result into triples. Each triple is
 * evaluated as a parallel task: operand types with that triple's layouts are pinned, the solver's
 * frontier is obtained, and one GEMM is appended per frontier choice to a copy of the input
 * candidate before pruning. All tasks share one price memo, one set of grid choices and, when
 * given, the copy-cost memo, and their lists are concatenated in triple order.
 */
#include "vyr_codegen/planner/gemm/generate.hpp"

#include <array>

#include "vyr_codegen/planner/gemm/append.hpp"
#include "vyr_codegen/planner/gemm/problem.hpp"
#include "vyr_codegen/planner/gemm/solver.hpp"
#include "vyr_codegen/planner/search/prune.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"
#include "vyr_support/progress.hpp"

namespace vyr_codegen::planner::gemm {

using candidates::BoundaryValue;
using candidates::Candidate;
using mid::MidValueId;

namespace {

// Log target of the candidate span and the progress task; the generate tests match this exact
// string.
constexpr std::string_view kTarget = "vyr_codegen::planner::gemm::generate";

// Points into the caller's layout sets, which stay unmodified for the whole call.
struct Triple {
  const Layout* left;
  const Layout* right;
  const Layout* output;
};

}  // namespace

std::expected<std::vector<Candidate>, PlanningError> generate(const graph::HighGraph& graph, size_t position,
                                                              const candidates::TypeMap& types,
                                                              const config::PipelineConfig& config,
                                                              bool transpose_left, bool transpose_right,
                                                              const candidates::LayoutSets& layouts,
                                                              estimate::mid::SharedCopyCosts* copy_costs) {
  vyr_support::log::Span span(vyr_support::log::Level::Info, kTarget, "gemm_candidates",
                              {vyr_support::log::field("position", position)});
  if (position >= graph.operations.size()) vyr_support::fatal("GEMM candidates of a missing operation");
  const graph::Operation& op = graph.operations[position];
  // Operand 0 is taken as the left input, operand 1 as the right, and output 0 as the GEMM result.
  if (op.inputs.size() < 2 || op.outputs.empty()) vyr_support::fatal("GEMM operation without two operands");
  const ValueId left = op.inputs[0];
  const ValueId right = op.inputs[1];
  const ValueId output = op.outputs[0];
  const TensorShape& output_shape = required(graph.shapes, output);
  const TensorType& left_type = required(types, left);
  const TensorType& right_type = required(types, right);

  // A problem the planner cannot run, such as an FP32 operand, returns its error before any triple
  // is built.
  auto made = GemmProblem::make(op, left_type, right_type, output_shape, config);
  if (!made) return std::unexpected(std::move(made.error()));
  const GemmProblem& problem = *made;
  // One flag per operand, left first; only operands flagged as parameters may be stored in a
  // compact layout.
  const std::vector<ParameterFlag> flags = parameter_flags(graph, op);

  std::vector<Triple> triples;
  for (const Layout& l : required(layouts, left)) {
    for (const Layout& r : required(layouts, right)) {
      // When both inputs are the same value, only equal layouts pair up: two layouts for the value
      // and one for the result give 2 triples rather than 4.
      if (left == right && l != r) continue;
      for (const Layout& o : required(layouts, output)) triples.push_back(Triple{&l, &r, &o});
    }
  }

  // Every triple and task prices the same operand and result types.
  solver::PriceMemo prices(config.tile_mapping.has_value());
  // And the same search points, with the same choices.
  solver::GridChoices grids(problem, prices);
  const auto evaluate = [&](size_t index) -> std::expected<std::vector<Candidate>, PlanningError> {
    // The triples a task takes in turn stop, like the solver's search, at a
    // failure elsewhere in the compile.
    vyr_support::stop_if_map_cancelled();
    // The boundary keeps each operand's own precision and swaps in the triple's layout.
    const Triple& triple = triples[index];
    candidates::Boundary boundary;
    boundary.emplace(left, BoundaryValue{TensorType{left_type.shape, {left_type.format.precision, *triple.left}}, {}});
    boundary.emplace(right,
                     BoundaryValue{TensorType{right_type.shape, {right_type.format.precision, *triple.right}}, {}});
    // Passing `position + 1` makes the candidate resume after this GEMM; a GEMM at position 0
    // yields `next_operation` 1.
    const Candidate inputs = Candidate::inputs(graph, boundary, config.tiles, position + 1);
    const MidValueId lm = required(inputs.bindings, left);
    const MidValueId rm = required(inputs.bindings, right);
    // The result is always requested in FP16, in the triple's output layout.
    const TensorType requested{output_shape, {Precision::f16(), *triple.output}};
    const solver::Operands operands{inputs.fragment.values[lm.index()].tensor_type,
                                    inputs.fragment.values[rm.index()].tensor_type, flags};
    const auto frontier = solver::solve(operands, requested, config, grids);

    search::Pruner pruner(copy_costs);
    for (const auto& [choice, native] : frontier) {
      vyr_support::stop_if_map_cancelled();
      Candidate c = inputs;
      if (native) {
        // `compact_layouts` holds left/right pairs: 0 and 1 unswapped, 2 and 3 swapped.
        const size_t role = choice.swapped ? 2 : 0;
        if (flags[0].parameter) c.fragment.values[lm.index()].tensor_type.format.layout = problem.compact_layouts[role];
        // A squared operand is a single value, which keeps the left-role layout it was just given.
        if (flags[1].parameter && rm != lm) {
          c.fragment.values[rm.index()].tensor_type.format.layout = problem.compact_layouts[role + 1];
        }
      }
      // The appended GEMM's result is bound to the graph output and becomes the fragment's only
      // output.
      const MidValueId result = append(c.fragment, {lm, rm}, choice, transpose_left, transpose_right, output_shape,
                                       op.id, output, *triple.output);
      c.bindings[output] = result;
      c.fragment.outputs = {result};
      // A failed offer ends this triple with its error.
      if (auto offered = pruner.offer(std::move(c)); !offered) return std::unexpected(std::move(offered.error()));
    }
    return std::move(pruner).finish();
  };

  vyr_support::progress::Task progress(kTarget, "GEMM layout triples", triples.size(),
                                       {vyr_support::log::field("operation", position)});
  // Results come back per triple index, so candidate order does not depend on how the tasks were
  // scheduled.
  auto lists = vyr_support::parallel_map(triples.size(), [&](size_t index) {
    auto list = evaluate(index);
    // Advances once per triple, even when the triple ends in an error.
    progress.advance();
    return list;
  });
  progress.finish();
  if (!lists) return std::unexpected(std::move(lists.error()));
  std::vector<Candidate> out;
  for (auto& list : *lists) {
    for (Candidate& c : list) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vyr_codegen::planner::gemm

/*
 * Builds one candidate per boundary map that reads every stored value as an input, converts each
 * operand the implementation declares into the type it wants, then appends the implementation's
 * fragment over those operands and binds its results. The loop works on one boundary at a time, so
 * a refused append returns its error at once and discards the candidates built for earlier maps.
 * The result keeps the order of `boundaries`.
 */
#include "vyr_codegen/planner/search/connect.hpp"

#include "vyr_codegen/mid/fragment.hpp"
#include "vyr_codegen/planner/construction.hpp"

namespace vyr_codegen::planner::search {

using candidates::Boundary;
using candidates::Candidate;
using mid::MidValueId;

std::expected<std::vector<Candidate>, PlanningError> connect(const graph::HighGraph& graph, size_t operation,
                                                             std::span<const Boundary> boundaries,
                                                             const Candidate& implementation) {
  const mid::MidGraph& piece = implementation.fragment;
  const graph::OperationId source = graph.operations.at(operation).id;
  std::vector<Candidate> out;
  out.reserve(boundaries.size());
  for (const Boundary& boundary : boundaries) {
    Candidate c = Candidate::inputs(graph, boundary, piece.tile_count, implementation.next_operation);
    std::vector<MidValueId> operands;
    operands.reserve(piece.inputs.size());
    for (const mid::MidInput& input : piece.inputs) {
      const mid::MidValue& wanted = piece.values[input.value.index()];
      const MidValueId held = required(c.bindings, wanted.origin);
      // When the held storage already has the wanted type, no operation is added, as the tests
      // check; otherwise one copy tagged with the graph operation's id converts it.
      operands.push_back(construction::copy(c.fragment, source, held, wanted.tensor_type, {}));
    }
    auto ids = mid::append_fragment(piece, operands, tensor::owners::OwnerMap{}, std::nullopt, std::nullopt,
                                    c.fragment.tile_count, c.fragment.values, c.fragment.operations);
    if (!ids) return std::unexpected(PlanningError::invalid_fragment("connecting implementation"));
    const size_t n = std::min(ids->size(), piece.outputs.size());
    // `insert_or_assign` replaces an origin's input binding with the implementation's result, so
    // lookups by origin find the newest storage.
    for (size_t k = 0; k < n; ++k) c.bindings.insert_or_assign(piece.values[piece.outputs[k].index()].origin, (*ids)[k]);
    c.fragment.outputs = std::move(*ids);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vyr_codegen::planner::search

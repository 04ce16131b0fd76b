/*
 * Builds repeat operations and the value sequences they iterate over. `value_sequence` registers a
 * named list of same-shaped values. `repeat` checks its inputs, allocates fresh body parameters,
 * hands a RegionBuilder to the body callback and, once the yields match the carried values,
 * appends one Repeat operation whose body is the finished Region. The RegionBuilder holds the
 * graph's operation and value counters by reference, so body identifiers come from the same
 * numbering as top-level ones, while body shapes stay in the region's own map. `operation_inputs`
 * widens a Repeat's input list with the sequence entries it reads.
 */
#include "vyr_codegen/graph/repeat.hpp"

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_codegen::graph {

RegionBuilder::RegionBuilder(std::vector<ValueId> parameters, std::vector<TensorShape> parameter_shapes,
                             IdCounter& next_operation, IdCounter& next_value)
    : parameters_(std::move(parameters)), next_operation_(next_operation), next_value_(next_value) {
  // A size mismatch ends the process instead of returning an error; the death test checks this
  // with one parameter and no shapes.
  if (parameter_shapes.size() != parameters_.size()) {
    vyr_support::fatal("every region parameter needs exactly one shape");
  }
  // Because of insert_or_assign, a parameter listed twice keeps the later shape.
  for (size_t i = 0; i < parameters_.size(); ++i) shapes_.insert_or_assign(parameters_[i], std::move(parameter_shapes[i]));
}

std::expected<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> yields) && {
  // Every yield must have a shape in this region, so parameters and body results pass but
  // top-level graph values do not; the error names the first unknown yield in order, e.g. yields
  // {3, 5, 6} with only 3 known report ValueId(5).
  if (auto ok = validate_inputs(shapes_, yields); !ok) return std::unexpected(ok.error());
  return Region{std::move(parameters_), std::move(operations_), std::move(yields), std::move(shapes_)};
}

std::expected<ValueSequenceId, GraphError> HighGraph::value_sequence(std::string_view name,
                                                                     std::vector<ValueId> values) {
  if (name.empty()) return std::unexpected(GraphError::empty_name());
  if (auto ok = validate_inputs(shapes, values); !ok) return std::unexpected(ok.error());
  // Each entry is compared with the first, starting at index 1, so an empty list skips the loop
  // and is accepted; the error gives the first differing index, e.g. shapes {[4,8],[4,8],[8,4]}
  // give sequence_shape(2).
  for (size_t k = 1; k < values.size(); ++k) {
    if (shapes.at(values[k]) != shapes.at(values[0])) return std::unexpected(GraphError::sequence_shape(k));
  }
  // Sequences draw from their own counter, so registering one uses no value identifiers.
  const ValueSequenceId id(next_sequence.issue("value sequences"));
  // A sequence's position in the list equals its identifier's index, which every
  // `sequences[s.index()]` lookup in this file relies on.
  if (id.index() != sequences.size()) vyr_support::fatal("value sequence identifiers follow the sequence list");
  sequences.push_back(ValueSequence{std::string(name), std::move(values), id});
  return id;
}

std::expected<std::vector<ValueId>, GraphError> HighGraph::repeat(uint32_t count, const std::vector<ValueId>& carried,
                                                                  const std::vector<ValueId>& invariants,
                                                                  const std::vector<ValueSequenceId>& sequence_ids,
                                                                  const RepeatBody& body) {
  // Every check runs before any identifier is allocated, so an early failure leaves the graph and
  // its counters untouched; the order is count, carried, invariants, then each sequence's
  // existence and length in list order.
  if (count == 0) return std::unexpected(GraphError::empty_repeat());
  if (auto ok = validate_inputs(shapes, carried); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_inputs(shapes, invariants); !ok) return std::unexpected(ok.error());
  for (ValueSequenceId s : sequence_ids) {
    if (s.index() >= sequences.size()) return std::unexpected(GraphError::unknown_sequence(s));
    const size_t available = sequences[s.index()].entries.size();
    // A sequence needs at least count entries; extra entries are ignored.
    if (available < count) return std::unexpected(GraphError::short_sequence(s, available, count));
  }

  // From here on identifiers are used even if the body fails.
  const size_t groups[] = {carried.size(), invariants.size(), sequence_ids.size()};
  // Parameters are laid out carried, then invariants, then one per sequence; e.g. one carried
  // value and two sequences starting at n give n, n+1, n+2.
  std::vector<ValueId> parameters = allocate_values(next_value, groups[0] + groups[1] + groups[2]);
  std::vector<TensorShape> parameter_shapes;
  parameter_shapes.reserve(parameters.size());
  for (ValueId v : carried) parameter_shapes.push_back(shapes.at(v));
  for (ValueId v : invariants) parameter_shapes.push_back(shapes.at(v));
  // front() exists because count is at least one and the length check passed; its shape stands for
  // every entry since value_sequence required equal shapes.
  for (ValueSequenceId s : sequence_ids) parameter_shapes.push_back(shapes.at(sequences[s.index()].entries.front()));

  RepeatArguments arguments;
  auto group = parameters.begin();
  arguments.carried.assign(group, group + groups[0]);
  group += groups[0];
  arguments.invariants.assign(group, group + groups[1]);
  group += groups[1];
  arguments.sequences.assign(group, parameters.end());
  // The region's map starts with only the parameters, so body calls cannot name top-level values.
  RegionBuilder region(std::move(parameters), std::move(parameter_shapes), next_operation, next_value);

  std::expected<std::vector<ValueId>, GraphError> yields = body(region, arguments);
  if (!yields) return std::unexpected(yields.error());
  if (yields->size() != carried.size()) {
    return std::unexpected(GraphError::yield_arity(carried.size(), yields->size()));
  }
  for (size_t i = 0; i < carried.size(); ++i) {
    // Yields are looked up in the region's map rather than the graph's, so a top-level value
    // yielded by the body is reported as yield_shape, not unknown_value.
    auto yielded = region.shapes().find((*yields)[i]);
    if (yielded == region.shapes().end() || yielded->second != shapes.at(carried[i])) {
      return std::unexpected(GraphError::yield_shape(i));
    }
  }
  std::expected<Region, GraphError> finished = std::move(region).finish(std::move(*yields));
  if (!finished) return std::unexpected(finished.error());

  // Sequences are not operands; they are kept in the Repeat kind and expanded by operation_inputs.
  std::vector<ValueId> operands = carried;
  operands.insert(operands.end(), invariants.begin(), invariants.end());
  std::vector<TensorShape> result_shapes;
  result_shapes.reserve(carried.size());
  for (ValueId v : carried) result_shapes.push_back(shapes.at(v));
  OperationKind::Repeat kind{sequence_ids, std::move(*finished), carried.size(), invariants.size(), count};
  // Appended after the body ran, so the Repeat's operation and result identifiers follow all body
  // identifiers; the results take the carried values' shapes, and only they enter the graph's map.
  return list().append_operation(std::move(kind), std::move(operands), std::move(result_shapes));
}

std::vector<ValueId> HighGraph::operation_inputs(const Operation& operation) const {
  std::vector<ValueId> values = operation.inputs;
  // A Repeat adds, after its ordinary inputs, the first count entries of each sequence in list
  // order, e.g. count 2 with sequences {down, up} appends down[0], down[1], up[0], up[1].
  if (const auto* repeat = operation.kind.get<OperationKind::Repeat>()) {
    for (ValueSequenceId s : repeat->sequences) {
      // Here a missing or short sequence ends the process rather than returning an error as repeat
      // does.
      if (s.index() >= sequences.size() || sequences[s.index()].entries.size() < repeat->count) {
        vyr_support::fatal("repeat reads a value sequence the graph does not hold");
      }
      const std::vector<ValueId>& entries = sequences[s.index()].entries;
      values.insert(values.end(), entries.begin(), entries.begin() + repeat->count);
    }
  }
  return values;
}

}  // namespace vyr_codegen::graph

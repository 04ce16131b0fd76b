/*
 * Derives display names for memory profile values from the high-level graph. `build` names the
 * graph inputs, gives named sequence entries their sequence as group, and then walks the
 * operations with `visit`. `visit` names results by operation id and result position. For each
 * repeat it names the body's arguments through `name_body_arguments` before recursing into the
 * body.
 */
#include "vyr_codegen/estimate/memory_profile/names.hpp"

#include <fmt/format.h>

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::estimate::memory_profile::names {

namespace {

// Body parameters map first onto the repeat's inputs, copying their name and group, then onto its
// sequences in order. With two inputs, parameter 2 stands for sequence 0. An input with no entry
// yet is named "region argument".
void name_body_arguments(const graph::Operation& operation, const graph::OperationKind::Repeat& repeat,
                         const graph::HighGraph& graph, NameMap& names) {
  const auto& arguments = repeat.body.parameters;
  for (size_t i = 0; i < arguments.size(); ++i) {
    Name entry;
    if (i < operation.inputs.size()) {
      const auto found = names.find(operation.inputs[i]);
      entry = found != names.end() ? found->second : Name{"region argument", "region argument"};
    } else {
      const size_t k = i - operation.inputs.size();
      // A parameter past both the inputs and the sequences, or a sequence index outside the graph,
      // is fatal.
      if (k >= repeat.sequences.size() || repeat.sequences[k].index() >= graph.sequences.size()) {
        vyr_support::fatal(fmt::format("repeat operation {} has a body argument {} without a value sequence",
                                       operation.id.value, i));
      }
      const std::string& sequence = graph.sequences[repeat.sequences[k].index()].name;
      entry = Name{sequence, sequence};
    }
    // Only the name gets the suffix; the group stays that of the input or sequence.
    entry.name += " (body argument)";
    names[arguments[i]] = std::move(entry);
  }
}

}  // namespace

void visit(std::span<const graph::Operation> operations, const graph::HighGraph& graph, NameMap& names) {
  for (const graph::Operation& operation : operations) {
    for (size_t i = 0; i < operation.outputs.size(); ++i) {
      std::string text = fmt::format("operation {} result {}", operation.id.value, i);
      names[operation.outputs[i]] = Name{text, text};
    }
    // The repeat's own results are named before its body, and body arguments before body results.
    // Body arguments therefore copy names from outside the body.
    if (const auto* repeat = operation.kind.get<graph::OperationKind::Repeat>()) {
      name_body_arguments(operation, *repeat, graph, names);
      visit(repeat->body.operations, graph, names);
    }
  }
}

NameMap build(const graph::HighGraph& graph) {
  NameMap names;
  for (const graph::GraphInput& input : graph.inputs) names[input.value] = Name{input.name, input.name};
  for (const graph::ValueSequence& sequence : graph.sequences) {
    for (graph::ValueId value : sequence.entries) {
      // Only values already named, which here means graph inputs, get a group. A later sequence
      // replaces the group set by an earlier one.
      if (auto found = names.find(value); found != names.end()) found->second.group = sequence.name;
    }
  }
  visit(graph.operations, graph, names);
  return names;
}

Name lookup(const NameMap& names, graph::ValueId origin) {
  if (auto found = names.find(origin); found != names.end()) return found->second;
  std::string text = fmt::format("value {}", origin.value);
  return Name{text, text};
}

}  // namespace vyr_codegen::estimate::memory_profile::names

// Display names of the values of a memory profile, taken from the high-level
// graph: inputs by their names, grouped by the value sequences they belong
// to, operation results by their operation, repeat body arguments after what
// they stand for.
#pragma once

#include <map>
#include <span>
#include <string>

#include "vyr_codegen/graph/graph.hpp"

namespace vyr_codegen::estimate::memory_profile::names {

struct Name {
  std::string name;
  std::string group;  // the sequence or value the name belongs to

  bool operator==(const Name&) const = default;
};

using NameMap = std::map<graph::ValueId, Name>;

// Names every result of `operations` and, recursively, the arguments and
// results of repeat bodies; a later entry replaces an earlier one.
void visit(std::span<const graph::Operation> operations, const graph::HighGraph& graph, NameMap& names);

// Inputs, then value sequence groups, then operation results and body
// arguments.
NameMap build(const graph::HighGraph& graph);

// The entry of `origin`, or "value {origin}" as name and group.
Name lookup(const NameMap& names, graph::ValueId origin);

}  // namespace vyr_codegen::estimate::memory_profile::names

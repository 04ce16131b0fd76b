// Joining an implementation candidate, which declares the operand types it
// wants, to the storage a search state actually holds: the connected
// fragment takes every value of the boundary as an input, converts each
// operand to the wanted type and then runs the implementation.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/planner.hpp"
#include "vyr_codegen/planner/candidates.hpp"

namespace vyr_codegen::planner::search {

// One connected candidate per boundary map, in order, crossing top-level
// operation `operation`; the first error ends the call.
std::expected<std::vector<candidates::Candidate>, PlanningError> connect(
    const graph::HighGraph& graph, size_t operation, std::span<const candidates::Boundary> boundaries,
    const candidates::Candidate& implementation);

}  // namespace vyr_codegen::planner::search

// Crossing one top-level operation from one search state: every candidate of
// the operation is connected to the state's storage (and, where the
// operation first reads a parameter whose storage is still open, to the
// variants that re-choose it), completed, costed and filtered, and every
// path of the state is extended by the survivors.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "vyr_codegen/planner/search.hpp"

namespace vyr_codegen::planner::search {

// Records the new paths into the boundaries after `operation`; a failure
// records nothing. The state's paths release their memory summaries.
std::expected<void, PlanningError> extend(Search& search, size_t operation, State state,
                                          const std::vector<Candidate>& candidates);

}  // namespace vyr_codegen::planner::search

// The matching-waves ordering: rebuilds a transfer order as a sequence of
// waves, each a maximum matching between sending and receiving tiles over
// the transfers whose hazard predecessors are all placed, so that within a
// wave no tile sends twice and no tile receives twice. Only point-to-point
// phases of nonempty transfers with a fairly even load are taken; for
// anything else the ordering declines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/problem.hpp"

namespace vyr_codegen::exchange::matching {

// Every transfer once, in wave order; inside a wave, and among candidates,
// `priority` (the best order so far) breaks ties. None when declined.
std::optional<std::vector<size_t>> order(const SchedulingProblem& problem, std::span<const size_t> priority);

}  // namespace vyr_codegen::exchange::matching

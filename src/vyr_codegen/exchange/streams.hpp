// The balanced compact streams scheduler, used when a stream word limit is
// set. Transfers with the same endpoints form a stream group kept in address
// order; each group is cut into chunks of about `stream_words` words, and the
// phase runs in passes, pass c taking chunk c of every group. Within a pass a
// small list schedule over the tiles' sending and receiving sides orders the
// chunks; dependency levels come before everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/materialize.hpp"
#include "vyr_codegen/exchange/problem.hpp"

namespace vyr_codegen::exchange::streams {

// The transfer order; `stream_words` is nonzero.
std::vector<size_t> order(const SchedulingProblem& problem, uint32_t stream_words);

// The order, materialized (again with incremental validation when the rows
// fail on instruction alignment).
LoweringResult<MaterializedSchedule> schedule(const Topology& topology, const SchedulingProblem& problem,
                                              std::span<const uint32_t> receive_addresses,
                                              std::span<const uint64_t> receive_counts, uint32_t stream_words);

}  // namespace vyr_codegen::exchange::streams

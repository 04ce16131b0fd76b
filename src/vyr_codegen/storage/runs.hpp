// The joined spans of a traversal as runs: each run a regular set of equal
// spans at one stride. A shard read element by element yields a span per
// element, yet its spans fall into a run per row; reading the runs off the
// span tree costs a step per run instead of per span.
#pragma once

#include <optional>
#include <vector>

#include "vyr_codegen/storage/traversal.hpp"

namespace vyr_codegen::storage::runs {

using traversal::ByteTraversal;
using traversal::StridedSpan;

// The spans `SpanIter` yields for a traversal of at most one node, in that
// order, as runs: expanded row by row, the runs are exactly those spans. A
// one-row run has its length as stride; within a run spans never touch, nor
// does the last span of a run touch the first of the next. Nothing when the
// traversal has several nodes (they merge by offset), holds an empty span,
// yields more than 2^32 - 1 bytes or has a span ending beyond 32 bits.
std::optional<std::vector<StridedSpan>> joined_runs(const ByteTraversal& traversal);

}  // namespace vyr_codegen::storage::runs

// The on-tile reduction kernel: `ReductionSum` adds P FP16 partial results
// of one shape into one output. A single partial degenerates into a 64-bit
// copy; otherwise "reduce_sum_f16" sums the further partials into the first
// one (the seed), whose place in its shard `seed_span` describes.
#pragma once

#include <span>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/storage/traversal.hpp"

namespace vyr_codegen::kernel::reduce {

using binding::KernelCall;
using binding::KernelResult;
using binding::MidOperationKind;
using storage::TensorStorage;
using storage::traversal::StridedSpan;

// The `ReductionSum` kernel call. Input 0 holds the first partial, input 1
// (only when there are two or more partials) the others; output 0 the sum.
KernelResult<KernelCall> call(const MidOperationKind& kind, std::span<const TensorStorage> inputs,
                              std::span<const TensorStorage> outputs, build::KernelObjects* objects);

// Where the seed partial of a run with two or more partials lies in its
// shard: one FP16 partial as a regular set of rows. Its `stride` is the
// kernel's last scalar argument once the run is materialised.
KernelResult<StridedSpan> seed_span(const low::graph::KernelRun& run, std::span<const low::graph::BlockValue> shards);

}  // namespace vyr_codegen::kernel::reduce

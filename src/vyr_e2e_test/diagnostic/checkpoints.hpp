// The diagnostic checkpoint run: a package built with a checkpoint after
// every source graph operation runs once; at each checkpoint, while the tiles
// are stopped on a patched breakpoint, a bounded sample of every result
// tensor is read from tile memory and compared with the host reference, one
// line is printed, and the tiles are resumed by overwriting the breakpoint.
// All of it happens inside the poll callback of the "run" host call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <vector>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_e2e_test/breakpoints.hpp"
#include "vyr_e2e_test/diagnostic/host_tensor.hpp"
#include "vyr_runtime/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::diagnostic {

using vyr_codegen::package::CompiledPackage;

using breakpoints::resume_word;

// Runs the package's "run" call once, servicing every checkpoint, then
// checks completion and prints "diagnosticCheckpoints={} sampleLimit={}
// numericalTest=PASS".
std::expected<void, vyr_support::AnyError> run(const vyr_runtime::Runtime& runtime,
                                               const vyr_codegen::graph::HighGraph& graph,
                                               const CompiledPackage& package, uint64_t sample_limit,
                                               std::chrono::nanoseconds timeout, float atol, float rtol);

// The sampled element indices of a tensor of `elements` elements: all of
// them when the limit reaches the count, otherwise `limit` indices spread
// evenly from the first to the last element.
std::set<uint64_t> sample_indices(uint64_t elements, uint64_t limit);

// Largest absolute difference over the samples (NaN never counts), or the
// comparison's error naming the first 16 mismatches.
std::expected<float, vyr_support::AnyError> compare_samples(uint32_t operation, ValueId value,
                                                            const std::set<uint64_t>& samples,
                                                            const std::map<uint64_t, float>& device,
                                                            const HostTensor& reference, float atol, float rtol);

}  // namespace vyr_e2e_test::diagnostic

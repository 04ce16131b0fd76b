// Padding clear elimination: copy lowering zeroes the padding of shards
// with padding-only `FillZero` runs. A clear goes when every kernel that
// reads its storage lists each cleared row among the padding regions of its
// contract, nothing without a contract reads the storage, and every other
// writer copies identically laid-out storage whole (so it carries padding
// that was itself cleared or covered).
#pragma once

#include <functional>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/low/graph.hpp"

namespace vyr_codegen::low::passes::padding {

// Removes the clears kernel contracts make unnecessary; sets the graph's
// `zero_padding_assumed` when a removal rests on a constant second operand.
expand::ExpansionResult<void> eliminate(graph::TileGraph& graph);

// The padding contract of a kernel run.
using Contract = std::function<kernel::binding::KernelResult<kernel::binding::PaddingRequirement>(
    const graph::KernelRun&)>;

// `eliminate` with the contracts taken from `contract` instead of the
// runs' kernel calls.
expand::ExpansionResult<void> eliminate_with(graph::TileGraph& graph, const Contract& contract);

}  // namespace vyr_codegen::low::passes::padding

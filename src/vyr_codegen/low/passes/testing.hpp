// Hand-built tile graphs for the tests of the storage analysis and the low
// passes: kernel runs and copies are made directly, without binding.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/low/testing.hpp"

namespace vyr_codegen::low::testing {

using graph::BlockOperation;
using graph::BlockRegion;
using graph::TileGraph;
using kernel::binding::MemoryOperand;
using mid::MidOperationKind;

// A run of an operation of kind `Kind` (one of the `MidOperationKind`
// alternatives).
template <class Kind>
graph::KernelRun kernel_run(Kind kind, std::vector<ShardView> inputs, std::vector<ShardView> outputs,
                            std::vector<std::vector<MemoryOperand>> groups = {}) {
  // The metadata is created with make_shared; the kind is wrapped into the `MidOperationKind`
  // variant, and the operand groups become its requirements.
  auto metadata = std::make_shared<graph::KernelRunMetadata>();
  metadata->kind = MidOperationKind{std::move(kind)};
  metadata->requirements.operand_groups = std::move(groups);
  // The leading optional member is left empty, so no binding information is attached to the run.
  return {std::nullopt, std::move(inputs), std::move(outputs), std::move(metadata)};
}

// The two shards are named by their index. Both ends get the same alignment, 4 unless given.
inline copy::CopyRun contiguous_copy(uint32_t source, uint32_t source_offset, uint32_t destination,
                                     uint32_t destination_offset, uint32_t bytes, uint32_t alignment = 4) {
  copy::CopyRun run;
  run.operation = {copy::CopyPattern::contiguous(), BlockValueId(source), source_offset, BlockValueId(destination),
                   destination_offset, bytes};
  // The width is fixed at 4 whatever the size or alignment. Tests that need the width a real
  // binding chooses call `CopyRun::bind` instead.
  run.width = 4;
  run.source_alignment = alignment;
  run.destination_alignment = alignment;
  return run;
}

// Builds through contiguous_copy with the pattern's total bytes, rows times row_bytes (4 rows of
// 16 bytes give 64), then swaps in the pattern. Width and alignment keep the contiguous defaults
// of 4.
inline copy::CopyRun strided_copy(uint32_t source, uint32_t source_offset, uint32_t destination,
                                  uint32_t destination_offset, copy::CopyPattern pattern) {
  copy::CopyRun run = contiguous_copy(source, source_offset, destination, destination_offset,
                                      pattern.rows * pattern.row_bytes);
  run.operation.pattern = pattern;
  return run;
}

// Appends the run to the graph and returns its step.
inline BlockOperation add_kernel(TileGraph& g, graph::KernelRun run, uint16_t tile = 0) {
  // The step id is the index just pushed (size - 1), so it names this run as long as g.kernels is
  // only appended to.
  g.kernels.push_back(std::move(run));
  return {graph::KernelStep{tile, graph::KernelRunId(static_cast<uint32_t>(g.kernels.size() - 1))}};
}
// Same indexing as add_kernel, over g.copies.
inline BlockOperation add_copy(TileGraph& g, copy::CopyRun run, uint16_t tile = 0) {
  g.copies.push_back(std::move(run));
  return {graph::CopyStep{tile, graph::LocalCopyId(static_cast<uint32_t>(g.copies.size() - 1))}};
}
inline BlockOperation add_exchange(TileGraph& g, std::vector<graph::LogicalExchange> exchanges,
                                   graph::WorkProvenance provenance = {}) {
  // The id is taken before the push: the current size, which becomes the new phase's index. The
  // phase also stores its own id.
  const graph::ExchangePhaseId id(static_cast<uint32_t>(g.exchanges.size()));
  g.exchanges.push_back({std::move(exchanges), provenance, id});
  return {graph::ExchangeStep{id}};
}
inline BlockOperation repeat_step(std::vector<BlockOperation> body, std::vector<graph::BlockRepeatBinding> bindings,
                                  uint32_t count = 2) {
  // The body steps must already be registered in g through the add_ helpers, since they refer to
  // g's kernels, copies and phases by index.
  graph::BlockRepeat repeat;
  repeat.bindings = std::move(bindings);
  repeat.body.operations = std::move(body);
  repeat.count = count;
  return {BlockOperation::Repeat{std::move(repeat)}};
}

// A kernel that reads `inputs` and writes `outputs`, whole shards.
inline graph::KernelRun gelu_run(TileGraph& g, std::vector<uint32_t> inputs, std::vector<uint32_t> outputs) {
  // Indices are looked up with at(), so an index past g.shards throws std::out_of_range.
  std::vector<ShardView> in, out;
  for (uint32_t s : inputs) in.push_back(whole(g.shards.at(s)));
  for (uint32_t s : outputs) out.push_back(whole(g.shards.at(s)));
  return kernel_run(MidOperationKind::Gelu{}, std::move(in), std::move(out));
}

}  // namespace vyr_codegen::low::testing

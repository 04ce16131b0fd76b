// A small builder of lowered programs for the placement tests: shards of a
// given byte size (one byte per element), inputs, outputs, kernel runs, local
// copies, exchange phases and repeat runs, appended to per-tile work lists.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vyr_codegen/low.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/testing.hpp"

namespace vyr_codegen::place::testing {

using low::TileOperation;
using low::graph::BlockValueId;
using low::graph::ShardDefinition;
using tensor::layout::MemoryClass;
using tensor::layout::Precision;

inline tensor::layout::TensorFormat byte_format(MemoryClass memory_class = MemoryClass::Vyr21Standard) {
  auto f = low::testing::format(Precision::f8f143(0));
  f.layout.memory_class = memory_class;
  return f;
}

inline mid::MidOperationKind gemm_kind(Precision multiply) {
  mid::MidOperationKind::Gemm gemm{};
  gemm.multiply = multiply;
  return {gemm};
}
inline mid::MidOperationKind cast_kind(Precision from, Precision to) {
  return {mid::MidOperationKind::Cast{from, to}};
}
inline mid::MidOperationKind gelu_kind() { return {mid::MidOperationKind::Gelu{}}; }

class Program {
 public:
  explicit Program(uint16_t tiles = 1) : graph_(std::make_shared<low::graph::TileGraph>()) {
    graph_->tiles = tiles;
    for (uint16_t t = 0; t < tiles; ++t) low_.tiles.push_back(low::TileWorkList{{}, t});
  }

  uint32_t shard(uint32_t bytes, uint16_t tile = 0, ShardDefinition definition = low::testing::owned(),
                 MemoryClass memory_class = MemoryClass::Vyr21Standard) {
    const auto id = static_cast<uint32_t>(graph_->shards.size());
    graph_->shards.push_back(
        low::testing::shard(id, low::testing::dense({bytes}), std::move(definition), tile, byte_format(memory_class)));
    return id;
  }
  uint32_t alias(uint32_t source, uint32_t bytes, uint16_t tile = 0) {
    return shard(bytes, tile, low::testing::alias(source));
  }
  uint32_t shifted(uint32_t source, int32_t offset, uint32_t bytes, uint16_t tile = 0) {
    return shard(bytes, tile, low::testing::shifted(source, offset));
  }

  void input(uint32_t s, graph::InputKind kind = graph::InputKind::HostInput) {
    graph_->inputs.push_back({"in", value_of(s), kind});
  }
  void output(uint32_t s) { graph_->outputs.push_back(value_of(s)); }

  // A kernel run on `tile` appended to its work list.
  void kernel(uint16_t tile, std::vector<uint32_t> inputs, std::vector<uint32_t> outputs,
              mid::MidOperationKind kind = gelu_kind(),
              std::vector<std::vector<kernel::binding::MemoryOperand>> groups = {}) {
    low::graph::KernelRun run;
    for (uint32_t s : inputs) run.inputs.push_back(low::testing::whole(graph_->shards[s]));
    for (uint32_t s : outputs) run.outputs.push_back(low::testing::whole(graph_->shards[s]));
    run.metadata = std::make_shared<const low::graph::KernelRunMetadata>(
        low::graph::KernelRunMetadata{{{}, {}, std::move(groups)}, std::move(kind), {}});
    const low::graph::KernelRunId id(static_cast<uint32_t>(graph_->kernels.size()));
    graph_->kernels.push_back(std::move(run));
    list(tile).push_back({TileOperation::Kernel{tile, id}});
  }

  void copy(uint16_t tile, uint32_t source, uint32_t destination, uint32_t width = 4,
            std::pair<uint32_t, uint32_t> source_requirement = {4, 0},
            std::pair<uint32_t, uint32_t> destination_requirement = {4, 0}) {
    low::copy::CopyRun run;
    run.operation.source = BlockValueId(source);
    run.operation.destination = BlockValueId(destination);
    run.width = width;
    run.source_alignment = source_requirement.first;
    run.source_overrun = source_requirement.second;
    run.destination_alignment = destination_requirement.first;
    run.destination_overrun = destination_requirement.second;
    const low::graph::LocalCopyId id(static_cast<uint32_t>(graph_->copies.size()));
    graph_->copies.push_back(run);
    list(tile).push_back({TileOperation::Copy{tile, id}});
  }

  // One phase with one transfer per (source, destinations) entry, entered
  // by every tile.
  void exchange(std::vector<std::pair<uint32_t, std::vector<uint32_t>>> transfers) {
    low::graph::ExchangePhase phase;
    phase.id = low::graph::ExchangePhaseId(static_cast<uint32_t>(graph_->exchanges.size()));
    for (auto& [source, destinations] : transfers) {
      low::graph::LogicalExchange e;
      e.source = low::testing::whole(graph_->shards[source]);
      for (uint32_t d : destinations) e.destinations.push_back(low::testing::whole(graph_->shards[d]));
      phase.exchanges.push_back(std::move(e));
    }
    const auto id = phase.id;
    graph_->exchanges.push_back(std::move(phase));
    for (auto& l : low_.tiles) l.steps.push_back({TileOperation::Exchange{id}});
  }

  void checkpoint(uint16_t tile) { list(tile).push_back({TileOperation::Checkpoint{}}); }

  // A repeat run on `tile`; the steps appended while `body` runs go to its body.
  template <class Body>
  void repeat(uint16_t tile, low::graph::BlockRepeatBinding binding, Body body, uint32_t count = 1,
              low::graph::WorkProvenance provenance = {}) {
    low::RepeatRun run;
    binding.tile = tile;
    run.binding = std::move(binding);
    run.body.tile = tile;
    run.count = count;
    run.provenance = provenance;
    std::vector<TileOperation> saved = std::move(list(tile));
    list(tile).clear();
    body();
    run.body.steps = std::move(list(tile));
    list(tile) = std::move(saved);
    const uint64_t index = low_.repeats.size();
    low_.repeats.push_back(std::move(run));
    list(tile).push_back({TileOperation::Repeat{index}});
  }

  low::graph::TileGraph& graph() { return *graph_; }
  const low::graph::TileGraph& graph() const { return *graph_; }

  low::LowGraph low() const {
    low::LowGraph out = low_;
    out.graph = graph_;
    return out;
  }

 protected:
  // The work list that steps go to: the tile's own, or the body of the
  // repeat being built.
  std::vector<TileOperation>& list(uint16_t tile) { return low_.tiles.at(tile).steps; }

 private:
  mid::MidValueId value_of(uint32_t s) {
    const mid::MidValueId id(static_cast<uint32_t>(graph_->views.size()));
    graph_->views.push_back({low::testing::whole(graph_->shards[s])});
    return id;
  }

  std::shared_ptr<low::graph::TileGraph> graph_;
  low::LowGraph low_;
};

// A repeat on tile 0 whose iterated input has three shards of 100, 90 and 100
// bytes, each first copied out with 8-byte source alignment (steps 1 to 3);
// with `conflicting`, a copy with 8-byte words from the first iteration into
// the second (step 4) puts the two in different banks.
struct IteratedInput {
  Program program;
  uint32_t first = 0, second = 0, third = 0, argument = 0, scratch = 0;
};

inline IteratedInput iterated_input(bool conflicting = false) {
  IteratedInput in;
  Program& p = in.program;
  in.first = p.shard(100);
  in.second = p.shard(90);
  in.third = p.shard(100);
  in.argument = p.shard(100);
  in.scratch = p.shard(16);
  for (uint32_t s : {in.first, in.second, in.third}) p.copy(0, s, in.scratch, 4, {8, 0}, {4, 0});
  if (conflicting) p.copy(0, in.first, in.second, 8, {8, 0}, {8, 0});
  low::graph::BlockRepeatBinding binding;
  binding.iterated = {low::graph::RepeatIterated{
      {BlockValueId(in.first), BlockValueId(in.second), BlockValueId(in.third)}, BlockValueId(in.argument)}};
  p.repeat(0, binding, [] {});
  return in;
}

}  // namespace vyr_codegen::place::testing

// A small builder of lowered programs for the profiling tests: kernel runs
// with given views, output precision and provenance, local copies, exchange
// phases and repeat runs on per-tile work lists, and the finalised steps
// that tile program lowering would make for them.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/testing.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_package/profile.hpp"

namespace vyr_package::profile {
inline void PrintTo(const ProfileMetadata& m, std::ostream* os) { *os << vyr_support::debug(m); }
inline void PrintTo(const ProfileStep& s, std::ostream* os) { *os << vyr_support::debug(s); }
}  // namespace vyr_package::profile

namespace vyr_codegen::package::testing {

using low::TileOperation;
using low::graph::WorkProvenance;
using low::graph::WorkReason;
using supervisor::TileStep;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using Extents = std::vector<ShardExtent>;

// Extents (0, logical, physical) per axis.
inline Extents extents(std::vector<std::pair<uint32_t, uint32_t>> axes) {
  Extents out;
  for (size_t i = 0; i < axes.size(); ++i) {
    out.push_back({static_cast<uint16_t>(i), 0, axes[i].first, axes[i].second});
  }
  return out;
}

inline WorkProvenance provenance(std::optional<uint32_t> operation, std::optional<uint32_t> value = std::nullopt,
                                 WorkReason reason = WorkReason::OperatorKernel) {
  WorkProvenance p;
  if (operation) p.operation = vyr_codegen::graph::OperationId(*operation);
  if (value) p.value = mid::MidValueId(*value);
  p.reason = reason;
  return p;
}

struct KernelSpec {
  mid::MidOperationKind kind{mid::MidOperationKind::Gelu{}};
  Precision output = Precision::f16();
  Extents output_extents = extents({{1, 1}});
  std::vector<Extents> inputs;
  std::optional<std::pair<uint64_t, uint64_t>> flops;
  WorkProvenance provenance;
};

class ProfileProgram {
 public:
  explicit ProfileProgram(uint16_t tiles = 1) : graph_(std::make_shared<low::graph::TileGraph>()) {
    graph_->tiles = tiles;
    for (uint16_t t = 0; t < tiles; ++t) low_.tiles.push_back(low::TileWorkList{{}, t});
  }

  // A kernel run appended to `tile`'s list (or the open repeat body); its
  // views name shard 0, which profiling never reads.
  low::graph::KernelRunId kernel(uint16_t tile, KernelSpec spec) {
    low::graph::KernelRun run;
    run.outputs.push_back({low::graph::BlockValueId(0), spec.output_extents});
    for (auto& e : spec.inputs) run.inputs.push_back({low::graph::BlockValueId(0), std::move(e)});
    run.flops = spec.flops;
    kernel::binding::KernelRequirements requirements;
    requirements.outputs.push_back(low::testing::format(spec.output));
    run.metadata = std::make_shared<const low::graph::KernelRunMetadata>(
        low::graph::KernelRunMetadata{std::move(requirements), std::move(spec.kind), spec.provenance});
    const low::graph::KernelRunId id(static_cast<uint32_t>(graph_->kernels.size()));
    graph_->kernels.push_back(std::move(run));
    list(tile).push_back({TileOperation::Kernel{tile, id}});
    return id;
  }

  void copy(uint16_t tile, uint32_t bytes, uint32_t width = 4,
            low::copy::CopyPattern pattern = low::copy::CopyPattern::contiguous()) {
    low::copy::CopyRun run;
    run.operation.pattern = pattern;
    run.operation.bytes = bytes;
    run.width = width;
    const low::graph::LocalCopyId id(static_cast<uint32_t>(graph_->copies.size()));
    graph_->copies.push_back(run);
    list(tile).push_back({TileOperation::Copy{tile, id}});
  }

  // A phase of the graph entered by every tile's list.
  uint32_t exchange(WorkProvenance provenance = {}) {
    const uint32_t id = add_phase(provenance);
    for (uint16_t t = 0; t < low_.tiles.size(); ++t) list(t).push_back({TileOperation::Exchange{phase_id(id)}});
    return id;
  }
  // A phase of the graph entered by `tile`'s list only.
  uint32_t exchange_on(uint16_t tile, WorkProvenance provenance = {}) {
    const uint32_t id = add_phase(provenance);
    list(tile).push_back({TileOperation::Exchange{phase_id(id)}});
    return id;
  }

  void checkpoint(uint16_t tile, uint32_t operation) {
    list(tile).push_back({TileOperation::Checkpoint{0, vyr_codegen::graph::OperationId(operation)}});
  }

  // A repeat run on `tile`; the items appended while `body` runs go to its body.
  template <class Body>
  void repeat(uint16_t tile, uint32_t count, Body body, WorkProvenance provenance = {}) {
    low::RepeatRun run;
    run.count = count;
    run.provenance = provenance;
    run.body.tile = tile;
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
  low::LowGraph low() const {
    low::LowGraph out = low_;
    out.graph = graph_;
    return out;
  }

 private:
  static low::graph::ExchangePhaseId phase_id(uint32_t id) { return low::graph::ExchangePhaseId(id); }
  uint32_t add_phase(WorkProvenance provenance) {
    low::graph::ExchangePhase phase;
    phase.id = phase_id(static_cast<uint32_t>(graph_->exchanges.size()));
    phase.provenance = provenance;
    graph_->exchanges.push_back(phase);
    return phase.id.value;
  }
  std::vector<TileOperation>& list(uint16_t tile) { return low_.tiles.at(tile).steps; }

  std::shared_ptr<low::graph::TileGraph> graph_;
  low::LowGraph low_;
};

// Finalised steps.
inline TileStep compute(std::string symbol, std::vector<uint32_t> scalars = {}) {
  return TileStep{
      TileStep::Compute{std::move(symbol), supervisor::TileAddress::absolute(0x60000), {}, std::move(scalars)}};
}
inline TileStep exchange_step(bool active) {
  supervisor::ExchangeStep step;
  step.row = {{0x43A00000}, 0x70000};
  step.active = active;
  return TileStep{std::move(step)};
}
inline TileStep repeat_step(std::vector<TileStep> body, uint32_t count) {
  TileStep::Repeat repeat;
  repeat.body = std::move(body);
  repeat.count = count;
  return TileStep{std::move(repeat)};
}
inline TileStep checkpoint_step(uint32_t operation) { return TileStep{TileStep::Checkpoint{{}, {}, operation, 0}}; }

// Scheduled phases 0 .. count - 1 over `tiles` tiles, without activities,
// each `horizon` cycles long.
inline std::vector<exchange::PhysicalExchangePhase> phases(uint32_t count, uint16_t tiles, uint32_t horizon = 0) {
  std::vector<exchange::PhysicalExchangePhase> out(count);
  for (uint32_t i = 0; i < count; ++i) {
    out[i].phase = low::graph::ExchangePhaseId(i);
    out[i].activities.resize(tiles);
    out[i].horizon = horizon;
  }
  return out;
}

}  // namespace vyr_codegen::package::testing

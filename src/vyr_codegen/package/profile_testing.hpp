// A small builder of lowered programs for the profiling tests: kernel runs
// with given views, output precision and provenance, local copies, exchange
// phases and repeat runs on per-tile work lists, and the finalised steps
// that tile program lowering would make for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/testing.hpp"
#include "vyr_codegen/place/testing.hpp"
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
  std::vector<Extents> inputs{};
  std::optional<std::pair<uint64_t, uint64_t>> flops{};
  WorkProvenance provenance{};
};

// Kernel runs, copies, phases and checkpoints as profiling reads them,
// on top of the placement tests' program builder.
class ProfileProgram : public place::testing::Program {
 public:
  explicit ProfileProgram(uint16_t tiles = 1) : Program(tiles) {}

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
    const low::graph::KernelRunId id(static_cast<uint32_t>(graph().kernels.size()));
    graph().kernels.push_back(std::move(run));
    list(tile).push_back({TileOperation::Kernel{tile, id}});
    return id;
  }

  // A local copy of `bytes` in `pattern`, moved in words of `width` bytes.
  void copy_bytes(uint16_t tile, uint32_t bytes, uint32_t width = 4,
                  low::copy::CopyPattern pattern = low::copy::CopyPattern::contiguous()) {
    low::copy::CopyRun run;
    run.operation.pattern = pattern;
    run.operation.bytes = bytes;
    run.width = width;
    const low::graph::LocalCopyId id(static_cast<uint32_t>(graph().copies.size()));
    graph().copies.push_back(run);
    list(tile).push_back({TileOperation::Copy{tile, id}});
  }

  // A phase of the graph without transfers, entered by every tile's list.
  void exchange(WorkProvenance provenance = {}) {
    Program::exchange({});
    graph().exchanges.back().provenance = provenance;
  }

  void checkpoint(uint16_t tile, uint32_t operation) {
    list(tile).push_back({TileOperation::Checkpoint{0, vyr_codegen::graph::OperationId(operation)}});
  }

  template <class Body>
  void repeat(uint16_t tile, uint32_t count, Body body, WorkProvenance provenance = {}) {
    Program::repeat(tile, {}, body, count, provenance);
  }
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

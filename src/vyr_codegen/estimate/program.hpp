// Estimated device cycles of a program or of one of its operations, with the
// part of them spent in exchange phases, and the cycle model of a lowered
// tile graph.
//
// Tiles run in parallel between global synchronisations, and every exchange
// phase is one. The model walks the block program once, keeps per tile the
// work done since the last synchronisation, and at each exchange phase
// closes the running total with the slowest tile plus the phase's length.
// Phase lengths are estimated from the bytes, fragments and stream controls
// the phase's transfers move, or taken from the scheduled physical phases.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyr_codegen/estimate/traffic.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/hash.hpp"

// The tile graph includes the mid-level program, which includes this header:
// the tile graph types are only declared here.
namespace vyr_codegen::low::graph {
struct TileGraph;
struct BlockRegion;
struct ExchangePhase;
struct KernelRun;
}  // namespace vyr_codegen::low::graph
namespace vyr_codegen::low::expand {
class ExpansionError;
}  // namespace vyr_codegen::low::expand
namespace vyr_codegen::storage::geometry {
class GeometryCache;
}  // namespace vyr_codegen::storage::geometry
namespace vyr_codegen::exchange {
struct PhysicalExchangePhase;
}  // namespace vyr_codegen::exchange

namespace vyr_codegen::estimate::program {

struct ProgramCycles {
  uint64_t cycles = 0;    // total estimated cycles
  uint64_t exchange = 0;  // the part of them spent in exchange phases

  // Field-wise sum, saturating at 2^64 - 1.
  ProgramCycles saturating_add(const ProgramCycles& other) const;

  bool operator==(const ProgramCycles&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

template <class T>
using ProgramResult = std::expected<T, low::expand::ExpansionError>;

// The walk of one region. Work goes to `lead` until the region's first
// synchronisation (an exchange phase, or a repeat whose body has one), to
// `active` after it.
struct Timeline {
  bool synced = false;
  uint64_t cycles = 0;           // region start to the last synchronisation, when `synced`
  std::vector<uint64_t> lead;    // per tile, before the first synchronisation
  std::vector<uint64_t> active;  // per tile, since the last synchronisation
  uint64_t exchange = 0;         // summed phase lengths

  // The region as a whole program: the slowest lead, the synchronised part
  // and the slowest tile since the last synchronisation.
  ProgramCycles total() const;

  bool operator==(const Timeline&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Kernel runs already priced, by the address of their shared metadata
// record, in pricing order. Only looked up, never iterated.
using KernelCycleMemo =
    std::unordered_map<uintptr_t, std::vector<std::pair<const low::graph::KernelRun*, uint64_t>>,
                       vyr_support::FixedHash<uintptr_t>>;

// Cycles of the whole program. Without `phase_cycles` (one length per
// exchange phase) every phase is estimated from its traffic first.
ProgramResult<ProgramCycles> program_cycles(const low::graph::TileGraph& graph,
                                            std::optional<std::span<const uint64_t>> phase_cycles);

// Cycles of the program with every scheduled phase costing its horizon plus
// one synchronisation; phases without a scheduled phase cost nothing, and a
// later entry for a phase replaces an earlier one.
ProgramResult<ProgramCycles> scheduled_program_cycles(const low::graph::TileGraph& graph,
                                                      std::span<const exchange::PhysicalExchangePhase> phases);

// The send and receive load of every tile in one exchange phase.
ProgramResult<traffic::ExchangeEndpointTraffic> geometry_traffic(const low::graph::TileGraph& graph,
                                                                 const low::graph::ExchangePhase& phase,
                                                                 storage::geometry::GeometryCache& cache);

// The walk of one region (repeat bodies walked once whatever their count).
ProgramResult<Timeline> region_timeline(const low::graph::TileGraph& graph, const low::graph::BlockRegion& region,
                                        std::span<const uint64_t> phase_cycles, KernelCycleMemo& memo);

}  // namespace vyr_codegen::estimate::program

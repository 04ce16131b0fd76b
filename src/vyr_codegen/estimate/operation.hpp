// The cost of one mid-level operation before anything is lowered: the cycles
// of one execution, the part of them spent in exchange, the scratch memory it
// needs while it runs and the exchange instruction bytes it adds. Compute
// operations are priced by kernel selection, copies by their conversion
// traffic and the exchange price formulas. Also `region_program`, which
// makes a standalone program of a region for the memory profile. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vyr_codegen/estimate/memory.hpp"
#include "vyr_codegen/estimate/program.hpp"
#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::estimate::mid {

using estimate::memory::MemoryUsage;
using estimate::program::ProgramCycles;
using vyr_codegen::mid::MidGraph;
using vyr_codegen::mid::MidOperation;
using vyr_codegen::mid::MidValue;
using vyr_codegen::mid::MidValueId;

// Local copying moves this many bytes per cycle; each local piece costs
// `local_piece_cycles` more.
inline constexpr uint64_t local_copy_bytes_per_cycle = 8;
inline constexpr uint64_t local_piece_cycles = 288;
// A gathered copy counts one fragment per this many bytes, or per
// `amp_gather_fragment_bytes` when a linear layout meets an AMP one.
inline constexpr uint64_t gather_fragment_bytes = 256;
inline constexpr uint64_t amp_gather_fragment_bytes = 32;

// The cost of one execution of an operation. Compute operations have no
// exchange, scratch or exchange rows; a copy's scratch is standard memory.
struct OperationCost {
  ProgramCycles cost;
  MemoryUsage scratch;
  uint64_t exchange_rows = 0;  // bytes of exchange instructions

  bool operator==(const OperationCost&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The cost of `operation` of a validated graph whose values are `values`, on
// `tiles` device tiles; absent when this model cannot cost it.
std::optional<OperationCost> operation_cost(const MidOperation& operation, std::span<const MidValue> values,
                                            uint16_t tiles);

// A program of its own for one region: every argument becomes an unnamed
// host input, the yields become its outputs; values and operations are
// copied, the estimate is zero.
MidGraph region_program(uint16_t tiles, std::span<const MidValueId> arguments, std::span<const MidOperation> operations,
                        std::span<const MidValueId> yields, std::span<const MidValue> values);

}  // namespace vyr_codegen::estimate::mid

// The result of the mid-level cost and memory analysis, kept by a MidGraph.
#pragma once

#include "vyr_codegen/estimate/memory.hpp"
#include "vyr_codegen/estimate/program.hpp"

namespace vyr_codegen::estimate::mid {

struct MidEstimate {
  program::ProgramCycles cost;
  memory::MemoryPeaks peaks;

  bool operator==(const MidEstimate&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("MidEstimate").field("cost", cost).field("peaks", peaks).finish();
  }
};

}  // namespace vyr_codegen::estimate::mid

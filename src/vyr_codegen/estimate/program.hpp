// Estimated device cycles of a program or of one of its operations, with the
// part of them spent in exchange phases.
#pragma once

#include <cstdint>

#include "vyr_support/debug.hpp"

namespace vyr_codegen::estimate::program {

struct ProgramCycles {
  uint64_t cycles = 0;    // total estimated cycles
  uint64_t exchange = 0;  // the part of them spent in exchange phases

  // Field-wise sum, saturating at 2^64 - 1.
  ProgramCycles saturating_add(const ProgramCycles& other) const;

  bool operator==(const ProgramCycles&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

}  // namespace vyr_codegen::estimate::program

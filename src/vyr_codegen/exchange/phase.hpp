// A scheduled physical exchange phase: the result of exchange lowering for
// one exchange phase of the tile graph. Only what the program cycle model
// reads so far: which phase it schedules and how long it takes.
#pragma once

#include <cstdint>

#include "vyr_support/debug.hpp"

namespace vyr_codegen::exchange {

struct PhysicalExchangePhase {
  uint32_t phase = 0;    // the tile graph's exchange phase id
  uint32_t horizon = 0;  // largest end cycle of any tile row

  bool operator==(const PhysicalExchangePhase&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    w.record("PhysicalExchangePhase").field("phase", phase).field("horizon", horizon).finish();
  }
};

}  // namespace vyr_codegen::exchange

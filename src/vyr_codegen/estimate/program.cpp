#include "vyr_codegen/estimate/program.hpp"

#include "vyr_support/checked.hpp"

namespace vyr_codegen::estimate::program {

ProgramCycles ProgramCycles::saturating_add(const ProgramCycles& other) const {
  return {vyr_support::saturating_add(cycles, other.cycles), vyr_support::saturating_add(exchange, other.exchange)};
}

void ProgramCycles::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ProgramCycles").field("cycles", cycles).field("exchange", exchange).finish();
}

}  // namespace vyr_codegen::estimate::program

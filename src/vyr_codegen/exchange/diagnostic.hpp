// One tile's exchange row in a phase, decoded at its final address and set
// beside the tile's activities, flagging every activity whose buffer shares a
// memory element with the row.
#pragma once

#include <cstdint>
#include <vector>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/exchange/program/diagnostic.hpp"

namespace vyr_codegen::exchange {

struct ExchangeActivityDiagnostic {
  std::vector<uint32_t> memory_elements;
  ExchangeActivity activity;
  bool overlaps_row = false;

  bool operator==(const ExchangeActivityDiagnostic&) const = default;
};

struct ExchangeTileDiagnostic {
  std::vector<uint32_t> row_memory_elements;
  program::diagnostic::PlanProgramDiagnostic program;
  std::vector<ExchangeActivityDiagnostic> activities;
  uint32_t phase = 0;
  uint32_t row_address = 0;
  uint16_t tile = 0;
};

LoweringResult<ExchangeTileDiagnostic> diagnose_exchange_tile(const PhysicalExchangePhase& phase, uint16_t tile,
                                                              uint32_t row_address);

}  // namespace vyr_codegen::exchange

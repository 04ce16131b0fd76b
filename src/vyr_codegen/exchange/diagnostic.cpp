/*
 * Decodes one tile's exchange row at a given address and marks which of the tile's activities
 * share a memory element with that row. Every check that can fail returns before any identifying
 * output field is filled.
 */
#include "vyr_codegen/exchange/diagnostic.hpp"

#include <algorithm>
#include <utility>

#include "vyr_target/vyr21/memory.hpp"

namespace vyr_codegen::exchange {

LoweringResult<ExchangeTileDiagnostic> diagnose_exchange_tile(const PhysicalExchangePhase& phase, uint16_t tile,
                                                              uint32_t row_address) {
  using vyr_target::vyr21::memory::effective_memory_elements;
  // Rows and activities are checked separately, because a phase may hold a row for a tile that has
  // no activity list.
  if (tile >= phase.rows.size()) return std::unexpected(ExchangeLoweringError::diagnostic_tile(tile));
  const auto& words = phase.rows[tile].words;
  // Guards the narrowing cast of the word count below.
  if (words.size() > UINT32_MAX) return std::unexpected(ExchangeLoweringError::overflow());
  ExchangeTileDiagnostic out;
  out.row_memory_elements = effective_memory_elements(row_address, static_cast<uint32_t>(words.size()));
  if (tile >= phase.activities.size()) return std::unexpected(ExchangeLoweringError::diagnostic_tile(tile));
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    ExchangeActivityDiagnostic d;
    d.memory_elements = effective_memory_elements(activity.address, activity.words);
    // A shared element counts, not shared bytes; an activity of zero words maps to no element and
    // so never overlaps.
    d.overlaps_row = std::any_of(d.memory_elements.begin(), d.memory_elements.end(), [&](uint32_t e) {
      return std::find(out.row_memory_elements.begin(), out.row_memory_elements.end(), e) !=
             out.row_memory_elements.end();
    });
    d.activity = activity;
    out.activities.push_back(std::move(d));
  }
  // Decoding starts at row_address, so each decoded instruction carries its final address.
  auto program = program::diagnostic::diagnose_plan_program(words, row_address);
  if (!program) return exchange_failure(std::move(program.error()));
  out.program = std::move(*program);
  out.phase = static_cast<uint32_t>(phase.phase.index());
  out.row_address = row_address;
  out.tile = tile;
  return out;
}

}  // namespace vyr_codegen::exchange

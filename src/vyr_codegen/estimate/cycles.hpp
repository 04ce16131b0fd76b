// The exchange price model: closed formulas that turn exchange traffic into
// cycles and exchange instruction bytes. Pure; every sum and product
// saturates at 2^64 - 1.
#pragma once

#include <cstdint>
#include <utility>

#include "vyr_codegen/estimate/traffic.hpp"

namespace vyr_codegen::estimate::cycles {

// Bytes one exchange fragment carries at most.
inline constexpr uint64_t fragment_bytes = 16592;
// Payload moves at this many bytes per cycle.
inline constexpr uint64_t payload_bytes_per_cycle = 4;
// Cycles of one control step.
inline constexpr uint64_t control_step_cycles = 3;
// Cycles added per fragment (in a price) or per synchronisation.
inline constexpr uint64_t fragment_cycles = 600;
inline constexpr uint64_t synchronisation_cycles = 600;
// Exchange instruction words: per control step, and per fragment.
inline constexpr uint64_t control_step_words = 9;
inline constexpr uint64_t fragment_words = 1;
inline constexpr uint64_t instruction_word_bytes = 4;

// (cycles, instruction bytes) of moving `bytes` in `fragments` fragments with
// `controls` control steps; (0, 0) when nothing moves.
std::pair<uint64_t, uint64_t> exchange_fragment_price(uint64_t bytes, uint64_t fragments, uint64_t controls);

// Cycles of an exchange with the given per-tile traffic and number of
// synchronisations; 0 when there are none or no payload moves.
uint64_t exchange_endpoint_cycles(const traffic::ExchangeEndpointTraffic& traffic, uint64_t synchronisations);

}  // namespace vyr_codegen::estimate::cycles

// Small builders for the exchange program tests.
#pragma once

#include <algorithm>
#include <vector>

#include "vyr_codegen/exchange/program/encoding.hpp"
#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_codegen/exchange/program/schedule.hpp"

namespace vyr_codegen::exchange::program::testing {

// A message of `words` units from `start` whose send word has `control` and
// the address field `field`.
inline Sender sender(uint32_t start, uint32_t words, uint32_t control = 1, uint32_t field = 0,
                     uint32_t transfer = 0) {
  const uint32_t first = std::min<uint32_t>(std::max<uint32_t>(words, 1), 64);
  return Sender{transfer, row::explicit_send(first, control) | field << 3, words, start, start + words,
                std::max<uint32_t>(start + words, 6)};
}

inline ReceiveEvent pic(uint32_t cycle, uint32_t value, uint8_t kind = event_kind::pointer) {
  return ReceiveEvent{cycle, row::pic_control_word | value, kind, 0};
}

inline ReceiveEvent xpic(uint32_t cycle, uint32_t value, uint8_t kind = event_kind::select) {
  return ReceiveEvent{cycle, row::xpic_control_word | value, kind, 0};
}

inline ReceiveEvent base_write(uint32_t cycle, uint8_t reg) {
  return ReceiveEvent{cycle, row::outgoing_base_word | uint32_t{reg} << 20, event_kind::base_write, reg};
}

inline TileProgramSchedule schedule(std::vector<Sender> senders, std::vector<ReceiveEvent> events, uint32_t horizon) {
  TileProgramSchedule s;
  for (const Sender& x : senders) s.senders.push(x);
  for (const ReceiveEvent& e : events) s.receive_events.push(e);
  s.horizon = horizon;
  return s;
}

// The row of a schedule encoded from scratch.
inline ExchangeResult<row::EncodedRow> encode(TileProgramSchedule s) {
  auto encoded = s.encoded();
  if (!encoded) return std::unexpected(encoded.error());
  return (*encoded)->finish();
}

}  // namespace vyr_codegen::exchange::program::testing

/*
 * Maps fabric topology errors onto exchange errors and renders each ExchangeError kind two ways,
 * as a message and as a debug form. The kind decides which of a_, b_ and reason_ is shown. Kinds
 * with no payload print a fixed text.
 */
#include "vyr_codegen/exchange/program/error.hpp"

namespace vyr_codegen::exchange::program {

ExchangeError ExchangeError::from_topology(const vyr_target::vyr21::fabric::TopologyError& error) {
  using TopologyKind = vyr_target::vyr21::fabric::TopologyError::Kind;
  switch (error.kind()) {
    case TopologyKind::Tile: return tile(error.tile_index());
    case TopologyKind::InvalidMapping: return receiver_set();
  }
  // Reached only for a kind value outside the two enumerators. It is reported like an invalid
  // mapping.
  return receiver_set();
}

std::string ExchangeError::message() const {
  switch (kind_) {
    case Kind::ValidationBudgetExceeded: return "exchange incremental-encoding work budget exhausted";
    case Kind::Tile: return fmt::format("logical tile {} is out of range", a_);
    case Kind::DuplicateTile: return "exchange endpoints must be distinct";
    // Both 0 and values above max_transfer_words land here; e.g. count(4149) reads "exchange count
    // 4149 is outside 1..=4148".
    case Kind::Count: return fmt::format("exchange count {} is outside 1..={}", a_, max_transfer_words);
    case Kind::ReceiverSet: return "invalid multicast receiver set";
    case Kind::Schedule: return fmt::format("exchange schedule is not encodable: {}", reason_);
    case Kind::PlanOffsetRange:
      return fmt::format(
          "exchange event offset {} cycles from the phase-entry sync exceeds the encodable maximum of {} cycles", a_,
          b_);
    // The message prints the address in lower-case hex with no padding, while debug_fmt prints the
    // same value in decimal.
    case Kind::Address: return fmt::format("tile address 0x{:x} is not encodable", a_);
    case Kind::HostPacket: return "host exchange address or length is not encodable";
  }
  return {};
}

void ExchangeError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::ValidationBudgetExceeded: w.write("ValidationBudgetExceeded"); break;
    case Kind::Tile: w.tuple("Tile").field(tile_index()).finish(); break;
    case Kind::DuplicateTile: w.write("DuplicateTile"); break;
    case Kind::Count: w.tuple("Count").field(a_).finish(); break;
    case Kind::ReceiverSet: w.write("ReceiverSet"); break;
    case Kind::Schedule: w.tuple("Schedule").field(reason_).finish(); break;
    // Only this kind prints named fields, as in "PlanOffsetRange { cycles: 600000, maximum: 524288
    // }".
    case Kind::PlanOffsetRange: w.record("PlanOffsetRange").field("cycles", a_).field("maximum", b_).finish(); break;
    case Kind::Address: w.tuple("Address").field(a_).finish(); break;
    case Kind::HostPacket: w.write("HostPacket"); break;
  }
}

}  // namespace vyr_codegen::exchange::program

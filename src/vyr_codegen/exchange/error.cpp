/*
 * Renders each kind of exchange lowering error as a message and as a debug form. A wrapped error
 * uses the text of the error it carries.
 */
#include "vyr_codegen/exchange/error.hpp"

namespace vyr_codegen::exchange {

// Wrapped kinds dereference their payload, which the matching factory always sets. Formatted kinds
// add their one payload, so diagnostic_tile(2) reads "exchange diagnostic refers to missing tile
// 2".
std::string ExchangeLoweringError::message() const {
  switch (kind_) {
    case Kind::Topology: return topology_->message();
    case Kind::Exchange: return exchange_->message();
    case Kind::Storage: return storage_->message();
    case Kind::UnplacedShard: return "exchange refers to an unplaced shard";
    case Kind::InvalidDestination: return "exchange destination is not writable";
    case Kind::UnalignedPayload: return "exchange payload is not a nonempty whole number of words";
    case Kind::SizeMismatch: return "exchange source and destination byte counts differ";
    case Kind::Overflow: return "exchange address arithmetic overflowed";
    case Kind::IncompatibleRepeatRows: return fmt::format("structured-repeat exchange incompatibility: {}", reason_);
    case Kind::DiagnosticTile: return fmt::format("exchange diagnostic refers to missing tile {}", tile_);
    case Kind::Invariant: return fmt::format("exchange-schedule invariant failed: {}", text_);
  }
  // Reached only for a kind value outside the enumerators, in which case the message is empty.
  return {};
}

// Wrapped and payload kinds print as a one-field tuple such as DiagnosticTile(1471); bare kinds
// print their name alone.
void ExchangeLoweringError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::Topology: w.tuple("Topology").field(*topology_).finish(); break;
    case Kind::Exchange: w.tuple("Exchange").field(*exchange_).finish(); break;
    case Kind::Storage: w.tuple("Storage").field(*storage_).finish(); break;
    case Kind::UnplacedShard: w.write("UnplacedShard"); break;
    case Kind::InvalidDestination: w.write("InvalidDestination"); break;
    case Kind::UnalignedPayload: w.write("UnalignedPayload"); break;
    case Kind::SizeMismatch: w.write("SizeMismatch"); break;
    case Kind::Overflow: w.write("Overflow"); break;
    case Kind::IncompatibleRepeatRows: w.tuple("IncompatibleRepeatRows").field(reason_).finish(); break;
    case Kind::DiagnosticTile: w.tuple("DiagnosticTile").field(tile_).finish(); break;
    case Kind::Invariant: w.tuple("Invariant").field(text_).finish(); break;
  }
}

}  // namespace vyr_codegen::exchange

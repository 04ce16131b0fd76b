/*
 * Renders a TileLoweringError in two ways: message() gives a readable sentence and debug_fmt() a
 * structured form named after the kind. Both switch on kind_ and read only what the matching
 * constructor or factory filled: the wrapped error or conflict in inner_, or the numeric slots a_,
 * b_ and c_.
 */
#include "vyr_codegen/tile/error.hpp"

#include <fmt/format.h>

namespace vyr_codegen::tile {

std::string TileLoweringError::message() const {
  switch (kind_) {
    // Wrapped errors hand over their own message. Each std::get relies on the constructors having
    // put into inner_ the alternative that matches kind_.
    case Kind::Kernel: return std::get<kernel::binding::KernelError>(inner_).message();
    case Kind::Address: return std::get<low::storage::AddressError>(inner_).message();
    case Kind::ExchangeDiagnostic: return std::get<exchange::ExchangeLoweringError>(inner_).message();
    case Kind::UnknownExchange: return "tile schedule refers to an unknown exchange phase";
    case Kind::MissingExchangeRow: return fmt::format("exchange phase has no row for tile {}", a_);
    case Kind::NestedRepeat: return "nested finalized repeats are not yet supported";
    case Kind::Overflow: return "tile-program address arithmetic overflowed";
    case Kind::InvalidRepeat: return "repeat iterated input has no placed first block";
    case Kind::MissingExecutionTiles:
      // b_ (execution) is printed before a_ (scheduled), so a_ = 4 and b_ = 2 read "execution has
      // 2 tiles, fewer than the 4 scheduled tiles".
      return fmt::format("execution has {} tiles, fewer than the {} scheduled tiles", b_, a_);
    case Kind::ExchangeCodeMemory:
      // The {:x} fields print lowercase hex after a literal 0x, for example 0x60000.
      return fmt::format("exchange rows occupy 0x{:x}..0x{:x}, beyond executable tile SRAM at 0x{:x}", a_, b_, c_);
    case Kind::ExchangeRowDataConflict: {
      const auto& c = std::get<RowDataConflict>(inner_);
      // The phase and kind go through their debug form, and the addresses go through hex.
      // debug_fmt prints the same addresses as plain numbers, so a row at 0x60000 appears there as
      // 393216.
      return fmt::format("tile {} phase {} exchange row at 0x{:x} shares an SRAM element with transfer {} {} data at 0x{:x}",
                         c.tile, vyr_support::debug(c.phase), c.row_address, c.transfer, vyr_support::debug(c.kind),
                         c.data_address);
    }
  }
  // This is reached only if kind_ holds a value outside the enumerators, since every case above
  // returns.
  return {};
}

void TileLoweringError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::Kernel: w.tuple("Kernel").field(std::get<kernel::binding::KernelError>(inner_)).finish(); break;
    case Kind::Address: w.tuple("Address").field(std::get<low::storage::AddressError>(inner_)).finish(); break;
    case Kind::ExchangeDiagnostic:
      w.tuple("ExchangeDiagnostic").field(std::get<exchange::ExchangeLoweringError>(inner_)).finish();
      break;
    case Kind::UnknownExchange: w.write("UnknownExchange"); break;
    // The slot is a uint32_t. Narrowing it back to uint16_t prints it with the type the factory
    // took it as.
    case Kind::MissingExchangeRow: w.tuple("MissingExchangeRow").field(static_cast<uint16_t>(a_)).finish(); break;
    case Kind::NestedRepeat: w.write("NestedRepeat"); break;
    case Kind::Overflow: w.write("Overflow"); break;
    case Kind::InvalidRepeat: w.write("InvalidRepeat"); break;
    case Kind::MissingExecutionTiles:
      w.record("MissingExecutionTiles")
          .field("scheduled", static_cast<uint16_t>(a_))
          .field("execution", static_cast<uint16_t>(b_))
          .finish();
      break;
    case Kind::ExchangeCodeMemory:
      // These stay uint32_t, since code addresses use the full 32-bit range.
      w.record("ExchangeCodeMemory").field("start", a_).field("end", b_).field("limit", c_).finish();
      break;
    case Kind::ExchangeRowDataConflict: {
      const auto& c = std::get<RowDataConflict>(inner_);
      w.record("ExchangeRowDataConflict")
          .field("tile", c.tile)
          .field("phase", c.phase)
          .field("row_address", c.row_address)
          .field("transfer", c.transfer)
          .field("kind", c.kind)
          .field("data_address", c.data_address)
          .finish();
      break;
    }
  }
}

}  // namespace vyr_codegen::tile

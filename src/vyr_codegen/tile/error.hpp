// The error of turning one tile's work into its supervisor program: a kernel
// or address failure passed through, an exchange diagnosis failure, or one of
// the fixed lowering conditions. It has no cause; package building wraps it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/low/graph.hpp"
#include "vyr_codegen/low/storage.hpp"
#include "vyr_support/error.hpp"

namespace vyr_codegen::tile {

// An exchange row that lies on an SRAM element one of the phase's transfers
// reads or writes.
struct RowDataConflict {
  uint16_t tile = 0;
  low::graph::ExchangePhaseId phase;
  uint32_t row_address = 0;
  uint32_t transfer = 0;
  exchange::ExchangeActivityKind kind = exchange::ExchangeActivityKind::Send;
  uint32_t data_address = 0;

  bool operator==(const RowDataConflict&) const = default;
};

class TileLoweringError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t {
    Kernel = 0,
    Address = 1,
    ExchangeDiagnostic = 2,
    UnknownExchange = 3,
    MissingExchangeRow = 4,
    NestedRepeat = 5,
    Overflow = 6,
    InvalidRepeat = 7,
    MissingExecutionTiles = 8,
    ExchangeCodeMemory = 9,
    ExchangeRowDataConflict = 10,
  };

  TileLoweringError(kernel::binding::KernelError e)  // NOLINT: implicit wrapping
      : kind_(Kind::Kernel), inner_(std::move(e)) {}
  TileLoweringError(low::storage::AddressError e)  // NOLINT: implicit wrapping
      : kind_(Kind::Address), inner_(std::move(e)) {}
  TileLoweringError(exchange::ExchangeLoweringError e)  // NOLINT: implicit wrapping
      : kind_(Kind::ExchangeDiagnostic), inner_(std::move(e)) {}

  static TileLoweringError unknown_exchange() { return TileLoweringError(Kind::UnknownExchange); }
  static TileLoweringError missing_exchange_row(uint16_t tile) {
    TileLoweringError e(Kind::MissingExchangeRow);
    e.a_ = tile;
    return e;
  }
  static TileLoweringError nested_repeat() { return TileLoweringError(Kind::NestedRepeat); }
  static TileLoweringError overflow() { return TileLoweringError(Kind::Overflow); }
  static TileLoweringError invalid_repeat() { return TileLoweringError(Kind::InvalidRepeat); }
  static TileLoweringError missing_execution_tiles(uint16_t scheduled, uint16_t execution) {
    TileLoweringError e(Kind::MissingExecutionTiles);
    e.a_ = scheduled;
    e.b_ = execution;
    return e;
  }
  static TileLoweringError exchange_code_memory(uint32_t start, uint32_t end, uint32_t limit) {
    TileLoweringError e(Kind::ExchangeCodeMemory);
    e.a_ = start;
    e.b_ = end;
    e.c_ = limit;
    return e;
  }
  static TileLoweringError exchange_row_data_conflict(RowDataConflict conflict) {
    TileLoweringError e(Kind::ExchangeRowDataConflict);
    e.inner_ = conflict;
    return e;
  }

  Kind kind() const { return kind_; }
  uint16_t tile() const { return static_cast<uint16_t>(a_); }       // MissingExchangeRow
  uint16_t scheduled() const { return static_cast<uint16_t>(a_); }  // MissingExecutionTiles
  uint16_t execution() const { return static_cast<uint16_t>(b_); }  // MissingExecutionTiles
  uint32_t start() const { return a_; }                             // ExchangeCodeMemory
  uint32_t end() const { return b_; }                               // ExchangeCodeMemory
  uint32_t limit() const { return c_; }                             // ExchangeCodeMemory
  // The wrapped error or conflict of the passing-through variants.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&inner_);
  }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const TileLoweringError&) const = default;

 private:
  explicit TileLoweringError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, kernel::binding::KernelError, low::storage::AddressError,
               exchange::ExchangeLoweringError, RowDataConflict>
      inner_;
  uint32_t a_ = 0;
  uint32_t b_ = 0;
  uint32_t c_ = 0;
};

template <class T>
using TileResult = std::expected<T, TileLoweringError>;

}  // namespace vyr_codegen::tile

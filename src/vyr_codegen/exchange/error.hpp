// The error of exchange lowering as a whole: either an error of a lower layer,
// shown with its own text, or a fixed condition of phase preparation,
// relocation or scheduling. It reports no underlying cause: a wrapped error's
// text is the whole message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_codegen/storage/storage.hpp"
#include "vyr_support/error.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::exchange {

// Holds a kind and at most one payload. Each factory sets the kind and its own payload only,
// leaving the other fields empty or zero, and the private constructor makes the factories the only
// way to build one.
class ExchangeLoweringError final : public vyr_support::Error {
 public:
  // Eleven kinds in all. Topology, Exchange and Storage wrap a lower layer's error;
  // IncompatibleRepeatRows, DiagnosticTile and Invariant carry a reason, a tile and a text
  // respectively; the other five carry nothing.
  enum class Kind : uint8_t {
    Topology,
    Exchange,
    Storage,
    UnplacedShard,
    InvalidDestination,
    UnalignedPayload,
    SizeMismatch,
    Overflow,
    IncompatibleRepeatRows,
    DiagnosticTile,
    Invariant,
  };

  static ExchangeLoweringError topology(vyr_target::vyr21::fabric::TopologyError error) {
    ExchangeLoweringError e(Kind::Topology);
    e.topology_ = std::move(error);
    return e;
  }
  static ExchangeLoweringError exchange(program::ExchangeError error) {
    ExchangeLoweringError e(Kind::Exchange);
    e.exchange_ = std::move(error);
    return e;
  }
  static ExchangeLoweringError storage(storage::StorageError error) {
    ExchangeLoweringError e(Kind::Storage);
    e.storage_ = std::move(error);
    return e;
  }
  static ExchangeLoweringError unplaced_shard() { return ExchangeLoweringError(Kind::UnplacedShard); }
  static ExchangeLoweringError invalid_destination() { return ExchangeLoweringError(Kind::InvalidDestination); }
  static ExchangeLoweringError unaligned_payload() { return ExchangeLoweringError(Kind::UnalignedPayload); }
  static ExchangeLoweringError size_mismatch() { return ExchangeLoweringError(Kind::SizeMismatch); }
  static ExchangeLoweringError overflow() { return ExchangeLoweringError(Kind::Overflow); }
  // `reason` must be a static text.
  static ExchangeLoweringError incompatible_repeat_rows(std::string_view reason) {
    ExchangeLoweringError e(Kind::IncompatibleRepeatRows);
    // Only the view is stored, not the characters, so the text must outlive the error; this is the
    // reason for the static-text rule.
    e.reason_ = reason;
    return e;
  }
  static ExchangeLoweringError diagnostic_tile(uint16_t tile) {
    ExchangeLoweringError e(Kind::DiagnosticTile);
    e.tile_ = tile;
    return e;
  }
  // Unlike reason, this text is owned, so it may be built at run time, for example from a phase
  // number and two horizons.
  static ExchangeLoweringError invariant(std::string text) {
    ExchangeLoweringError e(Kind::Invariant);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // Each optional is empty unless kind() is the matching wrapped kind.
  const std::optional<vyr_target::vyr21::fabric::TopologyError>& topology_error() const { return topology_; }
  const std::optional<program::ExchangeError>& exchange_error() const { return exchange_; }
  const std::optional<storage::StorageError>& storage_error() const { return storage_; }
  std::string_view reason() const { return reason_; }      // IncompatibleRepeatRows
  uint16_t tile() const { return tile_; }                  // DiagnosticTile
  const std::string& text() const { return text_; }        // Invariant

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  // Compares every payload, not just the kind, so DiagnosticTile errors for tiles 1 and 2 are
  // unequal.
  bool operator==(const ExchangeLoweringError& other) const {
    return kind_ == other.kind_ && topology_ == other.topology_ && exchange_ == other.exchange_ &&
           storage_ == other.storage_ && reason_ == other.reason_ && tile_ == other.tile_ && text_ == other.text_;
  }

 private:
  explicit ExchangeLoweringError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<vyr_target::vyr21::fabric::TopologyError> topology_;
  std::optional<program::ExchangeError> exchange_;
  std::optional<storage::StorageError> storage_;
  std::string_view reason_;
  uint16_t tile_ = 0;
  std::string text_;
};

// Result of the lowering steps: either the value or an ExchangeLoweringError.
template <class T>
using LoweringResult = std::expected<T, ExchangeLoweringError>;

// A failed lowering result carrying an exchange program error.
inline std::unexpected<ExchangeLoweringError> exchange_failure(program::ExchangeError error) {
  // Used wherever a program-level error ends a lowering step, such as a failed decode of a
  // diagnostic row.
  return std::unexpected(ExchangeLoweringError::exchange(std::move(error)));
}

}  // namespace vyr_codegen::exchange

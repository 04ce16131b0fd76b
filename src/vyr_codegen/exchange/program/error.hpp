// The one error type of the exchange program layer: transfer plans, the phase
// program builder, the row encoder and decoder, and the host exchange
// programs. Encoding failures are `Schedule` with a fixed reason text that
// names the broken rule; callers tell reasons apart by that text only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vyr_support/error.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::exchange::program {

// Largest payload of one transfer, in transfer units.
inline constexpr uint32_t max_transfer_words = 4148;

class ExchangeError final : public vyr_support::Error {
 public:
  enum class Kind : uint16_t {
    ValidationBudgetExceeded,
    Tile,
    DuplicateTile,
    Count,
    ReceiverSet,
    Schedule,
    PlanOffsetRange,
    Address,
    HostPacket,
  };

  static ExchangeError validation_budget_exceeded() { return ExchangeError(Kind::ValidationBudgetExceeded); }
  static ExchangeError tile(uint16_t tile) { return ExchangeError(Kind::Tile, tile); }
  static ExchangeError duplicate_tile() { return ExchangeError(Kind::DuplicateTile); }
  static ExchangeError count(uint32_t words) { return ExchangeError(Kind::Count, words); }
  static ExchangeError receiver_set() { return ExchangeError(Kind::ReceiverSet); }
  // `reason` must be a static text.
  static ExchangeError schedule(std::string_view reason) {
    ExchangeError e(Kind::Schedule);
    e.reason_ = reason;
    return e;
  }
  static ExchangeError plan_offset_range(uint32_t cycles, uint32_t maximum) {
    return ExchangeError(Kind::PlanOffsetRange, cycles, maximum);
  }
  static ExchangeError address(uint32_t address) { return ExchangeError(Kind::Address, address); }
  static ExchangeError host_packet() { return ExchangeError(Kind::HostPacket); }
  // `Tile` keeps its tile; an invalid mapping is an invalid receiver set.
  static ExchangeError from_topology(const vyr_target::vyr21::fabric::TopologyError& error);

  Kind kind() const { return kind_; }
  uint16_t tile_index() const { return static_cast<uint16_t>(a_); }  // Tile
  uint32_t words() const { return a_; }                               // Count
  std::string_view reason() const { return reason_; }                 // Schedule
  uint32_t cycles() const { return a_; }                              // PlanOffsetRange
  uint32_t maximum() const { return b_; }                             // PlanOffsetRange
  uint32_t address_value() const { return a_; }                       // Address
  bool is_schedule(std::string_view reason) const { return kind_ == Kind::Schedule && reason_ == reason; }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const ExchangeError& other) const {
    return kind_ == other.kind_ && a_ == other.a_ && b_ == other.b_ && reason_ == other.reason_;
  }

 private:
  explicit ExchangeError(Kind kind, uint32_t a = 0, uint32_t b = 0) : kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  uint32_t a_;
  uint32_t b_;
  std::string_view reason_;
};

template <class T>
using ExchangeResult = std::expected<T, ExchangeError>;

inline std::unexpected<ExchangeError> schedule_error(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

}  // namespace vyr_codegen::exchange::program

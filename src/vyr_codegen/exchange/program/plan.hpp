// Transfer plans: one exchange transfer described relative to its own start:
// the send word the source tile executes, the cycle window of that send, and
// for every receiving tile the incoming-control events that steer the data
// into its memory. Plans come from the board topology alone; the phase
// program builder places them at absolute cycles with the timing operations
// below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_codegen/exchange/program/schedule.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::exchange::program {

using vyr_target::vyr21::fabric::Topology;

struct PlannedSend {
  // Copied into the row's send-address records.
  uint32_t transfer = 0;
  // The first send word: an Explicit send of min(words, 64) units.
  uint32_t word = 0;

  bool operator==(const PlannedSend&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One receiving tile of a plan; cycles are relative to the transfer's offset.
struct Receiver {
  // One-cycle incoming controls, sorted by cycle.
  std::vector<ReceiveEvent> events;
  std::optional<uint32_t> teardown;
  std::optional<uint32_t> select;
  std::optional<uint32_t> route;
  std::optional<uint32_t> route_end;
  std::optional<uint32_t> pointer;
  // Where the payload lands in the receiver's memory.
  std::optional<uint32_t> address;
  // The last cycle this receive occupies on the tile.
  uint32_t horizon = 0;
  bool paired = false;

  bool operator==(const Receiver&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct TransferPlan {
  std::vector<Receiver> receivers;
  PlannedSend send;
  // Payload in transfer units (4 bytes, 8 for a paired plan), 1..=4148.
  uint32_t words = 0;
  uint32_t send_start = 0;
  uint32_t send_end = 0;
  uint32_t send_horizon = 0;

  bool operator==(const TransferPlan&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The absolute timing of one receiver of a placed transfer.
struct ScheduledPayloadTiming {
  uint32_t payload_start = 0;
  uint32_t payload_end = 0;
  uint32_t horizon = 0;

  bool operator==(const ScheduledPayloadTiming&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One receiver placed at an absolute offset.
struct ReceiveWindow {
  std::vector<ReceiveEvent> events;
  std::optional<uint32_t> address;
  uint32_t source_start = 0;
  uint32_t source_end = 0;
  uint32_t payload_start = 0;
  uint32_t payload_end = 0;
  uint32_t horizon = 0;
  bool continues_route = false;

  bool operator==(const ReceiveWindow&) const = default;
};

struct ReceiverTiming {
  std::optional<uint32_t> pointer;
  uint32_t source = 0;
  uint32_t teardown = 0;
  uint32_t horizon = 0;

  bool operator==(const ReceiverTiming&) const = default;
};

// Whether tiles[i] already appears among tiles[0..i).
bool repeats_earlier(std::span<const uint16_t> tiles, size_t i);
// The first index i for which `repeats_earlier(tiles, i)` holds, or the
// number of tiles when none repeats; linear in the count for long lists.
size_t first_repeat(std::span<const uint16_t> tiles);

ExchangeResult<TransferPlan> point_to_point(const Topology& topology, uint16_t source, uint16_t destination,
                                            uint32_t words);
ExchangeResult<TransferPlan> multicast(const Topology& topology, uint16_t source, std::span<const uint16_t> receivers,
                                       uint32_t words, uint32_t schedule_offset);
// A two-link send of 64-bit units received by pairs of neighbouring tiles.
ExchangeResult<TransferPlan> paired_multicast(const Topology& topology, uint16_t source,
                                              std::span<const uint16_t> receivers, uint32_t words);
// The same plans written over `plan`, whose receivers keep the capacity of
// their event lists: a broadcast plans one receiver per receiving tile, and
// a schedule plans every transfer it places. `plan` is unspecified after a
// failure.
ExchangeResult<void> point_to_point_into(const Topology& topology, uint16_t source, uint16_t destination,
                                        uint32_t words, TransferPlan& plan);
ExchangeResult<void> multicast_into(const Topology& topology, uint16_t source, std::span<const uint16_t> receivers,
                                    uint32_t words, uint32_t schedule_offset, TransferPlan& plan);
ExchangeResult<void> paired_multicast_into(const Topology& topology, uint16_t source,
                                           std::span<const uint16_t> receivers, uint32_t words, TransferPlan& plan);
// The plans above with only receivers[index] built, as the plan's one
// receiver, or none when `index` is past the list; every receiver is checked,
// so they succeed and fail as the whole plans do. For a caller that looks at
// one receiver of a broadcast, or only at whether it can be planned.
ExchangeResult<void> multicast_receiver_into(const Topology& topology, uint16_t source,
                                             std::span<const uint16_t> receivers, uint32_t words,
                                             uint32_t schedule_offset, size_t index, TransferPlan& plan);
ExchangeResult<void> paired_multicast_receiver_into(const Topology& topology, uint16_t source,
                                                    std::span<const uint16_t> receivers, uint32_t words,
                                                    size_t index, TransferPlan& plan);

ExchangeResult<void> patch_sender_address(PlannedSend& send, uint32_t address);
ExchangeResult<void> patch_receiver_address(Receiver& receiver, uint32_t address);

// The receiver with every cycle moved `base` later.
ExchangeResult<Receiver> receive_row_timing_from_base(const Receiver& receiver, uint32_t base);
ExchangeResult<ReceiveWindow> scheduled_receive_window(const Receiver& receiver, uint32_t base, uint32_t words,
                                                       const std::optional<IncomingStream>& previous);
// The same window written over `w`, whose event list keeps its capacity;
// `w` is unspecified after a failure.
ExchangeResult<void> scheduled_receive_window_into(const Receiver& receiver, uint32_t base, uint32_t words,
                                                   const std::optional<IncomingStream>& previous, ReceiveWindow& w);
ExchangeResult<ReceiverTiming> scheduled_receiver_timing(const Receiver& receiver, uint32_t base);

// The receiver of an ordinary (32-bit) send: select at `select_cycle`, the
// data `row_delay` cycles further on its way to the tile's row.
Receiver ordinary_receiver(uint32_t words, uint32_t row_delay, uint32_t select_cycle, uint16_t sender_physical,
                           uint32_t address);
// One tile of a receiving pair; `earliest` is the plan's smallest paired mux time.
ExchangeResult<Receiver> paired_receiver(const Topology& topology, uint16_t source, uint16_t receiver, uint32_t words,
                                         int32_t earliest);

}  // namespace vyr_codegen::exchange::program

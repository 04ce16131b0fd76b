// Replay of one compiled exchange phase on its own: every word the phase
// reads or writes starts as a token unique to its (tile, address), the phase
// is simulated on the host event by event to know the memory it leaves, and
// a standalone application runs the phase's rows and stops every tile at a
// breakpoint where the touched words are sampled and checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/package.hpp"
#include "vyr_codegen/package/tile_program.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_driver/device.hpp"
#include "vyr_e2e_test/exchange_stress.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::exchange_stress {

using vyr_codegen::exchange::ExchangeActivity;
using vyr_codegen::exchange::ExchangeActivityKind;

// Tile memory the replay tracks: word address to word.
using WordMap = std::map<uint32_t, uint32_t>;
// (logical tile, word address)
using WordLocation = std::pair<uint16_t, uint32_t>;
using TokenLocations = std::map<uint32_t, std::vector<WordLocation>>;

// The word a replay presets at `address` of logical tile `tile`; distinct
// for every location, so a word that arrives names where it came from.
uint32_t replay_token(uint16_t tile, uint32_t address);

// Contiguous runs of the tracked words, per tile in ascending tile then
// address order; `words[t]` is logical tile t.
std::vector<ExpectedSpan> memory_spans(std::span<const WordMap> words);

// One transfer of the phase as the replay sees it.
struct ReplayTransfer {
  std::vector<std::pair<uint16_t, ExchangeActivity>> receivers;  // in discovery order
  ExchangeActivity sender;
};

// A send snapshots the sender's buffer at its start cycle; a receive
// delivers the snapshot at the receiver's horizon.
struct ReplayEvent {
  enum class Kind : uint8_t { Receive = 0, Send = 1 };
  uint32_t cycle = 0;
  Kind kind = Kind::Send;  // also the order among events of one cycle
  uint16_t tile = 0;
  uint32_t transfer = 0;
  uint32_t address = 0;
  uint32_t words = 0;  // of a send
};

// The events of the transfers, (transfer index, sender tile, transfer) in
// ascending index, ordered by cycle with receives before sends.
std::vector<ReplayEvent> replay_events(
    std::span<const std::tuple<uint32_t, uint16_t, ReplayTransfer>> transfers);

// Applies the events in order to `memory` (per logical tile).
std::expected<void, vyr_support::AnyError> simulate_replay(size_t phase, std::span<const ReplayEvent> events,
                                                           std::vector<WordMap>& memory);

// Everything of a replay but its application: what the builder checks,
// simulates and lays out before the package is built.
struct PhaseReplayPlan {
  std::vector<vyr_codegen::supervisor::TileProgram> programs;  // one per board tile
  std::vector<vyr_codegen::package::TileProgramData> data;
  std::vector<ExpectedSpan> spans;
  std::vector<std::vector<ExchangeActivity>> activities;
  TokenLocations token_locations;
  size_t transfers = 0;
  size_t active_tiles = 0;
  size_t overlapping_tiles = 0;
  uint32_t event_cycles = 0;
};

// Checks, tokenizes and simulates phase `phase` of `phases` for a board of
// `board_tiles` logical tiles.
std::expected<PhaseReplayPlan, vyr_support::AnyError> plan_phase_replay(
    std::span<const vyr_codegen::exchange::PhysicalExchangePhase> phases, size_t phase, size_t board_tiles);

// The builder's summary line, without its line break.
std::string replay_summary(size_t phase, const PhaseReplayPlan& plan);

struct PhaseReplayPackage {
  vyr_package::Application application;
  std::vector<ExpectedSpan> spans;
  std::vector<std::vector<ExchangeActivity>> activities;  // per logical tile
  size_t phase = 0;
  TokenLocations token_locations;

  // One poll of the replay's "run" call: nothing until every tile stopped at
  // the breakpoint; then the sampled words are read and compared, the sample
  // line printed and every tile resumed, and `done` set.
  std::expected<void, vyr_support::AnyError> service_readback(const vyr_driver::Device& device, uint64_t samples,
                                                              std::span<const uint16_t> tiles, bool& done) const;
};

// The replay application of phase `phase` of a compiled package; prints the
// summary line on standard error.
std::expected<PhaseReplayPackage, vyr_support::AnyError> build_phase_replay(
    const vyr_codegen::package::CompiledPackage& package, size_t phase, const vyr_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

// (address, expected word) per logical tile, ascending by address.
using ReplaySamples = std::map<uint16_t, std::vector<std::pair<uint32_t, uint32_t>>>;

// At most `limit` words of the spans, systematically spread: the first word
// of evenly spread spans, then last words, then evenly spaced positions.
ReplaySamples replay_samples(std::span<const ExpectedSpan* const> spans, uint64_t limit);

// What explains one differing word: where the expected and the actual word
// started, and the activities around it.
struct ReplayMismatch {
  using Covering = std::tuple<uint32_t, ExchangeActivityKind, uint32_t, uint32_t, uint32_t>;
  using Overlapping = std::tuple<uint32_t, ExchangeActivityKind, uint32_t, uint32_t, uint32_t, uint32_t>;
  using Endpoint = std::tuple<uint16_t, uint32_t, ExchangeActivityKind, uint32_t, uint32_t, uint32_t, uint32_t>;
  using Conflict = std::tuple<uint16_t, ExchangeActivityKind, uint32_t, uint32_t, ExchangeActivityKind, uint32_t,
                              uint32_t, uint32_t, uint32_t>;

  uint32_t address = 0;
  uint32_t expected = 0;
  uint32_t actual = 0;
  std::optional<std::vector<WordLocation>> expected_origin;
  std::optional<std::vector<WordLocation>> actual_origin;
  std::vector<Covering> covering;
  std::vector<Overlapping> overlapping;
  std::vector<Endpoint> endpoints;
  std::vector<Conflict> conflicts;

  // The nine fields as one tuple.
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

ReplayMismatch replay_mismatch(const PhaseReplayPackage& package, uint16_t tile, uint32_t address, uint32_t expected,
                               uint32_t actual);

}  // namespace vyr_e2e_test::exchange_stress

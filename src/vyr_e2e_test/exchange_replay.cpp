/*
 * Builds a standalone replay of one compiled exchange phase. plan_phase_replay checks the phase's
 * per-tile metadata and gives every board tile a three-step program. It groups the phase's
 * activities by transfer index and presets every word they touch to replay_token of its tile and
 * address. replay_events then orders the sends and receives by cycle, and simulate_replay applies
 * them to a copy of that memory. The untouched copy becomes the data preloaded into the
 * application, and the simulated one becomes the spans expected at the breakpoint.
 * build_phase_replay passes the plan to the tile program package builder and keeps the spans,
 * activities and token locations for the readback.
 */
#include "vyr_e2e_test/exchange_replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>

#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_e2e_test::exchange_stress {

namespace {

using vyr_codegen::exchange::PhysicalExchangePhase;
using vyr_codegen::supervisor::TileAddress;
using vyr_codegen::supervisor::TileProgram;
using vyr_codegen::supervisor::TileStep;
using vyr_support::AnyError;

// Every tile's exchange row is placed at replay_row_address. The delay step uses delay_address
// both as its single address and as the one entry of its address list.
constexpr uint32_t replay_row_address = 0x5C000;
constexpr uint32_t delay_address = 0x60000;
// A word offset from here on no longer fits a 32-bit byte offset.
constexpr uint64_t word_offset_limit = uint64_t{1} << 30;

// The activities of one transfer index, gathered across tiles. A second Send for the same index is
// rejected. Receivers are kept in scan order: ascending tile, then each tile's activity order.
struct TransferEntry {
  std::optional<std::pair<uint16_t, ExchangeActivity>> sender;
  std::vector<std::pair<uint16_t, ExchangeActivity>> receivers;
};

// Returned when the board size, the phase's tile count or the phase index does not fit its
// narrower integer type.
std::unexpected<AnyError> conversion_failure() { return failure(vyr_support::IntegerConversionError()); }

// The three steps every tile runs: its row of the phase, the one-unit worker
// delay, and the breakpoint where the run reads the tiles.
TileProgram replay_program(uint16_t tile, std::vector<uint32_t> row, bool participates, uint32_t incoming_base,
                           uint32_t phase) {
  // A tile that does not participate still carries its row, but with `active` false. incoming_base
  // is the tile's receive address from the phase.
  TileStep::Exchange exchange;
  exchange.row = {std::move(row), replay_row_address};
  exchange.active = participates;
  exchange.incoming_base = incoming_base;
  TileStep::Compute delay{"static_worker_delay",
                          TileAddress::absolute(delay_address),
                          {TileAddress::absolute(delay_address)},
                          {1},
                          std::nullopt,
                          std::nullopt};
  // The checkpoint carries the phase index as its operation. The readback requires every stopped
  // tile to report PatchedBreak0.
  TileStep::Checkpoint stop;
  stop.operation = phase;
  stop.breakpoint = 0;
  return TileProgram{{TileStep{std::move(exchange)}, TileStep{std::move(delay)}, TileStep{stop}}, tile};
}

// The first word index of the activity whose address no longer fits, as the
// build reports it: the word offset limit before the address overflow.
std::optional<std::string> activity_range_fault(const ExchangeActivity& activity) {
  // Counts the words from `address` up to 2^32, rounded up. For example, address 0xFFFFFFF0 gives
  // (16+3)/4 = 4, so word index 4 would wrap. Address 0 gives 2^30.
  const uint64_t first_overflowing = ((uint64_t{1} << 32) - activity.address + 3) / 4;
  // The offset fault wins only when the 2^30 limit is reached no later than the wrap. At address 0
  // (first_overflowing 2^30), 2^30+1 words give an offset overflow. At address 0x1000
  // (first_overflowing 2^30-1024), the same count gives an address overflow.
  if (activity.words > word_offset_limit && word_offset_limit <= first_overflowing) return "activity offset overflow";
  if (activity.words > first_overflowing) return "activity address overflow";
  return std::nullopt;
}

// Half-open cycle intervals [start, end), so an activity ending at cycle 20 does not overlap one
// starting at 20.
bool intervals_overlap(const ExchangeActivity& a, const ExchangeActivity& b) {
  return a.start < b.end && b.start < a.end;
}

// Counts the tiles where one of their own sends overlaps one of their own receives in time. Each
// tile counts at most once, and the check is quadratic in the tile's activity count.
size_t overlapping_tiles(const std::vector<std::vector<ExchangeActivity>>& activities) {
  size_t count = 0;
  for (const auto& tile : activities) {
    const bool overlaps = std::any_of(tile.begin(), tile.end(), [&](const ExchangeActivity& s) {
      return s.kind == ExchangeActivityKind::Send &&
             std::any_of(tile.begin(), tile.end(), [&](const ExchangeActivity& r) {
               return r.kind == ExchangeActivityKind::Receive && intervals_overlap(s, r);
             });
    });
    if (overlaps) ++count;
  }
  return count;
}

// Low byte first, so 0x11223344 becomes 44 33 22 11.
std::vector<uint8_t> little_endian_bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (uint32_t w : words) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(w >> shift));
  }
  return bytes;
}

}  // namespace

uint32_t replay_token(uint16_t tile, uint32_t address) {
  // Mixes the tile number, scaled by a constant, with the word index rotated right by 19 and a
  // constant mask. The two low address bits are dropped, so only word-aligned addresses are told
  // apart.
  return (uint32_t{tile} * 0x9E3779B9u) ^ std::rotr(address >> 2, 19) ^ 0xA5A55A5Au;
}

std::vector<ExpectedSpan> memory_spans(std::span<const WordMap> words) {
  std::vector<ExpectedSpan> spans;
  for (size_t t = 0; t < words.size(); ++t) {
    std::optional<ExpectedSpan> open;
    for (const auto& [address, word] : words[t]) {
      // WordMap iterates in ascending address order, so a run continues while each address is
      // exactly 4 past the run's last word. Addresses 0x100, 0x104, 0x10C give a 2-word span at
      // 0x100 and a 1-word span at 0x10C.
      if (open && address == static_cast<uint32_t>(open->address + 4 * open->words.size())) {
        open->words.push_back(word);
        continue;
      }
      if (open) spans.push_back(std::move(*open));
      // A run never crosses tiles: `open` is reset for each tile, so every span has at least one
      // word.
      open = ExpectedSpan{{word}, address, static_cast<uint16_t>(t)};
    }
    if (open) spans.push_back(std::move(*open));
  }
  return spans;
}

std::vector<ReplayEvent> replay_events(std::span<const std::tuple<uint32_t, uint16_t, ReplayTransfer>> transfers) {
  std::vector<ReplayEvent> events;
  for (const auto& [index, sender_tile, transfer] : transfers) {
    const ExchangeActivity& s = transfer.sender;
    // A send fires at the sender's start cycle and carries the buffer length. A receive fires at
    // the receiver's horizon with 0 words, because the snapshot supplies the length.
    events.push_back({s.start, ReplayEvent::Kind::Send, sender_tile, index, s.address, s.words});
    for (const auto& [tile, r] : transfer.receivers) {
      events.push_back({r.horizon, ReplayEvent::Kind::Receive, tile, index, r.address, 0});
    }
  }
  // Events of one cycle and kind touch different words unless the schedule
  // itself is ambiguous; their order is left open.
  std::sort(events.begin(), events.end(), [](const ReplayEvent& a, const ReplayEvent& b) {
    // Receive (0) sorts before Send (1) within one cycle. If a receive's horizon equals its own
    // transfer's send start, the receive is applied first, and simulate_replay reports that it
    // completes before its snapshot.
    return std::pair(a.cycle, a.kind) < std::pair(b.cycle, b.kind);
  });
  return events;
}

std::expected<void, AnyError> simulate_replay(size_t phase, std::span<const ReplayEvent> events,
                                              std::vector<WordMap>& memory) {
  // Snapshots keyed by transfer index. Data is copied at the send, so a later write to the
  // sender's buffer does not change what the receivers get.
  std::map<uint32_t, std::vector<uint32_t>> snapshots;
  for (const ReplayEvent& e : events) {
    // An out-of-range tile aborts the process rather than returning an error.
    if (e.tile >= memory.size()) vyr_support::fatal(fmt::format("replay event on untracked tile {}", e.tile));
    WordMap& tile = memory[e.tile];
    if (e.kind == ReplayEvent::Kind::Send) {
      std::vector<uint32_t> words;
      words.reserve(e.words);
      for (uint32_t k = 0; k < e.words; ++k) {
        const uint32_t address = e.address + 4 * k;
        const auto found = tile.find(address);
        // A send may only read words the plan seeded; any other address fails the phase.
        if (found == tile.end()) {
          return run_failure(fmt::format("phase {} transfer {} reads untracked tile {} address 0x{:x}", phase,
                                         e.transfer, e.tile, address));
        }
        words.push_back(found->second);
      }
      // A later send with the same index replaces the earlier snapshot.
      snapshots[e.transfer] = std::move(words);
      continue;
    }
    const auto snapshot = snapshots.find(e.transfer);
    if (snapshot == snapshots.end()) {
      return run_failure(
          fmt::format("phase {} transfer {} completes a receive before its send snapshot", phase, e.transfer));
    }
    for (size_t i = 0; i < snapshot->second.size(); ++i) {
      // Writes the sender's word count, not the receiver's; plan_phase_replay has already required
      // the two to match. Missing map entries are created.
      tile[static_cast<uint32_t>(e.address + 4 * i)] = snapshot->second[i];
    }
  }
  return {};
}

std::expected<PhaseReplayPlan, AnyError> plan_phase_replay(std::span<const PhysicalExchangePhase> phases,
                                                           size_t phase, size_t board_tiles) {
  if (phase >= phases.size()) return run_failure(fmt::format("exchange phase {} is out of range", phase));
  const PhysicalExchangePhase& p = phases[phase];

  // The board size and the phase's tile count must both fit uint16_t.
  const auto board = vyr_support::checked_cast<uint16_t>(board_tiles);
  const auto tiles = vyr_support::checked_cast<uint16_t>(p.rows.size());
  if (!board || !tiles) return conversion_failure();
  // active, receive_addresses and activities must each hold one entry per row.
  if (p.active.size() != *tiles || p.receive_addresses.size() != *tiles || p.activities.size() != *tiles) {
    return run_failure(fmt::format("exchange phase {} has inconsistent per-tile metadata", phase));
  }

  // Any non-empty row patch list or any set outgoing base stops the replay here. Only phases whose
  // rows can be used as encoded are replayed.
  const bool patched =
      std::any_of(p.row_patches.begin(), p.row_patches.end(), [](const auto& l) { return !l.empty(); });
  const bool relocated =
      std::any_of(p.outgoing_bases.begin(), p.outgoing_bases.end(), [](const auto& b) { return b.has_value(); });
  if (patched || relocated) {
    return run_failure(
        fmt::format("exchange phase {} uses repeat relocation; replay a concrete iteration instead", phase));
  }

  const auto identifier = vyr_support::checked_cast<uint32_t>(phase);
  if (!identifier) return conversion_failure();
  PhaseReplayPlan plan;
  plan.programs.reserve(*board);
  // Board tiles past the phase's tiles get the inactive encoded row, are marked as not
  // participating and use incoming base 0. Every board tile therefore carries the same three
  // steps.
  for (uint16_t t = 0; t < *board; ++t) {
    if (t < *tiles) {
      plan.programs.push_back(replay_program(t, p.rows[t].words, p.active[t], p.receive_addresses[t], *identifier));
    } else {
      plan.programs.push_back(
          replay_program(t, vyr_codegen::exchange::program::row::EncodedRow::inactive().words, false, 0, *identifier));
    }
  }

  // Every word any activity touches starts as its own token.
  std::vector<WordMap> initial(*tiles);
  // An ordered map keyed by transfer index, so transfers come out in ascending index, as
  // replay_events expects.
  std::map<uint32_t, TransferEntry> table;
  for (uint16_t j = 0; j < *tiles; ++j) {
    for (const ExchangeActivity& a : p.activities[j]) {
      // Alignment is checked before the range check and before tokenizing.
      if (a.address % 4 != 0) {
        return run_failure(
            fmt::format("phase {} transfer {} has unaligned address 0x{:x}", phase, a.transfer, a.address));
      }
      if (a.kind == ExchangeActivityKind::Send) {
        TransferEntry& entry = table[a.transfer];
        if (entry.sender) {
          return run_failure(fmt::format("phase {} transfer {} has multiple senders", phase, a.transfer));
        }
        entry.sender.emplace(j, a);
      } else if (a.kind == ExchangeActivityKind::Receive) {
        table[a.transfer].receivers.emplace_back(j, a);
      }
      // Once this check passes, `a.address + 4 * k` stays below 2^32 for every k < words, so the
      // 32-bit addresses below never wrap.
      if (auto fault = activity_range_fault(a)) return run_failure(*fault);
      for (uint32_t k = 0; k < a.words; ++k) {
        const uint32_t address = a.address + 4 * k;
        // Receive buffers are seeded too, so a word no transfer overwrites keeps its token. An
        // address covered by several activities is seeded once.
        initial[j].try_emplace(address, replay_token(j, address));
      }
    }
  }

  std::vector<std::tuple<uint32_t, uint16_t, ReplayTransfer>> transfers;
  // Each transfer needs exactly one sender, at least one receiver, and the same word count on
  // every receiver.
  for (auto& [index, entry] : table) {
    if (!entry.sender) return run_failure(fmt::format("phase {} transfer {} has no sender", phase, index));
    if (entry.receivers.empty()) return run_failure(fmt::format("phase {} transfer {} has no receivers", phase, index));
    const uint32_t words = entry.sender->second.words;
    if (std::any_of(entry.receivers.begin(), entry.receivers.end(),
                    [&](const auto& r) { return r.second.words != words; })) {
      return run_failure(fmt::format("phase {} transfer {} has inconsistent word counts", phase, index));
    }
    // The receivers are moved out; the table is not read again afterwards.
    transfers.emplace_back(index, entry.sender->first,
                           ReplayTransfer{std::move(entry.receivers), entry.sender->second});
  }

  // `initial` stays the preload; `current` becomes the memory expected at the breakpoint.
  std::vector<WordMap> current = initial;
  const std::vector<ReplayEvent> events = replay_events(transfers);
  if (auto simulated = simulate_replay(phase, events, current); !simulated) return std::unexpected(simulated.error());

  // The preloaded words go into the application as little-endian byte images, one per contiguous
  // run.
  for (ExpectedSpan& span : memory_spans(initial)) {
    plan.data.push_back({little_endian_bytes(span.words), span.address, span.tile});
  }
  plan.spans = memory_spans(current);
  for (uint16_t j = 0; j < *tiles; ++j) {
    // Inverts the preload, mapping each token to every (tile, address) that started with it, so
    // the readback can tell where a word came from.
    for (const auto& [address, token] : initial[j]) plan.token_locations[token].emplace_back(j, address);
  }
  plan.activities = p.activities;
  plan.transfers = transfers.size();
  plan.active_tiles = static_cast<size_t>(std::count(p.active.begin(), p.active.end(), true));
  plan.overlapping_tiles = overlapping_tiles(p.activities);
  // The phase's horizon is reported as its event cycle count.
  plan.event_cycles = p.horizon;
  return plan;
}

std::string replay_summary(size_t phase, const PhaseReplayPlan& plan) {
  return fmt::format(
      "exchangeReplay phase={} transfers={} activeTiles={} overlappingTiles={} eventCycles={} touchedSpans={}", phase,
      plan.transfers, plan.active_tiles, plan.overlapping_tiles, plan.event_cycles, plan.spans.size());
}

std::expected<PhaseReplayPackage, AnyError> build_phase_replay(const vyr_codegen::package::CompiledPackage& package,
                                                               size_t phase, const vyr_elf::Toolchain& toolchain,
                                                               const std::filesystem::path& runtime_source) {
  // The board size is the tile count of the k537 topology, so tiles the phase leaves unused also
  // get programs.
  VYR_TRY_ASSIGN(plan, plan_phase_replay(package.exchange_phases, phase,
                                         vyr_target::vyr21::fabric::Topology::k537().size()));
  auto application =
      vyr_codegen::package::tile_program::build_tile_program_package(plan.programs, plan.data, {}, toolchain,
                                                                      runtime_source);
  if (!application) return failure(std::move(application.error()));
  // The summary is printed only after the application has been built, and flushed right away.
  fmt::print(stderr, "{}\n", replay_summary(phase, plan));
  std::fflush(stderr);
  // The programs and data were consumed by the builder. The package keeps only what
  // service_readback and replay_mismatch read.
  return PhaseReplayPackage{std::move(*application), std::move(plan.spans), std::move(plan.activities), phase,
                            std::move(plan.token_locations)};
}

}  // namespace vyr_e2e_test::exchange_stress

/*
 * Polls every tile's supervisor, context 0, until each counts as finished or the device clock
 * passes a deadline, then checks worker contexts 1 to 6 for any nonzero state. A supervisor
 * finishes in state 0, or in state 3 when it stopped with an invalid-program-counter exception
 * exactly at the completed symbol's address and its completion word reads 1. On timeout,
 * progress_states reads the states again and rewrites accepted state-3 tiles to 0.
 * summarize_states then counts them, and unfinished_reasons explains the rest. Every listing stops
 * at listed_limit entries, and every physical tile id is narrowed by device_tile before any read
 * of that tile.
 */
#include "vyr_e2e_test/completion.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <set>
#include <tuple>

#include "vyr_driver/tile_debug.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_e2e_test::completion {

namespace {

using vyr_support::AnyError;

// Caps each list in a failure message: unexpected states, reasons and busy workers. With twenty
// busy workers only the first sixteen, in tile then context order, are shown.
constexpr size_t listed_limit = 16;
// Context 0 is the supervisor, so the worker check reads contexts 1 through this count.
constexpr uint32_t worker_contexts = 6;
// Time slept on the device clock between polling passes while some tile is unfinished and the
// deadline has not passed.
constexpr std::chrono::microseconds poll_interval{100};

// A supervisor stopped in state 3 counts as finished only when it stopped on
// an invalid program counter at the completion routine and the tile wrote 1
// into its completion word.
std::expected<bool, AnyError> stopped_at_completion(const vyr_driver::Device& device, uint16_t tile,
                                                    const vyr_package::TileImage& image, uint32_t completed_address) {
  // The status is read first, and only an InvalidProgramCounter exception leads to the program
  // counter and completion word reads. Any other exception fails the check with no further reads.
  auto status = device.read_tile_context_status(tile, 0);
  if (!status) return failure(status.error());
  if (vyr_driver::tile_exception_from_status(*status) != vyr_driver::TileException::InvalidProgramCounter) {
    return false;
  }
  auto pc = device.read_tile_program_counter(tile, 0);
  if (!pc) return failure(pc.error());
  // Exact match only: a program counter one word past or before the routine does not count.
  if (*pc != completed_address) return false;
  // The word comes from the tile image's completion_address, not the symbol, and must hold exactly
  // 1; 0 or 2 both fail.
  auto word = device.read_tile_word(tile, image.completion_address);
  if (!word) return failure(word.error());
  return *word == 1;
}

// The first symbol of the completed routine's name, if the package has it.
std::optional<uint32_t> completed_symbol_address(const vyr_package::Application& application) {
  // Linear scan over the symbols in package order that returns the first exact name match. A later
  // symbol of the same name is never reached.
  for (const auto& symbol : application.debug_symbols) {
    if (symbol.name == completed_symbol) return symbol.address;
  }
  return std::nullopt;
}

// Whether a supervisor in `state` finished, by the completion check's rule.
std::expected<bool, AnyError> finished(const vyr_driver::Device& device, uint16_t tile,
                                       const vyr_package::TileImage& image, uint32_t state,
                                       std::optional<uint32_t> completed_address) {
  // State 0 finishes whether or not the package has the completed symbol.
  if (state == 0) return true;
  // Without the symbol no state-3 supervisor can finish, so it stays unfinished until the
  // deadline.
  if (state != 3 || !completed_address) return false;
  return stopped_at_completion(device, tile, image, *completed_address);
}

// State 1 returns "running" without any read. Otherwise it reads status and program counter and
// formats how, exception, address and symbol, for example "halted with DataBreak at 0x4c104
// (static_assert_equal_u32+0x4)". A failed read goes into the text instead of an error, so the
// timeout message can still be built.
std::string unfinished_reason(const vyr_driver::Device& device, const vyr_package::Application& application,
                              uint16_t tile, uint32_t state) {
  if (state == 1) return "running";
  // Every state other than 2 is labelled "halted"; unfinished_reasons passes only 1, 2 or 3 here.
  const std::string_view how = state == 2 ? "stopped" : "halted";
  auto status = device.read_tile_context_status(tile, 0);
  if (!status) return fmt::format("{}, status unreadable: {}", how, status.error().message());
  const std::string exception = vyr_support::debug(vyr_driver::tile_exception_from_status(*status));
  auto pc = device.read_tile_program_counter(tile, 0);
  if (!pc) return fmt::format("{} with {}, program counter unreadable: {}", how, exception, pc.error().message());
  const auto symbol = application.symbolize_pc(tile, *pc);
  return fmt::format("{} with {} at 0x{:x}{}", how, exception, *pc, symbol ? fmt::format(" ({})", *symbol) : "");
}

}  // namespace

// Narrowing is checked: 0x10000 fails with an integer conversion error, while 0xFFFF passes and is
// left for the device read to accept or reject.
std::expected<uint16_t, AnyError> device_tile(uint32_t physical_tile) {
  auto tile = vyr_support::checked_cast<uint16_t>(physical_tile);
  if (!tile) return failure(vyr_support::IntegerConversionError());
  return *tile;
}

std::expected<void, AnyError> diagnose_completion(const vyr_driver::Device& device,
                                                  const vyr_package::Application& application,
                                                  std::chrono::nanoseconds timeout) {
  // Looked up once per call and shared by every pass.
  const std::optional<uint32_t> completed_address = completed_symbol_address(application);
  vyr_driver::Clock& clock = device.clock();
  // The sum saturates instead of wrapping, so a huge timeout cannot produce a deadline that has
  // already passed.
  const auto deadline = vyr_support::saturating_add<uint64_t>(static_cast<uint64_t>(clock.now().count()),
                                                              static_cast<uint64_t>(timeout.count()));
  // Tiles found finished are skipped in later passes, so a finished tile's state is read only once
  // while polling.
  std::set<uint16_t> completed;
  while (true) {
    for (const auto& image : application.tiles) {
      // A tile id that does not fit 16 bits fails the whole call at once, after earlier tiles in
      // the list were already read.
      VYR_TRY_ASSIGN(tile, device_tile(image.physical_tile));
      if (completed.contains(tile)) continue;
      auto state = device.tile_context_state(tile, 0);
      if (!state) return failure(state.error());
      VYR_TRY_ASSIGN(complete, finished(device, tile, image, *state, completed_address));
      if (complete) completed.insert(tile);
    }
    // An empty tile list meets this after a first pass with no reads.
    if (completed.size() == application.tiles.size()) break;
    // The deadline is tested only after a full pass, so a zero timeout still makes exactly one
    // pass.
    if (static_cast<uint64_t>(clock.now().count()) >= deadline) {
      // States are read once more here, so the summary reflects the device now and counts accepted
      // state-3 tiles as finished.
      VYR_TRY_ASSIGN(states, progress_states(device, application));
      return run_failure(fmt::format("supervisors did not complete: {} reasons={}", summarize_states(states),
                                     unfinished_reasons(device, application, states)));
    }
    clock.sleep(poll_interval);
  }

  // Each entry is (tile, worker context, state) for a worker whose state is nonzero.
  std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> busy;
  for (const auto& image : application.tiles) {
    VYR_TRY_ASSIGN(tile, device_tile(image.physical_tile));
    // Every worker of every tile is read even once the list is full, so a failing read still
    // surfaces as an error.
    for (uint32_t context = 1; context <= worker_contexts; ++context) {
      auto state = device.tile_context_state(tile, context);
      if (!state) return failure(state.error());
      // Any nonzero state counts as busy, but only the first listed_limit entries are kept.
      if (*state != 0 && busy.size() < listed_limit) busy.emplace_back(tile, context, *state);
    }
  }
  if (!busy.empty()) {
    return run_failure(fmt::format("workers did not halt: {}", vyr_support::debug(busy)));
  }
  return {};
}

std::expected<std::vector<TileState>, AnyError> supervisor_states(const vyr_driver::Device& device,
                                                                  const vyr_package::Application& application) {
  std::vector<TileState> states;
  // Exactly one entry per tile image, appended in tile-list order.
  states.reserve(application.tiles.size());
  for (const auto& image : application.tiles) {
    VYR_TRY_ASSIGN(tile, device_tile(image.physical_tile));
    auto state = device.tile_context_state(tile, 0);
    if (!state) return failure(state.error());
    states.emplace_back(tile, *state);
  }
  return states;
}

std::string summarize_states(std::span<const TileState> states) {
  // Indexed by state value, so counts[2] is the number of tiles in state 2.
  std::array<uint64_t, 4> counts{};
  std::vector<TileState> unexpected;
  for (const TileState& s : states) {
    // States are two bits wide; anything else would be a broken read.
    if (s.second < counts.size()) ++counts[s.second];
    // Nonzero states are listed in input order until sixteen. A state of 4 or more would be listed
    // but not counted.
    if (s.second != 0 && unexpected.size() < listed_limit) unexpected.push_back(s);
  }
  return fmt::format("counts={} firstUnexpected={}", vyr_support::debug(counts), vyr_support::debug(unexpected));
}

std::expected<std::vector<TileState>, AnyError> progress_states(const vyr_driver::Device& device,
                                                                const vyr_package::Application& application) {
  VYR_TRY_ASSIGN(states, supervisor_states(device, application));
  const std::optional<uint32_t> completed_address = completed_symbol_address(application);
  // Index i pairs each state with its tile image, which holds because supervisor_states builds one
  // entry per image in list order.
  for (size_t i = 0; i < states.size(); ++i) {
    auto& [tile, state] = states[i];
    // Only state 3 needs the extra reads; states 0, 1 and 2 are final for this check.
    if (state != 3) continue;
    VYR_TRY_ASSIGN(complete, finished(device, tile, application.tiles[i], state, completed_address));
    // Rewritten in place, so the tile is counted as finished and skipped by unfinished_reasons.
    if (complete) state = 0;
  }
  return states;
}

std::string unfinished_reasons(const vyr_driver::Device& device, const vyr_package::Application& application,
                               std::span<const TileState> states) {
  // Halted tiles first, then stopped ones, then those still running: a tile
  // that faulted holds every other at the next barrier, and it is the one
  // to name among many that wait.
  std::vector<std::tuple<uint16_t, std::string>> reasons;
  // One sweep over all states for each listed value, so group order wins over list order. State 0
  // is never listed.
  for (uint32_t listed : {3u, 2u, 1u}) {
    for (const auto& [tile, state] : states) {
      if (state != listed) continue;
      // Checked before adding, so the result holds at most listed_limit entries and no device
      // reads are made for later tiles.
      if (reasons.size() == listed_limit) return vyr_support::debug(reasons);
      reasons.emplace_back(tile, unfinished_reason(device, application, tile, state));
    }
  }
  return vyr_support::debug(reasons);
}

}  // namespace vyr_e2e_test::completion

#include "vyr_e2e_test/completion.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <tuple>

#include "vyr_driver/tile_debug.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_e2e_test::completion {

namespace {

using vyr_support::AnyError;

constexpr size_t listed_limit = 16;
constexpr uint32_t worker_contexts = 6;
constexpr std::chrono::microseconds poll_interval{100};

// A supervisor stopped in state 3 counts as finished only when it stopped on
// an invalid program counter at the completion routine and the tile wrote 1
// into its completion word.
std::expected<bool, AnyError> stopped_at_completion(const vyr_driver::Device& device, uint16_t tile,
                                                    const vyr_package::TileImage& image, uint32_t completed_address) {
  auto status = device.read_tile_context_status(tile, 0);
  if (!status) return failure(status.error());
  if (vyr_driver::tile_exception_from_status(*status) != vyr_driver::TileException::InvalidProgramCounter) {
    return false;
  }
  auto pc = device.read_tile_program_counter(tile, 0);
  if (!pc) return failure(pc.error());
  if (*pc != completed_address) return false;
  auto word = device.read_tile_word(tile, image.completion_address);
  if (!word) return failure(word.error());
  return *word == 1;
}

}  // namespace

std::expected<uint16_t, AnyError> device_tile(uint32_t physical_tile) {
  auto tile = vyr_support::checked_cast<uint16_t>(physical_tile);
  if (!tile) return failure(vyr_support::IntegerConversionError());
  return *tile;
}

std::expected<void, AnyError> diagnose_completion(const vyr_driver::Device& device,
                                                  const vyr_package::Application& application,
                                                  std::chrono::nanoseconds timeout) {
  std::optional<uint32_t> completed_address;
  for (const auto& symbol : application.debug_symbols) {
    if (symbol.name == completed_symbol) {
      completed_address = symbol.address;
      break;
    }
  }
  vyr_driver::Clock& clock = device.clock();
  const auto deadline = vyr_support::saturating_add<uint64_t>(static_cast<uint64_t>(clock.now().count()),
                                                              static_cast<uint64_t>(timeout.count()));
  std::set<uint16_t> completed;
  while (true) {
    for (const auto& image : application.tiles) {
      VYR_TRY_ASSIGN(tile, device_tile(image.physical_tile));
      if (completed.contains(tile)) continue;
      auto state = device.tile_context_state(tile, 0);
      if (!state) return failure(state.error());
      bool complete = *state == 0;
      if (!complete && *state == 3 && completed_address) {
        VYR_TRY_ASSIGN(at_completion, stopped_at_completion(device, tile, image, *completed_address));
        complete = at_completion;
      }
      if (complete) completed.insert(tile);
    }
    if (completed.size() == application.tiles.size()) break;
    if (static_cast<uint64_t>(clock.now().count()) >= deadline) {
      VYR_TRY_ASSIGN(states, supervisor_states(device, application));
      return run_failure(fmt::format("supervisors did not complete: {}", summarize_states(states)));
    }
    clock.sleep(poll_interval);
  }

  std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> busy;
  for (const auto& image : application.tiles) {
    VYR_TRY_ASSIGN(tile, device_tile(image.physical_tile));
    for (uint32_t context = 1; context <= worker_contexts; ++context) {
      auto state = device.tile_context_state(tile, context);
      if (!state) return failure(state.error());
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
  std::array<uint64_t, 4> counts{};
  std::vector<TileState> unexpected;
  for (const TileState& s : states) {
    // States are two bits wide; anything else would be a broken read.
    if (s.second < counts.size()) ++counts[s.second];
    if (s.second != 0 && unexpected.size() < listed_limit) unexpected.push_back(s);
  }
  return fmt::format("counts={} firstUnexpected={}", vyr_support::debug(counts), vyr_support::debug(unexpected));
}

}  // namespace vyr_e2e_test::completion

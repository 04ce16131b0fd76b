// Runs a tile's supervisor (context 0) word by word, and single debug
// instructions in any context.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/gateway.hpp"
#include "sim/tile.hpp"

namespace vyr_sim {

// Where the tile's bootstrap jump lies; a started supervisor begins there.
inline constexpr uint32_t bootstrap_address = 0x4C010;

enum class RunStop : uint8_t {
  Waiting,   // arrived at a barrier
  Stopped,   // at a checkpoint break (state 2)
  Halted,    // completed or faulted (state 3)
  Runaway,   // ran past the instruction cap without reaching a barrier
  Fabric,    // reached an exchange row's first fabric word: it runs with the others
  NotRunning,
};

// Runs the supervisor until it waits at a barrier, stops, halts or has run
// `cap` instructions since its last barrier. Sends in host mode reach
// `host` through the tile's gateway.
RunStop run_supervisor(Tile& tile, uint64_t cap, const HostSpace& host = {});

// Executes one supervisor word; nothing when the supervisor goes on.
std::optional<RunStop> step_supervisor(Tile& tile, const HostSpace& host = {});

// Debug instruction status codes.
enum DebugStatus : uint32_t { DebugOk = 0, DebugContextRunning = 1, DebugBadAddress = 2, DebugUnknownInstruction = 3 };

// Executes one debug instruction in `context` without advancing time: only
// register moves through the debug data register (`data`), program counter
// and status reads, loads, stores and immediates are allowed, and only in a
// context that is not running.
DebugStatus execute_debug_instruction(Tile& tile, uint32_t context, uint32_t word, uint32_t& data);

}  // namespace vyr_sim

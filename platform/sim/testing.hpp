// Small programs for the card's own tests: words placed in a tile's memory,
// and the runtime's entry points as marker words with their parameters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "sim/board.hpp"
#include "sim/tile.hpp"

namespace vyr_sim::testing {

inline void put(Tile& tile, uint32_t address, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    tile.memory.write32(address, w);
    address += 4;
  }
}

inline uint32_t setzi(uint32_t r, uint32_t v) { return 0x19000000 | r << 20 | v; }
inline uint32_t call(uint32_t link, uint32_t target) { return 0x18000000 | link << 20 | target >> 2; }
inline constexpr uint32_t jump_m0 = 0x43000000;
inline constexpr uint32_t row_return = 0x43A00000;
inline constexpr uint32_t exchange_sync = 0x41800003;

// Marker words of the runtime's entry points.
inline constexpr uint32_t start_marker = 0xF8000000;
inline constexpr uint32_t complete_marker = 0xF8000001;
inline constexpr uint32_t completed_marker = 0xF8000002;

// A started supervisor at `pc`.
inline void run_from(Tile& tile, uint32_t pc) {
  tile.context[0].state = Running;
  tile.context[0].pc = pc;
  tile.loaded = true;
  tile.started = true;
}

// The runtime's start, complete and completed routines at 0x4C100, 0x4C120
// and 0x4C140, written as the stand-in runtime lays them out, and the
// bootstrap jump to start; the tile's program goes at `program`.
inline void put_runtime(Tile& tile, uint32_t program) {
  const uint32_t sync_context = 8 * board::logical_index(tile.id).value_or(0);
  put(tile, 0x4C010, {setzi(0, 0x4C100), jump_m0});
  put(tile, 0x4C100, {start_marker, 0x580E0, sync_context, sync_context + 8, program});
  put(tile, 0x4C120, {complete_marker, 0x58000, setzi(0, 0x4C140), jump_m0});
  put(tile, 0x4C140, {completed_marker});
  put(tile, 0x58000, {0});
}
inline constexpr uint32_t complete_address = 0x4C120;
inline constexpr uint32_t completed_address = 0x4C140;

}  // namespace vyr_sim::testing

#include "sim/natives.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_sim::testing {

// Where the tests' codelets find the worker support routine, and their call
// of it.
inline constexpr uint32_t worker_support_address = 0x4CB00;
inline constexpr uint32_t worker_support_call = 0x18A00000 | worker_support_address >> 2;

// Runs the routine of `marker` (placed at 0x4C400 with `parameters` after
// it) with the given supervisor registers $m2, $m3, ...; the worker support
// routine lies at worker_support_address.
inline NativeOutcome invoke(Tile& tile, uint32_t marker, std::span<const uint32_t> registers,
                            std::span<const uint32_t> parameters) {
  put(tile, worker_support_address, {0xF8001202, 0});
  put(tile, 0x4C400, {marker});
  for (size_t i = 0; i < parameters.size(); ++i) tile.memory.write32(static_cast<uint32_t>(0x4C404 + 4 * i), parameters[i]);
  uint32_t r = 2;
  for (uint32_t v : registers) tile.context[0].m[r++] = v;
  const NativeEntry* native = find_native(marker);
  if (native == nullptr) vyr_support::fatal("test routine without a native");
  NativeCall call(tile, 0x4C400);
  return native->run(call);
}
inline NativeOutcome invoke(Tile& tile, uint32_t marker, std::span<const uint32_t> registers,
                            std::initializer_list<uint32_t> parameters = {}) {
  return invoke(tile, marker, registers, std::span<const uint32_t>(parameters.begin(), parameters.size()));
}
inline NativeOutcome invoke(Tile& tile, uint32_t marker, std::initializer_list<uint32_t> registers,
                            std::initializer_list<uint32_t> parameters = {}) {
  return invoke(tile, marker, std::span<const uint32_t>(registers.begin(), registers.size()),
                std::span<const uint32_t>(parameters.begin(), parameters.size()));
}

}  // namespace vyr_sim::testing

// The runtime's routines for exchange tests: a comparison that traps on the
// first differing word, and a delay.
#include <fmt/format.h>

#include "sim/natives.hpp"

namespace vyr_sim {

namespace {

// $m3 received words, $m4 expected words, $m5 word count.
NativeOutcome assert_equal_u32(NativeCall& call) {
  const uint32_t received = call.reg(3), expected = call.reg(4), n = call.reg(5);
  if (!call.accessible(received, 4ull * n, 4) || !call.accessible(expected, 4ull * n, 4)) {
    return NativeOutcome::fault(BadAddress, fmt::format("static_assert_equal_u32: {} words at 0x{:x} or 0x{:x} outside "
                                                        "tile memory or misaligned",
                                                        n, received, expected));
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t got = call.memory().read32(received + 4 * i), want = call.memory().read32(expected + 4 * i);
    if (got != want) {
      return NativeOutcome::fault(DebugBreak, fmt::format("static_assert_equal_u32: word {} at 0x{:x} holds 0x{:08x}, "
                                                          "expected 0x{:08x}",
                                                          i, received + 4 * i, got, want));
    }
  }
  return NativeOutcome::returns(20 + 2ull * n);
}

// $m4 iterations of the worker delay loop, six cycles each.
NativeOutcome worker_delay(NativeCall& call) { return NativeOutcome::returns(10 + 6ull * call.reg(4)); }

constexpr NativeEntry entries[] = {
    {"static_assert_equal_u32", assert_equal_u32},
    {"static_worker_delay", worker_delay},
};

}  // namespace

std::span<const NativeEntry> test_natives() { return entries; }

}  // namespace vyr_sim

// Small builders of tile program steps for the supervisor tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vyr_codegen/supervisor.hpp"

namespace vyr_codegen::supervisor::testing {

inline constexpr uint32_t ret = 0x43A00000;
inline constexpr uint32_t bsync = 0x41800003;
inline constexpr uint32_t send = 0x70000000;  // any row word that is neither special word

// An exchange step over `words` at `address`, active when it has more than
// the return (and the boundary word, when it starts with one).
inline ExchangeStep exchange(std::vector<uint32_t> words, uint32_t address) {
  ExchangeStep step;
  step.boundary = !words.empty() && words.front() == bsync;
  step.active = words.size() > (step.boundary ? 2u : 1u);
  step.row = {std::move(words), address};
  return step;
}

inline TileStep step(ExchangeStep s) { return {std::move(s)}; }

inline TileStep compute(std::string symbol, TileAddress address, std::vector<TileAddress> addresses,
                        std::vector<uint32_t> scalars) {
  return {TileStep::Compute{std::move(symbol), address, std::move(addresses), std::move(scalars), {}, {}}};
}

inline TileStep repeat(std::vector<RepeatPointer> pointers, std::vector<TileStep> body, uint32_t count) {
  return {TileStep::Repeat{std::move(pointers), std::move(body), {}, {}, count}};
}

// Little-endian bytes read back as words.
inline std::vector<uint32_t> words_of(std::span<const uint8_t> bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    words[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | uint32_t{bytes[4 * i + 3]} << 24;
  }
  return words;
}

inline TileStep checkpoint(uint8_t breakpoint) { return {TileStep::Checkpoint{{}, {}, 7, breakpoint}}; }

}  // namespace vyr_codegen::supervisor::testing

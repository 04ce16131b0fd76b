/*
 * Updates the WordCount flags as the tile puts 0xA6, enters host mode and syncs, and turns them
 * into fault texts at an exchange row and a host phase's closing sync.
 */
#include "sim/word_count.hpp"

#include <fmt/format.h>

#include <utility>

#include "sim/isa.hpp"
#include "sim/tile.hpp"

namespace vyr_sim {

namespace {

uint32_t value(const Tile& tile) { return tile.csr[isa::csr::word_count]; }

}  // namespace

void put_word_count(Tile& tile, uint32_t v) {
  tile.csr[isa::csr::word_count] = v;
  WordCount& w = tile.word_count;
  w.written = true;
  w.since_row = true;
  // Sticky until host mode is entered again; a put counts only while the gateway is in host mode.
  w.in_host_mode = w.in_host_mode || tile.gateway.host_mode;
}

void word_count_host_mode_entered(Tile& tile) { tile.word_count.in_host_mode = false; }

void word_count_sync(Tile& tile, uint32_t b) {
  // Byte 0 leaves the flag as it was; any other byte overwrites it, true only for 3 at row depth
  // 0.
  if (b != 0) tile.word_count.own_entry = b == 3 && tile.row_depth == 0;
}

std::optional<std::string> word_count_at_row(Tile& tile) {
  WordCount& w = tile.word_count;
  const bool own_entry = std::exchange(w.own_entry, false);
  // Cleared at every row, faulting or not, so the next row sees only later puts and syncs.
  const bool put = std::exchange(w.since_row, false);
  if (!own_entry || (put && value(tile) == 1)) return std::nullopt;
  if (!put) return std::string("control register 0xA6: no put since the tile's last row, expected 0x1 before this row");
  return fmt::format("control register 0xA6: 0x{:x} before the exchange row, expected 0x1", value(tile));
}

std::optional<std::string> word_count_at_phase_end(const Tile& tile, uint64_t delivered_words, bool payload_sent) {
  const WordCount& w = tile.word_count;
  if (!w.in_host_mode && delivered_words == 0 && !payload_sent) return std::nullopt;
  const uint64_t expected = payload_sent ? 1 : delivered_words;
  if (w.written && value(tile) == expected) return std::nullopt;
  return fmt::format("control register 0xA6: {} at the host phase's closing sync 7, expected 0x{:x} ({})",
                     w.written ? fmt::format("0x{:x}", value(tile)) : std::string("unwritten"), expected,
                     payload_sent ? "a phase that sends to the host" : "the words the host delivered");
}

}  // namespace vyr_sim

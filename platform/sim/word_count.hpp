// Control register 0xA6, the exchange word count. It is one register,
// whoever puts it and in which mode: a host program puts the words its phase
// moves, and supervisor code puts 1 before an untimed exchange row. Its value
// is the tile's csr[0xA6]; this file keeps what its two checks need besides:
//
// - the closing sync 7 of a host phase finds the words the host delivered
//   there (1 when the phase sent to the host), checked when the phase moved
//   data or put the register;
// - a row that follows the tile's own phase-entry sync 3 finds 1 there, put
//   since the tile's last row began (a timed row enters its phase by the
//   sync it starts with, an idle tile by its handshake, and neither needs
//   it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vyr_sim {

struct Tile;

// The puts of 0xA6 the checks look back on, and how the tile entered its
// exchange phase.
struct WordCount {
  bool written = false;       // a put since the run started
  bool since_row = false;     // a put since the tile's last row began
  bool in_host_mode = false;  // a put since the tile last entered host mode
  bool own_entry = false;     // the tile entered its exchange phase by its own sync 3, outside a row
};

// A put of `value` to 0xA6, in host mode or not.
void put_word_count(Tile& tile, uint32_t value);

// The tile entered host mode: the puts of its phase start afresh.
void word_count_host_mode_entered(Tile& tile);

// A sync of byte `b` (not 0) in supervisor code or inside a row.
void word_count_sync(Tile& tile, uint32_t b);

// The tile begins an exchange row: the fault's text when the row is an
// untimed one and 0xA6 holds anything but a put of 1 since the last row.
std::optional<std::string> word_count_at_row(Tile& tile);

// The host phase's closing sync 7, after it delivered `delivered_words`
// words to the tile or (`payload_sent`) sent to the host: the fault's text
// when 0xA6 does not say so.
std::optional<std::string> word_count_at_phase_end(const Tile& tile, uint64_t delivered_words, bool payload_sent);

}  // namespace vyr_sim

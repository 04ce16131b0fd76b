// The host gateway: how a tile's sends reach host memory. Between a write of
// a host link group (0x600-0x63F) to control register 0xA0 and a write of
// 0x640, everything the tile sends goes to the gateway, which reads it as
// two-word packet headers:
//
// - word 0 with bit 31 clear: an exchange-request mask (two words) naming
//   the columns whose tiles this tile requests host data for;
// - 0xCC.../0xEC... (bits 31 and 30 set): a request for host data, which the
//   gateway writes into the tile's host exchange aperture;
// - 0x80.../0xA0... (bit 31 set, bit 30 clear): the words the tile sends
//   next are payload for host memory.
//
// Host memory is the attached host buffers laid end to end in attach order.
// Every header is checked: the tile field against the sender, the host
// range, and, when the host phase ends, that the tile's leader (tile AND
// 0x3D) sent a mask covering it when it moved data, and naming no tile that
// did not. A failed check is a gateway fault. Host
// memory sees a tile's payload when the host phase ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vyr_sim {

struct Tile;

// The attached host buffers, in attach order.
struct HostSpace {
  std::vector<std::span<uint8_t>> buffers;

  uint64_t size() const;
  // [address, address + length) of the concatenated buffers, or nothing
  // when it does not lie inside them.
  bool read(uint64_t address, uint8_t* out, size_t length) const;
  bool write(uint64_t address, const uint8_t* data, size_t length) const;
};

// One tile's gateway state.
struct Gateway {
  bool host_mode = false;
  // The host program of this host mode, checked as it runs: it opens its
  // phase with sync 7 (its own chunk only) or sync 15 (it sends a request
  // mask, as its first pair), closes it with sync 7, and leaves host mode by
  // selecting 0x640.
  uint8_t opened_by = 0;            // the opening sync's byte; 0 before it
  bool closed = false;              // the closing sync 7 came
  bool mask_sent = false;
  uint32_t pairs = 0;               // header pairs (the mask included) after a sync 15
  uint64_t delivered_words = 0;     // words the host wrote into the aperture
  bool payload_sent = false;
  uint64_t clock = 0;               // host link cycles since host mode began
  uint64_t paced_until = 0;         // no send starts before this: 18 cycles after a payload's start
  uint64_t phases_ended = 0;        // host phases left by the select of 0x640
  std::vector<uint32_t> header;     // words of the header pair being received
  uint32_t payload_left = 0;        // payload words still to come for host memory
  uint64_t payload_address = 0;     // where the next payload word goes
  // What this host phase did, checked and applied when it ends.
  std::vector<std::pair<uint32_t, uint32_t>> masks;
  std::optional<uint32_t> moved;    // header word 0 of the first packet that moved data (either way)
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
};

inline constexpr uint32_t aperture_start = 0x50000;

// A word `tile` sent while in host mode; a gateway fault's text otherwise.
std::optional<std::string> gateway_word(Tile& tile, uint32_t word, const HostSpace& host);

// A put of `value` to control register 0xA0, the incoming select: a host
// link group (0x600 | (tile AND 0x3D)) enters host mode, 0x640 leaves it. A
// fault's text when the value is not the one the tile's host program must
// write, or is no 14-bit select.
std::optional<std::string> gateway_select(Tile& tile, uint32_t value);

// A sync of byte `b` in host mode: the phase's opening sync (7 or 15) or its
// closing sync 7, which checks what the phase moved against 0xA6
// (word_count.hpp) and the opening sync. A gateway fault's text when it is not.
std::optional<std::string> gateway_sync(Tile& tile, uint32_t b);

// A return (a jump through $m10, to `to`) before the host phase ended, in
// host mode or before it: the gateway fault's text, naming what the host
// phase still owes before it may end (the select of the tile's host link
// group, its opening sync, its closing sync 7, the select of 0x640).
std::string gateway_return(const Tile& tile, uint32_t to);

// A send of `words` words in host mode starting at host link cycle `start`,
// with its control bits (both directions, 4-byte units: 3); the fault's text
// when the control or the pacing after a payload is wrong.
std::optional<std::string> gateway_send(Tile& tile, uint32_t control, uint64_t start);

// The end of a host phase for every started tile, in tile order: every
// tile that moved data (either way) must be covered by its leader's mask,
// and every bit of a mask must name a tile that did (a fault's text per
// failing tile, by index into `tiles`); then the payloads go to host memory.
std::vector<std::pair<size_t, std::string>> end_host_phase(std::span<Tile* const> tiles, const HostSpace& host);

}  // namespace vyr_sim

/*
 * Simulates the host gateway that each tile talks to during a host phase. A put of the tile's host
 * link group to control register 0xA0 enters host mode, and a sync opens the phase. Words sent
 * over the link are then parsed as request masks, read requests or write packets, and a closing
 * sync 7 followed by a put of no_stream leaves host mode. gateway_select, gateway_sync,
 * gateway_word, gateway_send and gateway_return each check one kind of tile action against the
 * Gateway state held in the tile, and report a problem by returning a fault message. Reads copy
 * host data into tile memory at once, but writes are only buffered per tile. end_host_phase then
 * cross-checks the request masks against the tiles that moved data, applies every buffered write
 * to the HostSpace and clears the per-phase state.
 */
#include "sim/gateway.hpp"

#include <fmt/format.h>

#include <cstring>
#include <map>

#include "sim/tile.hpp"
#include "sim/word_count.hpp"

namespace vyr_sim {

// HostSpace addresses run through its buffers in order as one span, so the total size is the sum
// of the buffer sizes.
uint64_t HostSpace::size() const {
  uint64_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

namespace {

// Visits the pieces of [address, address + length) buffer by buffer; false
// when the range does not lie inside the host space.
template <class F>
bool for_pieces(const HostSpace& host, uint64_t address, size_t length, F&& f) {
  // The test is written as length > size - address so that address + length cannot overflow. It
  // also accepts a zero length at address == size, which visits nothing and succeeds.
  if (address > host.size() || length > host.size() - address) return false;
  uint64_t base = 0;
  size_t done = 0;
  for (const auto& b : host.buffers) {
    const uint64_t end = base + b.size();
    // A buffer is used only while the next byte falls inside it, and empty buffers have base ==
    // end, so they are skipped. Example: with two 8-byte buffers, address 6 and length 4 give a
    // chunk of 2 at offset 6 in the first buffer, then a chunk of 2 at offset 0 in the second.
    while (done < length && address + done >= base && address + done < end) {
      const uint64_t at = address + done - base;
      const size_t chunk = std::min<size_t>(length - done, b.size() - at);
      f(b.data() + at, done, chunk);
      done += chunk;
    }
    base = end;
  }
  return done == length;
}

// The 11-bit tile field of a header word 0 (tile ids stay below 2048 on
// this board; bits 26 and 27 are flags).
uint32_t header_tile(uint32_t w0) { return (w0 >> 15) & 0x7FF; }

std::string gateway_fault(std::string_view what) { return fmt::format("host gateway: {}", what); }

// Columns 0-11 of a request mask lie in bits 0-23 of word 0, columns 12-23
// in bits 0-23 of word 1: bits 24-31 of either word name nothing.
constexpr uint32_t mask_bits = 0x00FFFFFF;
// Masking an id with this clears bit 1 and bits 6 and up, so a leader's id has those bits clear.
// named_tile adds them back for each mask bit.
constexpr uint32_t leader_bits = 0x3D;
// A tile-to-host packet holds the link for 18 cycles from its payload's start.
constexpr uint64_t packet_cycles = 18;
constexpr uint32_t host_link_control = 3;
constexpr uint32_t largest_select = 0x3FFF;

// The host link group a tile's host program selects: its request leader's.
uint32_t host_group(const Tile& tile) { return 0x600 | (tile.id & leader_bits); }

}  // namespace

bool HostSpace::read(uint64_t address, uint8_t* out, size_t length) const {
  return for_pieces(*this, address, length,
                    [&](const uint8_t* p, size_t done, size_t n) { std::memcpy(out + done, p, n); });
}

bool HostSpace::write(uint64_t address, const uint8_t* data, size_t length) const {
  return for_pieces(*this, address, length,
                    [&](uint8_t* p, size_t done, size_t n) { std::memcpy(p, data + done, n); });
}

std::optional<std::string> gateway_word(Tile& tile, uint32_t word, const HostSpace& host) {
  Gateway& g = tile.gateway;
  // While a write packet's payload is pending, every word is payload rather than header.
  if (g.payload_left > 0) {
    // A payload that continues the last buffered range extends that range; otherwise a new range
    // starts. Each word is stored low byte first.
    if (g.writes.empty() || g.writes.back().first + g.writes.back().second.size() != g.payload_address) {
      g.writes.emplace_back(g.payload_address, std::vector<uint8_t>());
    }
    for (int i = 0; i < 4; ++i) g.writes.back().second.push_back(static_cast<uint8_t>(word >> (8 * i)));
    g.payload_address += 4;
    --g.payload_left;
    return std::nullopt;
  }
  // Headers arrive in pairs. A lone first word waits here, and end_host_phase reports it if the
  // phase ends at that point.
  g.header.push_back(word);
  if (g.header.size() < 2) return std::nullopt;
  const uint32_t w0 = g.header[0], w1 = g.header[1];
  g.header.clear();
  const auto fault = [&](std::string_view check) {
    return gateway_fault(fmt::format("{} (header 0x{:08x} 0x{:08x})", check, w0, w1));
  };
  // A phase opened by sync 15 sends its request mask first, and only such a
  // phase sends one: any other pair with bit 31 clear is no header at all.
  const bool mask_place = g.opened_by == 15 && g.pairs++ == 0;
  if ((w0 >> 31) == 0) {
    if (g.opened_by != 15) return fault(fmt::format("request mask after sync {}, expected sync 15 before it", g.opened_by));
    if (!mask_place) return fault("request mask after another pair, expected it first after sync 15");
    if ((tile.id & leader_bits) != tile.id) {
      return fault(fmt::format("request mask from a tile that leads no request group, expected it from tile {}",
                               tile.id & leader_bits));
    }
    if (((w0 | w1) & ~mask_bits) != 0) return fault("request mask with bits 24-31 set, expected each word at most 0xffffff");
    g.mask_sent = true;
    // Masks stay with the leader until end_host_phase checks them against the tiles that moved
    // data.
    g.masks.emplace_back(w0, w1);
    return std::nullopt;
  }
  if (mask_place) return fault("packet header where the request mask must come first after sync 15, expected the mask");
  // The header must name this tile: bits 15-25 of word 0 carry id bits 0-10, and bit 31 of word 1
  // repeats id bit 0.
  if (header_tile(w0) != (tile.id & 0x7FF) || (w1 >> 31) != (tile.id & 1)) {
    return fault(fmt::format("header names tile {} (bit 31 of word 1: {}), expected tile {} (bit 31 of word 1: {})",
                             header_tile(w0), w1 >> 31, tile.id & 0x7FF, tile.id & 1));
  }
  const bool wide = (w0 >> 29) & 1;  // the 64-byte form
  const uint32_t code = w1 & 0xF;
  // The 27-bit field in bits 4-30 of word 1 counts 64-byte units in the wide form and 4-byte units
  // otherwise. For example, a field of 3 gives host address 192 in the wide form and 12 in the
  // narrow form.
  const uint64_t host_address = static_cast<uint64_t>((w1 >> 4) & 0x7FFFFFF) * (wide ? 64 : 4);
  if ((w0 >> 30) & 1) {
    // A request for host data into the aperture.
    const uint32_t length = wide ? (code == 0 ? 1024 : code * 64) : code * 4;
    // The 9-bit offset and at most 1024 bytes always land inside the aperture.
    const uint64_t destination = aperture_start + static_cast<uint64_t>(w0 & 0x1FF) * 32;
    // Only the narrow form can reach length 0, because wide code 0 means 1024 bytes. Code 2 gives
    // 128 bytes in the wide form and 8 bytes in the narrow form.
    if (length == 0) return std::nullopt;  // the closing pair
    std::vector<uint8_t> data(length);
    // Reads see host memory as it stood before this phase, because writes are applied only in
    // end_host_phase.
    if (!host.read(host_address, data.data(), length)) {
      return fault(fmt::format("request of {} bytes from host address 0x{:x}, expected them inside the {} bytes of "
                               "host memory",
                               length, host_address, host.size()));
    }
    tile.memory.write(static_cast<uint32_t>(destination), data.data(), length);
    // moved keeps the first data-moving header word of the phase. end_host_phase requires mask
    // coverage for such tiles and quotes this word in its fault.
    if (!g.moved) g.moved = w0;
    g.delivered_words += length / 4;
    return std::nullopt;
  }
  // Each wide code step adds 16 words, so code 3 gives 48 words (192 bytes).
  const uint32_t words = wide ? code * 16 : code;
  if (words == 0) return fault("payload of no words (length code 0), expected a length code of 1 to 15");
  // The range is checked here, once per packet, so the buffered writes applied later already lie
  // inside host memory.
  if (host_address > host.size() || 4ull * words > host.size() - host_address) {
    return fault(fmt::format("payload of {} words for host address 0x{:x}, expected them inside the {} bytes of host "
                             "memory",
                             words, host_address, host.size()));
  }
  g.payload_left = words;
  g.payload_address = host_address;
  g.payload_sent = true;
  if (!g.moved) g.moved = w0;
  return std::nullopt;
}

std::optional<std::string> gateway_select(Tile& tile, uint32_t value) {
  Gateway& g = tile.gateway;
  // The select is a 14-bit value, as the XPIC controls carry it.
  if (value > largest_select) {
    return fmt::format("control register 0xA0: 0x{:x} put, expected a select of 14 bits (at most 0x{:X})", value,
                       largest_select);
  }
  // In host mode the only accepted put is no_stream, and only after the closing sync 7. It leaves
  // host mode and counts the phase as ended.
  if (g.host_mode) {
    if (value != no_stream) {
      return fmt::format("control register 0xA0: 0x{:x} put in host mode, expected 0x{:x}", value, no_stream);
    }
    if (!g.closed) {
      return fmt::format("control register 0xA0: 0x{:x} put before the host phase's closing sync 7, expected that "
                         "sync first",
                         value);
    }
    g.host_mode = false;
    ++g.phases_ended;
    return std::nullopt;
  }
  // Values outside 0x600-0x63F leave the gateway untouched.
  if (value < 0x600 || value > 0x63F) return std::nullopt;  // a stream select
  const uint32_t group = host_group(tile);
  if (value != group) {
    return fmt::format("control register 0xA0: host link group 0x{:x} selected, expected 0x{:x}", value, group);
  }
  // Entering host mode resets the per-phase flags and counters. Masks, writes, moved and pending
  // headers are cleared only by end_host_phase.
  g.host_mode = true;
  g.opened_by = 0;
  g.closed = false;
  g.mask_sent = false;
  g.pairs = 0;
  word_count_host_mode_entered(tile);
  g.delivered_words = 0;
  g.payload_sent = false;
  g.clock = 0;
  g.paced_until = 0;
  return std::nullopt;
}

std::optional<std::string> gateway_sync(Tile& tile, uint32_t b) {
  Gateway& g = tile.gateway;
  if (b != 7 && b != 15) return gateway_fault(fmt::format("sync {} in host mode, expected 7 or 15", b));
  // opened_by 0 means no sync has come yet. Since b is 7 or 15 here, the first sync always opens
  // the phase and is recorded as its opener.
  if (g.opened_by == 0) {
    g.opened_by = static_cast<uint8_t>(b);
    return std::nullopt;
  }
  if (g.closed) {
    return gateway_fault(fmt::format("sync {} after the phase's closing sync 7, expected host mode left first", b));
  }
  if (b != 7) return gateway_fault("sync 15 closes the host phase, expected sync 7");
  if (g.opened_by == 15 && !g.mask_sent) {
    return gateway_fault("sync 15 opened a phase that sent no request mask, expected sync 7");
  }
  // word_count_at_phase_end receives the words read in the phase and whether any write payload was
  // sent. A fault from it stops the phase from closing.
  if (auto fault = word_count_at_phase_end(tile, g.delivered_words, g.payload_sent)) return fault;
  g.closed = true;
  return std::nullopt;
}

// This always yields a fault, because returning through $m10 is refused both inside host mode and
// before it. The checks only choose the message that names the steps still missing, in phase
// order.
std::string gateway_return(const Tile& tile, uint32_t to) {
  const Gateway& g = tile.gateway;
  const std::string found = fmt::format("return through $m10 to 0x{:x}", to);
  if (!g.host_mode) {
    return gateway_fault(fmt::format("{} before the host phase, expected a put of 0x{:x} to 0xA0, sync 7 or 15, the "
                                     "closing sync 7 and a put of 0x{:x} to 0xA0 before it",
                                     found, host_group(tile), no_stream));
  }
  if (g.opened_by == 0) {
    return gateway_fault(fmt::format("{} before the host phase's opening sync, expected sync 7 or 15, the closing "
                                     "sync 7 and a put of 0x{:x} to 0xA0 before it",
                                     found, no_stream));
  }
  if (!g.closed) {
    return gateway_fault(fmt::format("{} before the host phase's closing sync 7, expected that sync and a put of "
                                     "0x{:x} to 0xA0 before it",
                                     found, no_stream));
  }
  return gateway_fault(fmt::format("{} in host mode, expected a put of 0x{:x} to 0xA0 before it", found, no_stream));
}

std::optional<std::string> gateway_send(Tile& tile, uint32_t control, uint64_t start) {
  Gateway& g = tile.gateway;
  if (control != host_link_control) {
    return gateway_fault(fmt::format("send with control {} on the host link, expected 3 (both directions, 4-byte "
                                     "units)",
                                     control));
  }
  // Example: a send at cycle 100 with payload pending sets paced_until to 118. A later send at 110
  // is then reported as 10 cycles after the payload's start.
  if (start < g.paced_until) {
    return gateway_fault(fmt::format("send {} cycles after the start of a payload, expected at least {}",
                                     start + packet_cycles - g.paced_until, packet_cycles));
  }
  // Only a send made while payload words are pending starts a new pacing window.
  if (g.payload_left > 0) g.paced_until = start + packet_cycles;
  return std::nullopt;
}

// The tile a request mask bit names for `leader`: bit 2c + b stands for
// column c and tile bit 1 = b.
uint32_t named_tile(uint32_t leader, uint32_t bit) { return 64 * (bit / 2) + leader + 2 * (bit % 2); }

// Where mask bit `b` (2c + tile bit 1) lies in a mask's two words: bits 0-23
// in word 0, the rest in word 1 from its bit 0.
struct MaskPosition {
  uint32_t word;
  uint32_t bit;
};
// Bits 24-47 map to bits 0-23 of word 1. For example, b = 30 gives word 1, bit 6.
MaskPosition mask_position(uint32_t b) { return b < 24 ? MaskPosition{0, b} : MaskPosition{1, (b + 8) % 32}; }

bool mask_bit(uint32_t w0, uint32_t w1, uint32_t b) {
  const auto [word, bit] = mask_position(b);
  return ((word == 0 ? w0 : w1) >> bit) & 1;
}

// Faults are collected as (tile index, message) pairs, so every tile is checked. The buffered
// writes are applied and the state is cleared even when faults were found.
std::vector<std::pair<size_t, std::string>> end_host_phase(std::span<Tile* const> tiles, const HostSpace& host) {
  std::map<uint32_t, size_t> by_id;
  for (size_t i = 0; i < tiles.size(); ++i) by_id[tiles[i]->id] = i;
  std::vector<std::pair<size_t, std::string>> faults;
  for (size_t i = 0; i < tiles.size(); ++i) {
    Tile& t = *tiles[i];
    Gateway& g = t.gateway;
    if (g.moved) {
      // The leader's mask has one bit per (column, tile bit 1): columns 0-11
      // in word 0, columns 12-23 in word 1 (mask_position).
      const uint32_t b = 2 * (t.id >> 6) + ((t.id >> 1) & 1);
      const auto leader = by_id.find(t.id & leader_bits);
      bool covered = false;
      if (leader != by_id.end()) {
        // The tile counts as covered if any mask its leader sent in the phase has the bit set; a
        // leader missing from tiles covers nothing.
        for (auto [w0, w1] : tiles[leader->second]->gateway.masks) covered = covered || mask_bit(w0, w1, b);
      }
      if (!covered) {
        faults.emplace_back(i, gateway_fault(fmt::format("no request mask of tile {} covers the tile (header 0x{:08x}), "
                                                         "expected bit {} of word {} set in one",
                                                         t.id & leader_bits, *g.moved, mask_position(b).bit,
                                                         mask_position(b).word)));
      }
    }
    for (auto [w0, w1] : g.masks) {
      // The 48 bits cover 24 columns times the two values of tile bit 1.
      for (uint32_t b = 0; b < 48; ++b) {
        if (!mask_bit(w0, w1, b)) continue;
        const uint32_t named = named_tile(t.id, b);
        const auto it = by_id.find(named);
        // Each set bit must name a tile that is present in tiles and moved data in the phase.
        if (it != by_id.end() && tiles[it->second]->gateway.moved) continue;
        faults.emplace_back(i, gateway_fault(fmt::format("bit {} of request mask word {} names tile {}, which moved no "
                                                         "data in the phase (mask 0x{:08x} 0x{:08x}), expected it clear",
                                                         mask_position(b).bit, mask_position(b).word, named, w0, w1)));
      }
    }
    if (g.payload_left > 0) {
      faults.emplace_back(i, gateway_fault(fmt::format("host phase ended inside a packet with {} payload words to come, "
                                                       "expected the whole packet first",
                                                       g.payload_left)));
    } else if (!g.header.empty()) {
      faults.emplace_back(i, gateway_fault(fmt::format("host phase ended inside a packet, expected the second word of "
                                                       "the header 0x{:08x} first",
                                                       g.header.front())));
    }
  }
  // Writes are applied only after all checks, tile by tile in span order, so where ranges overlap
  // the later tile's bytes win.
  for (Tile* t : tiles) {
    for (const auto& [address, bytes] : t->gateway.writes) host.write(address, bytes.data(), bytes.size());
  }
  // This clears the per-phase data for the next phase. host_mode and the phase counters are reset
  // by gateway_select instead.
  for (Tile* t : tiles) {
    Gateway& g = t->gateway;
    g.masks.clear();
    g.moved.reset();
    g.writes.clear();
    g.header.clear();
    g.payload_left = 0;
  }
  return faults;
}

}  // namespace vyr_sim

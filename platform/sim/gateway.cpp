#include "sim/gateway.hpp"

#include <fmt/format.h>

#include <cstring>
#include <map>

#include "sim/tile.hpp"

namespace vyr_sim {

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
  if (address > host.size() || length > host.size() - address) return false;
  uint64_t base = 0;
  size_t done = 0;
  for (const auto& b : host.buffers) {
    const uint64_t end = base + b.size();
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
  if (g.payload_left > 0) {
    if (g.writes.empty() || g.writes.back().first + g.writes.back().second.size() != g.payload_address) {
      g.writes.emplace_back(g.payload_address, std::vector<uint8_t>());
    }
    for (int i = 0; i < 4; ++i) g.writes.back().second.push_back(static_cast<uint8_t>(word >> (8 * i)));
    g.payload_address += 4;
    --g.payload_left;
    return std::nullopt;
  }
  g.header.push_back(word);
  if (g.header.size() < 2) return std::nullopt;
  const uint32_t w0 = g.header[0], w1 = g.header[1];
  g.header.clear();
  if ((w0 >> 31) == 0) {
    g.masks.emplace_back(w0, w1);
    return std::nullopt;
  }
  const auto fault = [&](std::string_view check) {
    return fmt::format("gateway fault on tile {}: {} (header 0x{:08x} 0x{:08x})", tile.id, check, w0, w1);
  };
  if (header_tile(w0) != (tile.id & 0x7FF) || (w1 >> 31) != (tile.id & 1)) return fault("header names another tile");
  const bool wide = (w0 >> 29) & 1;  // the 64-byte form
  const uint32_t code = w1 & 0xF;
  const uint64_t host_address = static_cast<uint64_t>((w1 >> 4) & 0x7FFFFFF) * (wide ? 64 : 4);
  if ((w0 >> 30) & 1) {
    // A request for host data into the aperture.
    const uint32_t length = wide ? (code == 0 ? 1024 : code * 64) : code * 4;
    // The 9-bit offset and at most 1024 bytes always land inside the aperture.
    const uint64_t destination = aperture_start + static_cast<uint64_t>(w0 & 0x1FF) * 32;
    if (length == 0) return std::nullopt;  // the closing pair
    std::vector<uint8_t> data(length);
    if (!host.read(host_address, data.data(), length)) return fault("request outside host memory");
    tile.memory.write(static_cast<uint32_t>(destination), data.data(), length);
    g.requests.push_back(w0);
    return std::nullopt;
  }
  const uint32_t words = wide ? code * 16 : code;
  if (words == 0) return fault("payload of no words");
  if (host_address > host.size() || 4ull * words > host.size() - host_address) return fault("payload outside host memory");
  g.payload_left = words;
  g.payload_address = host_address;
  return std::nullopt;
}

std::vector<std::pair<size_t, std::string>> end_host_phase(std::span<Tile* const> tiles, const HostSpace& host) {
  std::map<uint32_t, const Tile*> by_id;
  for (const Tile* t : tiles) by_id[t->id] = t;
  std::vector<std::pair<size_t, std::string>> faults;
  for (size_t i = 0; i < tiles.size(); ++i) {
    Tile& t = *tiles[i];
    Gateway& g = t.gateway;
    if (!g.requests.empty()) {
      // The leader's mask has one bit per (column, tile bit 1): columns 0-11
      // in word 0, columns 12-23 from bit 8 of word 1 on.
      const uint32_t column = t.id >> 6, b = 2 * column + ((t.id >> 1) & 1);
      const auto leader = by_id.find(t.id & 0x3D);
      bool covered = false;
      if (leader != by_id.end()) {
        for (auto [w0, w1] : leader->second->gateway.masks) {
          covered = covered || (column < 12 ? (w0 >> b) & 1 : (w1 >> ((b + 8) % 32)) & 1);
        }
      }
      if (!covered) {
        faults.emplace_back(i, fmt::format("gateway fault on tile {}: no request mask of tile {} covers it (header "
                                           "0x{:08x})",
                                           t.id, t.id & 0x3D, g.requests.front()));
      }
    }
    if (g.payload_left > 0 || !g.header.empty()) {
      faults.emplace_back(i, fmt::format("gateway fault on tile {}: host phase ended inside a packet", t.id));
    }
  }
  for (Tile* t : tiles) {
    for (const auto& [address, bytes] : t->gateway.writes) host.write(address, bytes.data(), bytes.size());
  }
  for (Tile* t : tiles) {
    Gateway& g = t->gateway;
    g.masks.clear();
    g.requests.clear();
    g.writes.clear();
    g.header.clear();
    g.payload_left = 0;
  }
  return faults;
}

}  // namespace vyr_sim

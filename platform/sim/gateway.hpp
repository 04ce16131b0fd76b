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
// 0x3D) sent a mask covering it. A failed check is a gateway fault. Host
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
  std::vector<uint32_t> header;     // words of the header pair being received
  uint32_t payload_left = 0;        // payload words still to come for host memory
  uint64_t payload_address = 0;     // where the next payload word goes
  // What this host phase did, checked and applied when it ends.
  std::vector<std::pair<uint32_t, uint32_t>> masks;
  std::vector<uint32_t> requests;   // header word 0 of each request for host data
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
};

inline constexpr uint32_t aperture_start = 0x50000;

// A word `tile` sent while in host mode; a gateway fault's text otherwise.
std::optional<std::string> gateway_word(Tile& tile, uint32_t word, const HostSpace& host);

// The end of a host phase for every started tile, in tile order: each
// tile's requests must be covered by its leader's mask (a fault's text per
// failing tile, by index into `tiles`), and the payloads go to host memory.
std::vector<std::pair<size_t, std::string>> end_host_phase(std::span<Tile* const> tiles, const HostSpace& host);

}  // namespace vyr_sim

// Small builders for the exchange scheduling tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/pending.hpp"

namespace vyr_codegen::exchange::testing {

// An ordinary transfer of `words` words read at `sources` on `source` and
// written to each destination.
inline PendingTransfer transfer(uint16_t source, std::vector<TransferDestination> destinations,
                                std::vector<uint32_t> sources, uint32_t words) {
  PendingTransfer t;
  t.destinations = std::move(destinations);
  t.source_addresses = std::move(sources);
  t.words = words;
  t.source_tile = source;
  t.refresh_source_elements();
  return t;
}

inline PendingTransfer transfer(uint16_t source, std::vector<TransferDestination> destinations, uint32_t address,
                                uint32_t words) {
  return transfer(source, std::move(destinations), std::vector<uint32_t>{address}, words);
}

// `count` repeat and plain transfers among four tiles, drawn from `rng`, each
// between a pair of distinct tiles; `shift` moves every buffer. Rewrites of
// the same buffers give the order dependencies, and with the seed 154 and 16
// transfers the stream order placed without validation meets a two-word send
// at an odd word index. With `multicasts`, one in five also writes to the
// next tile, unless that is its source.
inline std::vector<PendingTransfer> four_tile_phase(std::mt19937& rng, int count, uint32_t shift = 0,
                                                    bool multicasts = false) {
  std::vector<PendingTransfer> list;
  for (int i = 0; i < count; ++i) {
    const auto src = static_cast<uint16_t>(rng() % 4);
    auto dst = static_cast<uint16_t>(rng() % 4);
    if (dst == src) dst = static_cast<uint16_t>((dst + 1) % 4);
    const uint32_t a = 0x50000 + 0x40 * (rng() % 4) + shift;
    const uint32_t words = 1 + rng() % 60;
    std::vector<TransferDestination> to = {{dst, a}};
    if (multicasts && rng() % 5 == 0) {
      const auto other = static_cast<uint16_t>((dst + 1) % 4);
      if (other != src) to.push_back({other, a + 0x100});
    }
    if (rng() % 3 == 0) {
      list.push_back(transfer(src, std::move(to), std::vector<uint32_t>{a + 0x300, a + 0x400}, words));
    } else {
      list.push_back(transfer(src, std::move(to), a + 0x800, words));
    }
  }
  return list;
}

// A receive configuration without sole receive addresses.
struct ReceiveConfig {
  std::vector<uint32_t> addresses;
  std::vector<uint64_t> counts;
  explicit ReceiveConfig(uint16_t tiles) : addresses(tiles, 0), counts(tiles, 0) {}
};

// The error message, or "ok".
template <class T>
std::string error_of(const LoweringResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

}  // namespace vyr_codegen::exchange::testing

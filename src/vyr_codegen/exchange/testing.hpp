// Small builders for the exchange scheduling tests.
#pragma once

#include <cstdint>
#include <string>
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

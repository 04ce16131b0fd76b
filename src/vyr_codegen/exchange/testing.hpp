// Small builders for the exchange scheduling tests.
#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace vyr_codegen::exchange::testing

/*
 * Evaluates the header's exchange price formulas, turning fragment counts or per-tile traffic into
 * cycles and instruction bytes, with every sum and product saturating.
 */
#include "vyr_codegen/estimate/cycles.hpp"

#include <algorithm>

#include "vyr_support/checked.hpp"

namespace vyr_codegen::estimate::cycles {

using vyr_support::div_ceil;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;

std::pair<uint64_t, uint64_t> exchange_fragment_price(uint64_t bytes, uint64_t fragments, uint64_t controls) {
  if (bytes == 0 || fragments == 0) return {0, 0};
  // Each fragment takes at least one control step, so fragments stand in when controls is smaller.
  const uint64_t steps = std::max(controls, fragments);
  const uint64_t transfer =
      std::max(div_ceil(bytes, payload_bytes_per_cycle), saturating_mul(control_step_cycles, steps));
  // E.g. 1000 bytes, 1 fragment, 4 controls: transfer max(250, 12) = 250, cycles 850, words 1 + 36
  // = 37, bytes 148.
  const uint64_t cycles = saturating_add(transfer, saturating_mul(fragment_cycles, fragments));
  const uint64_t words =
      saturating_add(saturating_mul(fragment_words, fragments), saturating_mul(control_step_words, steps));
  return {cycles, saturating_mul(instruction_word_bytes, words)};
}

uint64_t exchange_endpoint_cycles(const traffic::ExchangeEndpointTraffic& traffic, uint64_t synchronisations) {
  const uint64_t payload = traffic.maximum_payload_bytes();
  if (synchronisations == 0 || payload == 0) return 0;
  // Payload time and the traffic's control cycles overlap, so only the longer counts;
  // synchronisations add on top.
  const uint64_t transfer = std::max(div_ceil(payload, payload_bytes_per_cycle), traffic.maximum_control_cycles());
  return saturating_add(transfer, saturating_mul(synchronisation_cycles, synchronisations));
}

}  // namespace vyr_codegen::estimate::cycles

#include "vyr_codegen/exchange/packet.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::exchange {

namespace {

bool receives_itself(const PendingTransfer& t) {
  return std::any_of(t.destinations.begin(), t.destinations.end(),
                     [&](const TransferDestination& d) { return d.tile == t.source_tile; });
}

// Whether the transfer's own receive has a control on the cycle after its
// send starts.
LoweringResult<bool> conflicts(const vyr_target::vyr21::fabric::Topology& topology, const PendingTransfer& t,
                               size_t self) {
  const bool paired = t.width == ExchangeItemWidth::Paired;
  if (t.words == 0 || (paired && t.words % 2 != 0)) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  const uint32_t units = paired ? t.words / 2 : t.words;
  const std::vector<uint16_t> receivers = t.destination_tiles();
  auto plan = paired ? program::paired_multicast(topology, t.source_tile, receivers, units)
                     : program::multicast(topology, t.source_tile, receivers, units, 0);
  if (!plan) return exchange_failure(std::move(plan.error()));
  const uint32_t c = vyr_support::saturating_add(plan->send_start, uint32_t{1});
  const auto& events = plan->receivers.at(self).events;
  return std::any_of(events.begin(), events.end(), [&](const program::ReceiveEvent& e) { return e.cycle == c; });
}

// The second piece of `t` after its first `head` words: every address moves
// on by the head's bytes.
LoweringResult<PendingTransfer> tail_after(PendingTransfer t, uint32_t head) {
  const uint32_t bytes = 4 * head;
  auto shift = [&](uint32_t& value) {
    auto moved = vyr_support::checked_add(value, bytes);
    if (!moved) return false;
    value = *moved;
    return true;
  };
  bool fits = shift(t.source_offset);
  for (uint32_t& a : t.source_addresses) fits = fits && shift(a);
  for (TransferDestination& d : t.destinations) fits = fits && shift(d.address);
  if (!fits) return std::unexpected(ExchangeLoweringError::overflow());
  t.words -= head;
  t.refresh_source_elements();
  return t;
}

}  // namespace

LoweringResult<std::vector<PendingTransfer>> split_self_receive_conflicts(
    const vyr_target::vyr21::fabric::Topology& topology, std::vector<PendingTransfer> transfers) {
  if (!std::any_of(transfers.begin(), transfers.end(), receives_itself)) return transfers;
  std::vector<PendingTransfer> output;
  output.reserve(transfers.size());
  // Taken from the back: the list reversed, so that transfers come in order
  // and a split's head is examined before its tail.
  std::vector<PendingTransfer> stack(std::make_move_iterator(transfers.rbegin()),
                                     std::make_move_iterator(transfers.rend()));
  while (!stack.empty()) {
    PendingTransfer t = std::move(stack.back());
    stack.pop_back();
    const auto self = std::find_if(t.destinations.begin(), t.destinations.end(),
                                   [&](const TransferDestination& d) { return d.tile == t.source_tile; });
    if (self == t.destinations.end()) {
      output.push_back(std::move(t));
      continue;
    }
    VYR_TRY_ASSIGN(conflict, conflicts(topology, t, static_cast<size_t>(self - t.destinations.begin())));
    if (!conflict) {
      output.push_back(std::move(t));
      continue;
    }
    const bool paired = t.width == ExchangeItemWidth::Paired;
    const uint32_t units = paired ? t.words / 2 : t.words;
    if (units == 1) {
      return std::unexpected(
          ExchangeLoweringError::invariant("single-item self-receive conflicts with send initialization"));
    }
    // The odd unit goes to the tail.
    const uint32_t head_words = paired ? 2 * (units >> 1) : units >> 1;
    if (head_words > std::numeric_limits<uint32_t>::max() / 4) return std::unexpected(ExchangeLoweringError::overflow());
    PendingTransfer head = t;
    head.words = head_words;
    head.refresh_source_elements();
    VYR_TRY_ASSIGN(tail, tail_after(std::move(t), head_words));
    stack.push_back(std::move(tail));
    stack.push_back(std::move(head));
  }
  return output;
}

}  // namespace vyr_codegen::exchange

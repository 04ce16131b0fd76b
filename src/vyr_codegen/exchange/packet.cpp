#include "vyr_codegen/exchange/packet.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::exchange {

namespace {

bool receives_itself(const PendingTransfer& t) {
  return std::any_of(t.destinations.begin(), t.destinations.end(),
                     [&](const TransferDestination& d) { return d.tile == t.source_tile; });
}

// Whether the transfer's own receive, destination `self`, has a control on
// the cycle after its send starts. Only that receiver is planned; the plan's
// checks still cover every receiver.
LoweringResult<bool> conflicts(const vyr_target::vyr21::fabric::Topology& topology, const PendingTransfer& t,
                               size_t self) {
  const bool paired = t.width == ExchangeItemWidth::Paired;
  if (t.words == 0 || (paired && t.words % 2 != 0)) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  const uint32_t units = paired ? t.words / 2 : t.words;
  const std::vector<uint16_t> receivers = t.destination_tiles();
  program::TransferPlan plan;
  auto planned =
      paired ? program::paired_multicast_receiver_into(topology, t.source_tile, receivers, units, self, plan)
             : program::multicast_receiver_into(topology, t.source_tile, receivers, units, 0, self, plan);
  if (!planned) return exchange_failure(std::move(planned.error()));
  const uint32_t c = vyr_support::saturating_add(plan.send_start, uint32_t{1});
  const auto& events = plan.receivers.at(0).events;
  return std::any_of(events.begin(), events.end(), [&](const program::ReceiveEvent& e) { return e.cycle == c; });
}

// Whether `t` must be split: false when its source does not receive it.
LoweringResult<bool> must_split(const vyr_target::vyr21::fabric::Topology& topology, const PendingTransfer& t) {
  const auto self = std::find_if(t.destinations.begin(), t.destinations.end(),
                                 [&](const TransferDestination& d) { return d.tile == t.source_tile; });
  if (self == t.destinations.end()) return false;
  return conflicts(topology, t, static_cast<size_t>(self - t.destinations.begin()));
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

// Appends `t`, or its pieces in ascending address order, to `output`;
// `verdict` is `must_split(t)`, decided beforehand.
LoweringResult<void> append_pieces(const vyr_target::vyr21::fabric::Topology& topology, PendingTransfer t,
                                   LoweringResult<bool> verdict, std::vector<PendingTransfer>& output) {
  // Taken from the back, so that a split's head is examined before its tail.
  std::vector<PendingTransfer> stack;
  stack.push_back(std::move(t));
  for (bool first = true; !stack.empty(); first = false) {
    PendingTransfer piece = std::move(stack.back());
    stack.pop_back();
    const LoweringResult<bool> conflict = first ? std::move(verdict) : must_split(topology, piece);
    if (!conflict) return std::unexpected(conflict.error());
    if (!*conflict) {
      output.push_back(std::move(piece));
      continue;
    }
    const bool paired = piece.width == ExchangeItemWidth::Paired;
    const uint32_t units = paired ? piece.words / 2 : piece.words;
    if (units == 1) {
      return std::unexpected(
          ExchangeLoweringError::invariant("single-item self-receive conflicts with send initialization"));
    }
    // The odd unit goes to the tail.
    const uint32_t head_words = paired ? 2 * (units >> 1) : units >> 1;
    if (head_words > std::numeric_limits<uint32_t>::max() / 4) return std::unexpected(ExchangeLoweringError::overflow());
    PendingTransfer head = piece;
    head.words = head_words;
    head.refresh_source_elements();
    VYR_TRY_ASSIGN(tail, tail_after(std::move(piece), head_words));
    stack.push_back(std::move(tail));
    stack.push_back(std::move(head));
  }
  return {};
}

}  // namespace

LoweringResult<std::vector<PendingTransfer>> split_self_receive_conflicts(
    const vyr_target::vyr21::fabric::Topology& topology, std::vector<PendingTransfer> transfers) {
  if (!std::any_of(transfers.begin(), transfers.end(), receives_itself)) return transfers;
  // Whether each listed transfer must be split is decided for all of them at
  // once. The walk below meets them in list order and returns the first
  // failure it meets, as a walk deciding each in turn would.
  struct Verdict {
    LoweringResult<bool> split;
  };
  std::vector<Verdict> verdicts = vyr_support::parallel_map(
      transfers.size(), [&](size_t i) { return Verdict{must_split(topology, transfers[i])}; });
  std::vector<PendingTransfer> output;
  output.reserve(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    LoweringResult<bool>& verdict = verdicts[i].split;
    if (verdict && !*verdict) {
      output.push_back(std::move(transfers[i]));
      continue;
    }
    if (auto r = append_pieces(topology, std::move(transfers[i]), std::move(verdict), output); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return output;
}

}  // namespace vyr_codegen::exchange

#include "vyr_codegen/exchange/greedy.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <tuple>
#include <utility>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/hash.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::exchange::greedy {

namespace {

constexpr std::string_view log_target = "vyr_codegen::exchange::greedy";

// Heap order: the entry taken first is the greatest.
bool lower_priority(const ReadyTransfer& a, const ReadyTransfer& b) { return takes_precedence(b, a); }

void sift_down(std::vector<ReadyTransfer>& heap, size_t at) {
  const size_t n = heap.size();
  for (;;) {
    size_t best = at;
    const size_t left = 2 * at + 1;
    const size_t right = left + 1;
    if (left < n && lower_priority(heap[best], heap[left])) best = left;
    if (right < n && lower_priority(heap[best], heap[right])) best = right;
    if (best == at) return;
    std::swap(heap[at], heap[best]);
    at = best;
  }
}

void pop_top(std::vector<ReadyTransfer>& heap) {
  std::pop_heap(heap.begin(), heap.end(), lower_priority);
  heap.pop_back();
}

using GroupKey = std::tuple<uint16_t, std::optional<uint16_t>, std::vector<uint16_t>>;

}  // namespace

bool takes_precedence(const ReadyTransfer& a, const ReadyTransfer& b) {
  if (a.varying_source != b.varying_source) return a.varying_source;
  if (a.ready != b.ready) return a.ready < b.ready;
  if (a.work != b.work) return a.work > b.work;
  if (a.receivers != b.receivers) return a.receivers > b.receivers;
  if (a.payload_cycles != b.payload_cycles) return a.payload_cycles > b.payload_cycles;
  if (a.source != b.source) return a.source < b.source;
  return a.transfer < b.transfer;
}

TransferScheduler::TransferScheduler(const SchedulingProblem& problem)
    : transfers_(problem.transfers), successors_(&problem.successors) {
  const size_t n = problem.transfers.size();
  const bool full_duplex = std::all_of(problem.transfers.begin(), problem.transfers.end(),
                                       [](const PendingTransfer& t) { return t.destinations.size() == 1; });
  if (full_duplex) {
    remaining_work_.assign(2 * size_t{problem.tile_count}, 0);
    for (const PendingTransfer& t : problem.transfers) {
      const uint64_t cycles = t.payload_cycles();
      auto add = [&](size_t slot) { remaining_work_[slot] = vyr_support::saturating_add(remaining_work_[slot], cycles); };
      add(2 * size_t{t.source_tile});
      if (t.partner) add(2 * size_t{*t.partner});
      for (const TransferDestination& d : t.destinations) add(2 * size_t{d.tile} + 1);
    }
    refresh_work_ = true;
    duplex_shift_ = 1;
  } else {
    remaining_work_ = problem.endpoint_work;
    refresh_work_ = std::any_of(problem.transfers.begin(), problem.transfers.end(),
                                [](const PendingTransfer& t) { return t.destinations.size() > 1; });
  }
  pending_.resize(n);
  for (size_t i = 0; i < n; ++i) pending_[i] = problem.predecessors[i].size();
  dependency_ready_.assign(n, 0);
  group_of_.assign(n, no_group);

  // Receiver lists with the same tiles share an index, whatever their order:
  // the figures are a maximum and a saturating sum of non-negative counts,
  // neither of which depends on the order. A phase's broadcasts to the whole
  // board list its tiles in hundreds of orders. Repeated tiles count as often
  // as they appear.
  vyr_support::HashMap<uint64_t, std::vector<uint32_t>> by_hash;
  std::vector<std::vector<uint16_t>> sets;
  receiver_list_.resize(n);
  std::vector<uint16_t> tiles;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<TransferDestination>& d = problem.transfers[i].destinations;
    tiles.clear();
    for (const TransferDestination& x : d) tiles.push_back(x.tile);
    std::sort(tiles.begin(), tiles.end());
    vyr_support::SipHasher13 h;
    h.write_int(static_cast<uint64_t>(tiles.size()));
    for (uint16_t tile : tiles) h.write_int(tile);
    std::vector<uint32_t>& lists = by_hash[h.finish()];
    const auto found = std::find_if(lists.begin(), lists.end(), [&](uint32_t list) { return sets[list] == tiles; });
    if (found != lists.end()) {
      receiver_list_[i] = *found;
    } else {
      receiver_list_[i] = static_cast<uint32_t>(sets.size());
      lists.push_back(receiver_list_[i]);
      sets.push_back(tiles);
    }
  }
  figures_take_.assign(sets.size(), 0);
  figures_.resize(sets.size());
}

uint64_t TransferScheduler::endpoint_work(const PendingTransfer& t) const {
  uint64_t work = remaining_work_[size_t{t.source_tile} << duplex_shift_];
  if (t.partner) work = vyr_support::saturating_add(work, remaining_work_[size_t{*t.partner} << duplex_shift_]);
  for (const TransferDestination& d : t.destinations) {
    work = vyr_support::saturating_add(work, remaining_work_[(size_t{d.tile} << duplex_shift_) + duplex_shift_]);
  }
  return work;
}

void TransferScheduler::push_ready(size_t transfer, uint32_t ready) {
  const PendingTransfer& t = transfers_[transfer];
  if (t.destinations.size() > std::numeric_limits<uint16_t>::max()) vyr_support::fatal("receivers fit tile count");
  ready_heap_.push_back(ReadyTransfer{endpoint_work(t), transfer, ready, t.payload_cycles(),
                                      static_cast<uint16_t>(t.destinations.size()), t.source_tile,
                                      t.varying_source()});
  std::push_heap(ready_heap_.begin(), ready_heap_.end(), lower_priority);
}

TransferScheduler::ReceiverFigures TransferScheduler::receiver_figures(const PendingTransfer& t,
                                                                      const MaterializedSchedule& schedule) const {
  // One walk over the receivers (a broadcast has hundreds) for both figures.
  ReceiverFigures f;
  for (const TransferDestination& d : t.destinations) {
    f.ready = std::max(f.ready, schedule.link_free[d.tile][1]);
    if (refresh_work_) {
      f.work = vyr_support::saturating_add(f.work, remaining_work_[(size_t{d.tile} << duplex_shift_) + duplex_shift_]);
    }
  }
  return f;
}

ReadyTransfer TransferScheduler::refreshed(const ReadyTransfer& entry, const MaterializedSchedule& schedule,
                                           const ReceiverFigures& receivers) const {
  const PendingTransfer& t = transfers_[entry.transfer];
  ReadyTransfer out = entry;
  uint32_t ready = std::max(dependency_ready_[entry.transfer], schedule.link_free[t.source_tile][0]);
  if (t.partner) ready = std::max(ready, schedule.link_free[*t.partner][0]);
  out.ready = std::max(ready, receivers.ready);
  if (!refresh_work_) return out;
  // Saturating sums of counts do not depend on their order: the receivers'
  // part may be summed apart from the source's and the partner's.
  uint64_t work = remaining_work_[size_t{t.source_tile} << duplex_shift_];
  if (t.partner) work = vyr_support::saturating_add(work, remaining_work_[size_t{*t.partner} << duplex_shift_]);
  out.work = vyr_support::saturating_add(work, receivers.work);
  return out;
}

ReadyTransfer TransferScheduler::refresh(const ReadyTransfer& entry, const MaterializedSchedule& schedule) const {
  return refreshed(entry, schedule, receiver_figures(transfers_[entry.transfer], schedule));
}

ReadyTransfer TransferScheduler::refresh_in_take(const ReadyTransfer& entry, const MaterializedSchedule& schedule) {
  const uint32_t list = receiver_list_[entry.transfer];
  if (figures_take_[list] != takes_) {
    figures_[list] = receiver_figures(transfers_[entry.transfer], schedule);
    figures_take_[list] = takes_;
  }
  return refreshed(entry, schedule, figures_[list]);
}

void TransferScheduler::group_initial() {
  std::vector<ReadyTransfer> initial = std::move(ready_heap_);
  ready_heap_.clear();
  std::sort(initial.begin(), initial.end(),
            [](const ReadyTransfer& a, const ReadyTransfer& b) { return a.transfer < b.transfer; });
  std::map<GroupKey, size_t> index;
  for (const ReadyTransfer& entry : initial) {
    const PendingTransfer& t = transfers_[entry.transfer];
    auto [it, inserted] = index.try_emplace(GroupKey{t.source_tile, t.partner, t.destination_tiles()}, groups_.size());
    if (inserted) groups_.emplace_back();
    group_of_[entry.transfer] = it->second;
    std::vector<ReadyTransfer>& group = groups_[it->second];
    group.push_back(entry);
    std::push_heap(group.begin(), group.end(), lower_priority);
  }
  for (const auto& group : groups_) {
    if (!group.empty()) ready_heap_.push_back(group.front());
  }
  std::make_heap(ready_heap_.begin(), ready_heap_.end(), lower_priority);
}

std::optional<ReadyTransfer> TransferScheduler::take(const MaterializedSchedule& schedule) {
  if (ready_heap_.empty()) return std::nullopt;
  // Figures found before this call belong to an earlier state.
  ++takes_;
  size_t stale = 0;
  for (;;) {
    if (ready_heap_.empty()) vyr_support::fatal("ready head");
    const ReadyTransfer refreshed = refresh_in_take(ready_heap_.front(), schedule);
    if (refreshed == ready_heap_.front()) break;
    ++stale;
    const size_t n = ready_heap_.size();
    const size_t log2n = static_cast<size_t>(std::bit_width(n) - 1);
    if (n <= 127 || 4 * log2n * stale < n) {
      ready_heap_.front() = refreshed;
      sift_down(ready_heap_, 0);
    } else {
      // Stale tops pile up: refresh everything at once.
      for (ReadyTransfer& entry : ready_heap_) entry = refresh_in_take(entry, schedule);
      std::make_heap(ready_heap_.begin(), ready_heap_.end(), lower_priority);
      ++full_refreshes_;
    }
  }
  const ReadyTransfer taken = ready_heap_.front();
  const size_t g = group_of_[taken.transfer];
  if (g == no_group) {
    pop_top(ready_heap_);
    return taken;
  }
  std::vector<ReadyTransfer>& group = groups_[g];
  if (group.empty()) vyr_support::fatal("nonempty ready group");
  std::pop_heap(group.begin(), group.end(), lower_priority);
  group.pop_back();
  if (group.empty()) {
    pop_top(ready_heap_);
  } else {
    // The group's next transfer competes for the same links: it inherits the
    // start found for the one just taken until it is refreshed.
    ReadyTransfer next = group.front();
    next.ready = taken.ready;
    ready_heap_.front() = next;
    sift_down(ready_heap_, 0);
  }
  return taken;
}

void TransferScheduler::placed(const ReadyTransfer& entry, uint32_t end) {
  const PendingTransfer& t = transfers_[entry.transfer];
  if (refresh_work_) {
    const uint64_t cycles = entry.payload_cycles;
    auto sub = [&](size_t slot) { remaining_work_[slot] = vyr_support::saturating_sub(remaining_work_[slot], cycles); };
    sub(size_t{t.source_tile} << duplex_shift_);
    if (t.partner) sub(size_t{*t.partner} << duplex_shift_);
    for (const TransferDestination& d : t.destinations) sub((size_t{d.tile} << duplex_shift_) + duplex_shift_);
  }
  for (size_t s : (*successors_)[entry.transfer]) {
    dependency_ready_[s] = std::max(dependency_ready_[s], end);
    if (--pending_[s] == 0) push_ready(s, dependency_ready_[s]);
  }
}

LoweringResult<MaterializedSchedule> build(const Topology& topology, const SchedulingProblem& problem,
                                           std::span<const uint32_t> receive_addresses,
                                           std::span<const uint64_t> receive_counts, bool incremental_validation) {
  MaterializedSchedule schedule = MaterializedSchedule::make(problem.tile_count, problem.transfers);
  TransferScheduler scheduler(problem);
  for (size_t i = 0; i < problem.transfers.size(); ++i) {
    if (problem.predecessors[i].empty()) scheduler.push_ready(i, 0);
  }
  scheduler.group_initial();
  LinkUsers users(problem.tile_count);
  while (auto entry = scheduler.take(schedule)) {
    VYR_TRY_ASSIGN(end, schedule.append(topology, problem.transfers, receive_addresses, receive_counts,
                                        entry->transfer, scheduler.dependency_ready(entry->transfer),
                                        incremental_validation, users));
    scheduler.placed(*entry, end);
  }
  schedule.finish_horizon();
  return schedule;
}

LoweringResult<MaterializedSchedule> schedule(const Topology& topology, const SchedulingProblem& problem,
                                              std::span<const uint32_t> receive_addresses,
                                              std::span<const uint64_t> receive_counts) {
  {
    auto first = build(topology, problem, receive_addresses, receive_counts, false);
    // Rows are encoded without validation while the order is built, except
    // where a base switch encodes its tile: an alignment refusal met there is
    // the same failure as one met by the final check.
    if (!first && !fails_on_alignment(first.error())) return first;
    if (first) {
      auto finished = first->builder.finish();
      if (finished) return first;
      if (!finished.error().is_schedule(instruction_alignment)) {
        return exchange_failure(std::move(finished.error()));
      }
    }
  }
  const uint64_t transfers = problem.transfers.size();
  VYR_INFO(log_target, "retrying exchange schedule with incremental instruction-alignment validation",
           vyr_support::log::field("transfers", transfers));
  const auto started = std::chrono::steady_clock::now();
  auto rebuilt = build(topology, problem, receive_addresses, receive_counts, true);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const uint64_t elapsed_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  VYR_INFO(log_target, "finished incremental instruction-alignment validation",
           vyr_support::log::field("transfers", transfers), vyr_support::log::field("elapsed_ms", elapsed_ms),
           vyr_support::log::field("success", rebuilt.has_value()));
  return rebuilt;
}

}  // namespace vyr_codegen::exchange::greedy

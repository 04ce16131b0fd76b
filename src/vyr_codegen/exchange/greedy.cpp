#include "vyr_codegen/exchange/greedy.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <tuple>
#include <utility>

#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/hash.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::exchange::greedy {

namespace {

constexpr std::string_view log_target = "vyr_codegen::exchange::greedy";

// Heap order: the entry taken first is the greatest.
bool lower_priority(const ReadyTransfer& a, const ReadyTransfer& b) { return takes_precedence(b, a); }

// Ready heaps of any entry type, `before(a, b)` when a is taken before b.

// Puts `moving` into the hole at `hole`, or above it as far up as `top`.
template <class Heap, class T, class Before>
void rise(Heap& heap, size_t hole, size_t top, const T& moving, Before before) {
  while (hole > top) {
    const size_t parent = (hole - 1) / ready_heap_arity;
    if (!before(moving, heap[parent])) break;
    heap[hole] = heap[parent];
    hole = parent;
  }
  heap[hole] = moving;
}

template <class Heap, class Before>
void sift_up_by(Heap& heap, size_t at, Before before) {
  const auto moving = heap[at];
  rise(heap, at, 0, moving, before);
}

// Asks for the cache lines of heap entries `from` to `to` (exclusive), all
// present, ahead of their reads.
template <class Heap>
void prefetch_entries(const Heap& heap, size_t from, size_t to) {
  constexpr uintptr_t line = 64;
  const auto first = reinterpret_cast<uintptr_t>(&heap[from]) & ~(line - 1);
  const auto last = reinterpret_cast<uintptr_t>(&heap[to - 1]) + sizeof(heap[to - 1]);
  for (uintptr_t at = first; at < last; at += line) __builtin_prefetch(reinterpret_cast<const void*>(at));
}

// The preferred-child path is followed to a leaf first and the entry placed
// back up along it: with every key distinct, that is the place a swap at
// each level would reach, found with about half the comparisons; a refreshed
// entry usually sinks deep. One that still precedes its preferred child
// stays where it is, which the walk would find only after going down and
// back up the whole path.
template <class Heap, class Before>
void sift_down_by(Heap& heap, size_t at, Before before) {
  const size_t n = heap.size();
  const auto moving = heap[at];
  size_t hole = at;
  for (size_t first = ready_heap_arity * hole + 1; first < n; first = ready_heap_arity * hole + 1) {
    const size_t end = std::min(first + ready_heap_arity, n);
    // The next level reads the children of one of these children, which
    // lie side by side: asking for all of them now overlaps that wait with
    // this level's comparisons, where a deep heap misses the cache at every
    // level.
    const size_t grandchildren = ready_heap_arity * first + 1;
    if (grandchildren < n) {
      prefetch_entries(heap, grandchildren, std::min(grandchildren + ready_heap_arity * ready_heap_arity, n));
    }
    size_t best = first;
    if (end - first == 4) {
      // Two matches and a final, their winners picked by arithmetic rather
      // than by branches: a sinking entry's path is random, and a branch
      // per child was mispredicted at nearly every level.
      static_assert(ready_heap_arity == 4);
      const size_t left = first + static_cast<size_t>(before(heap[first + 1], heap[first]));
      const size_t right = first + 2 + static_cast<size_t>(before(heap[first + 3], heap[first + 2]));
      best = left + (right - left) * static_cast<size_t>(before(heap[right], heap[left]));
    } else {
      for (size_t child = first + 1; child < end; ++child) {
        if (before(heap[child], heap[best])) best = child;
      }
    }
    if (hole == at && before(moving, heap[best])) return;
    heap[hole] = heap[best];
    hole = best;
  }
  rise(heap, hole, at, moving, before);
}

// Where the entry now is that tops the heap once its top entry sinks to its
// place: the top itself or its best child.
template <class Heap, class Before>
size_t next_top_by(const Heap& heap, Before before) {
  const size_t n = heap.size();
  if (n < 2) return 0;
  size_t best = 1;
  for (size_t child = 2; child < std::min(ready_heap_arity + 1, n); ++child) {
    if (before(heap[child], heap[best])) best = child;
  }
  return before(heap[0], heap[best]) ? 0 : best;
}

template <class Heap, class Before>
void pop_top_by(Heap& heap, Before before) {
  heap.front() = heap.back();
  heap.pop_back();
  if (!heap.empty()) sift_down_by(heap, 0, before);
}

template <class Heap, class Before>
void heapify_by(Heap& heap, Before before) {
  if (heap.size() < 2) return;
  for (size_t at = (heap.size() - 2) / ready_heap_arity + 1; at-- > 0;) sift_down_by(heap, at, before);
}

uint8_t bits_for(uint64_t most) { return static_cast<uint8_t>(std::bit_width(most)); }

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

void sift_down(std::vector<ReadyTransfer>& heap, size_t at) { sift_down_by(heap, at, takes_precedence); }

size_t next_top(const std::vector<ReadyTransfer>& heap) { return next_top_by(heap, takes_precedence); }

KeyHeap::~KeyHeap() {
  if (slots_ != nullptr) ::operator delete(slots_, std::align_val_t{line_bytes});
}

void KeyHeap::push_back(HeapKey key) {
  if (size_ == capacity_) {
    const size_t capacity = std::max<size_t>(2 * capacity_, line_bytes / sizeof(HeapKey));
    auto* slots =
        static_cast<HeapKey*>(::operator new((capacity + pad) * sizeof(HeapKey), std::align_val_t{line_bytes}));
    if (slots_ != nullptr) {
      std::memcpy(slots + pad, base(), size_ * sizeof(HeapKey));
      ::operator delete(slots_, std::align_val_t{line_bytes});
    }
    slots_ = slots;
    capacity_ = capacity;
  }
  base()[size_++] = key;
}

HeapKeyLayout HeapKeyLayout::make(uint64_t work, uint16_t receivers, uint32_t payload_cycles, uint16_t source,
                                  size_t transfers) {
  HeapKeyLayout l;
  l.work = work;
  l.receivers = receivers;
  l.payload_cycles = payload_cycles;
  l.work_bits = bits_for(work);
  l.receiver_bits = bits_for(receivers);
  l.payload_bits = bits_for(payload_cycles);
  l.source_bits = bits_for(source);
  l.transfer_bits = bits_for(transfers);
  l.exact = 1 + 32 + l.work_bits + l.receiver_bits + l.payload_bits + l.source_bits + l.transfer_bits <= 128;
  return l;
}

HeapKey HeapKeyLayout::key(const ReadyTransfer& e) const {
  HeapKey k = e.varying_source ? 0 : 1;
  k = k << 32 | e.ready;
  if (exact) {
    if (e.work > work || e.receivers > receivers || e.payload_cycles > payload_cycles) {
      vyr_support::fatal("ready entry figures stay within the heap key layout");
    }
    k = k << work_bits | (work - e.work);
    k = k << receiver_bits | (receivers - e.receivers);
    k = k << payload_bits | (payload_cycles - e.payload_cycles);
    k = k << source_bits | e.source;
  }
  return k << transfer_bits | e.transfer;
}

ReadyTransfer HeapKeyLayout::entry(HeapKey k) const {
  if (!exact) vyr_support::fatal("only an exact heap key holds its entry");
  const auto field = [&](uint8_t bits) {
    const auto value = static_cast<uint64_t>(k & ((HeapKey{1} << bits) - 1));
    k >>= bits;
    return value;
  };
  ReadyTransfer e;
  e.transfer = static_cast<size_t>(field(transfer_bits));
  e.source = static_cast<uint16_t>(field(source_bits));
  e.payload_cycles = payload_cycles - static_cast<uint32_t>(field(payload_bits));
  e.receivers = static_cast<uint16_t>(receivers - field(receiver_bits));
  e.work = work - field(work_bits);
  e.ready = static_cast<uint32_t>(field(32));
  e.varying_source = k == 0;
  return e;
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
  // Work only shrinks from what a transfer's endpoints start with.
  uint64_t most_work = 0;
  uint16_t most_receivers = 0;
  uint32_t most_cycles = 0;
  uint16_t last_source = 0;
  for (const PendingTransfer& t : problem.transfers) {
    most_work = std::max(most_work, endpoint_work(t));
    most_receivers = std::max(most_receivers, vyr_support::saturating_cast<uint16_t>(t.destinations.size()));
    most_cycles = std::max(most_cycles, t.payload_cycles());
    last_source = std::max(last_source, t.source_tile);
  }
  layout_ = HeapKeyLayout::make(most_work, most_receivers, most_cycles, last_source, n);
  if (!layout_.exact) entries_.resize(n);
  pending_.resize(n);
  for (size_t i = 0; i < n; ++i) pending_[i] = problem.predecessors[i].size();
  group_of_.assign(n, no_group);
  endpoints_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const PendingTransfer& t = problem.transfers[i];
    endpoints_[i].source = t.source_tile;
    endpoints_[i].has_partner = t.partner.has_value();
    endpoints_[i].partner = t.partner.value_or(0);
    if (full_duplex) endpoints_[i].receivers = t.destinations[0].tile;
  }
  if (full_duplex) return;

  // Receiver lists with the same tiles share an index, whatever their order:
  // the figures are a maximum and a saturating sum of non-negative counts,
  // neither of which depends on the order. A phase's broadcasts to the whole
  // board list its tiles in hundreds of orders. Repeated tiles count as often
  // as they appear.
  vyr_support::HashMap<uint64_t, std::vector<uint32_t>> by_hash;
  std::vector<std::vector<uint16_t>> sets;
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
      endpoints_[i].receivers = *found;
    } else {
      endpoints_[i].receivers = static_cast<uint32_t>(sets.size());
      lists.push_back(endpoints_[i].receivers);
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
  const ReadyTransfer entry{endpoint_work(t), transfer, ready, t.payload_cycles(),
                            static_cast<uint16_t>(t.destinations.size()), t.source_tile, t.varying_source()};
  heap_.push_back(keyed(entry));
  sift_up_by(heap_, heap_.size() - 1, before());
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

ReadyTransfer TransferScheduler::refreshed(const ReadyTransfer& entry, const Endpoints& endpoints,
                                           const MaterializedSchedule& schedule,
                                           const ReceiverFigures& receivers) const {
  ReadyTransfer out = entry;
  uint32_t ready = std::max(endpoints.dependency_ready, schedule.link_free[endpoints.source][0]);
  if (endpoints.has_partner) ready = std::max(ready, schedule.link_free[endpoints.partner][0]);
  out.ready = std::max(ready, receivers.ready);
  if (!refresh_work_) return out;
  // Saturating sums of counts do not depend on their order: the receivers'
  // part may be summed apart from the source's and the partner's.
  uint64_t work = remaining_work_[size_t{endpoints.source} << duplex_shift_];
  if (endpoints.has_partner) {
    work = vyr_support::saturating_add(work, remaining_work_[size_t{endpoints.partner} << duplex_shift_]);
  }
  out.work = vyr_support::saturating_add(work, receivers.work);
  return out;
}

ReadyTransfer TransferScheduler::refresh(const ReadyTransfer& entry, const MaterializedSchedule& schedule) const {
  return refreshed(entry, endpoints_[entry.transfer], schedule,
                   receiver_figures(transfers_[entry.transfer], schedule));
}

ReadyTransfer TransferScheduler::refresh_in_take(const ReadyTransfer& entry, const MaterializedSchedule& schedule) {
  const Endpoints& endpoints = endpoints_[entry.transfer];
  if (full_duplex()) {
    // One receiver: its two figures are read directly.
    const size_t tile = endpoints.receivers;
    const ReceiverFigures receiver{schedule.link_free[tile][1], remaining_work_[2 * tile + 1]};
    return refreshed(entry, endpoints, schedule, receiver);
  }
  const uint32_t list = endpoints.receivers;
  if (figures_take_[list] != takes_) {
    figures_[list] = receiver_figures(transfers_[entry.transfer], schedule);
    figures_take_[list] = takes_;
  }
  return refreshed(entry, endpoints, schedule, figures_[list]);
}

void TransferScheduler::group_initial() {
  std::vector<ReadyTransfer> initial = ready_heap();
  heap_.clear();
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
    if (!group.empty()) heap_.push_back(keyed(group.front()));
  }
  heapify_by(heap_, before());
}

std::vector<ReadyTransfer> TransferScheduler::ready_heap() const {
  std::vector<ReadyTransfer> out;
  out.reserve(heap_.size());
  for (HeapKey k : heap_) out.push_back(entry_of(k));
  return out;
}

bool key_before(const HeapKeyLayout& layout, std::span<const ReadyTransfer> entries, HeapKey a, HeapKey b) {
  if (layout.exact) return a < b;
  const HeapKey a_figures = a >> layout.transfer_bits;
  const HeapKey b_figures = b >> layout.transfer_bits;
  if (a_figures != b_figures) return a_figures < b_figures;
  return takes_precedence(entries[layout.transfer(a)], entries[layout.transfer(b)]);
}

bool TransferScheduler::Before::operator()(HeapKey a, HeapKey b) const { return key_before(*layout, *entries, a, b); }

std::optional<ReadyTransfer> TransferScheduler::take(const MaterializedSchedule& schedule) {
  if (heap_.empty()) return std::nullopt;
  // Figures found before this call belong to an earlier state.
  ++takes_;
  size_t stale = 0;
  for (;;) {
    if (heap_.empty()) vyr_support::fatal("ready head");
    const ReadyTransfer top = entry_of(heap_.front());
    const ReadyTransfer refreshed = refresh_in_take(top, schedule);
    if (refreshed == top) break;
    ++stale;
    const size_t n = heap_.size();
    const size_t log2n = static_cast<size_t>(std::bit_width(n) - 1);
    if (n <= 127 || 4 * log2n * stale < n) {
      heap_.front() = keyed(refreshed);
      // The next top is known before the sift walks down the heap: its
      // transfer's figures arrive meanwhile.
      expect(transfer_of(heap_[next_top_by(heap_, before())]));
      sift_down_by(heap_, 0, before());
    } else {
      // Stale tops pile up: refresh everything at once.
      constexpr size_t ahead = 8;
      for (size_t i = 0; i < n; ++i) {
        if (i + ahead < n) expect(transfer_of(heap_[i + ahead]));
        heap_[i] = keyed(refresh_in_take(entry_of(heap_[i]), schedule));
      }
      heapify_by(heap_, before());
      ++full_refreshes_;
    }
  }
  const ReadyTransfer taken = entry_of(heap_.front());
  const size_t g = group_of_[taken.transfer];
  if (g == no_group) {
    pop_top_by(heap_, before());
    expect_top();
    return taken;
  }
  std::vector<ReadyTransfer>& group = groups_[g];
  if (group.empty()) vyr_support::fatal("nonempty ready group");
  std::pop_heap(group.begin(), group.end(), lower_priority);
  group.pop_back();
  if (group.empty()) {
    pop_top_by(heap_, before());
  } else {
    // The group's next transfer competes for the same links: it inherits the
    // start found for the one just taken until it is refreshed.
    ReadyTransfer next = group.front();
    next.ready = taken.ready;
    heap_.front() = keyed(next);
    sift_down_by(heap_, 0, before());
  }
  expect_top();
  return taken;
}

void TransferScheduler::expect(size_t transfer) const {
  __builtin_prefetch(&endpoints_[transfer]);
  __builtin_prefetch(&group_of_[transfer]);
}

void TransferScheduler::expect_top() const {
  if (!heap_.empty()) expect(transfer_of(heap_[0]));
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
    uint32_t& ready = endpoints_[s].dependency_ready;
    ready = std::max(ready, end);
    if (--pending_[s] == 0) push_ready(s, ready);
  }
}

namespace {

// `build`, given up (nothing) as soon as `stop` is set.
std::optional<LoweringResult<MaterializedSchedule>> build_unless(const Topology& topology,
                                                                 const SchedulingProblem& problem,
                                                                 std::span<const uint32_t> receive_addresses,
                                                                 std::span<const uint64_t> receive_counts,
                                                                 bool incremental_validation,
                                                                 const std::atomic<bool>* stop) {
  const auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  if (stopped()) return std::nullopt;
  MaterializedSchedule schedule = MaterializedSchedule::make(problem.tile_count, problem.transfers);
  TransferScheduler scheduler(problem);
  for (size_t i = 0; i < problem.transfers.size(); ++i) {
    if (problem.predecessors[i].empty()) scheduler.push_ready(i, 0);
  }
  scheduler.group_initial();
  LinkUsers users(problem.tile_count);
  while (auto entry = scheduler.take(schedule)) {
    if (stopped()) return std::nullopt;
    vyr_support::stop_if_map_cancelled();
    auto end = schedule.append(topology, problem.transfers, receive_addresses, receive_counts, entry->transfer,
                               scheduler.dependency_ready(entry->transfer), incremental_validation, users);
    if (!end) return std::unexpected(std::move(end.error()));
    scheduler.placed(*entry, *end);
  }
  schedule.finish_horizon();
  return schedule;
}

// What a build without incremental validation settles: its schedule when its
// rows finish, and its failure unless that is an alignment refusal; nothing
// when the rebuild with validation decides. Rows are encoded without
// validation while the order is built, except where a base switch encodes
// its tile: an alignment refusal met there is the same failure as one met by
// the final check.
std::optional<LoweringResult<MaterializedSchedule>> settled_without_validation(
    LoweringResult<MaterializedSchedule> first) {
  if (!first) {
    if (fails_on_alignment(first.error())) return std::nullopt;
    return first;
  }
  auto finished = first->builder.finish();
  if (finished) return first;
  if (finished.error().is_schedule(instruction_alignment)) return std::nullopt;
  return exchange_failure(std::move(finished.error()));
}

}  // namespace

LoweringResult<MaterializedSchedule> build(const Topology& topology, const SchedulingProblem& problem,
                                           std::span<const uint32_t> receive_addresses,
                                           std::span<const uint64_t> receive_counts, bool incremental_validation) {
  return *build_unless(topology, problem, receive_addresses, receive_counts, incremental_validation, nullptr);
}

LoweringResult<MaterializedSchedule> schedule(const Topology& topology, const SchedulingProblem& problem,
                                              std::span<const uint32_t> receive_addresses,
                                              std::span<const uint64_t> receive_counts) {
  // A phase that needs the rebuild (every large one of some workloads) no
  // longer waits for the first build to fail.
  uint64_t rebuild_ms = 0;
  SettledBuild settled = first_or_rebuilt(
      [&](const std::atomic<bool>& rebuild_failed) -> std::optional<LoweringResult<MaterializedSchedule>> {
        auto built = build_unless(topology, problem, receive_addresses, receive_counts, false, &rebuild_failed);
        if (!built) return std::nullopt;
        return settled_without_validation(std::move(*built));
      },
      [&](const std::atomic<bool>& first_settled) {
        const auto started = std::chrono::steady_clock::now();
        auto rebuilt = build_unless(topology, problem, receive_addresses, receive_counts, true, &first_settled);
        rebuild_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        return rebuilt;
      });
  if (!settled.rebuilt) return std::move(settled.result);
  LoweringResult<MaterializedSchedule>& rebuilt = settled.result;
  const uint64_t transfers = problem.transfers.size();
  VYR_INFO(log_target, "retrying exchange schedule with incremental instruction-alignment validation",
           vyr_support::log::field("transfers", transfers));
  VYR_INFO(log_target, "finished incremental instruction-alignment validation",
           vyr_support::log::field("transfers", transfers),
           vyr_support::log::field("elapsed_ms", rebuild_ms),
           vyr_support::log::field("success", rebuilt.has_value()));
  return std::move(rebuilt);
}

}  // namespace vyr_codegen::exchange::greedy

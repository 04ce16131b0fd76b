// The greedy full-duplex scheduler: hands the pending transfers of one
// candidate to materialization one at a time, always taking among the ready
// transfers those whose source addresses vary first, then the one that can
// start earliest, then the one whose endpoints carry the most remaining link
// work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/materialize.hpp"
#include "vyr_codegen/exchange/problem.hpp"

namespace vyr_codegen::exchange::greedy {

struct ReadyTransfer {
  // Remaining link work of the transfer's endpoint slots.
  uint64_t work = 0;
  size_t transfer = 0;
  // Earliest start as last computed.
  uint32_t ready = 0;
  uint32_t payload_cycles = 0;
  uint16_t receivers = 0;
  uint16_t source = 0;
  bool varying_source = false;

  bool operator==(const ReadyTransfer&) const = default;
};

// Whether `a` is taken before `b`.
bool takes_precedence(const ReadyTransfer& a, const ReadyTransfer& b);

// The ready transfers form a heap whose top is taken first, entry i's
// children at ready_heap_arity * i + 1 onwards: a phase holds hundreds of
// thousands, and a refreshed entry sinks through half as many levels as in a
// binary heap.
inline constexpr size_t ready_heap_arity = 4;

// Moves the entry at `at` of a ready heap down to its place; the subtrees
// below `at` must be in heap order.
void sift_down(std::vector<ReadyTransfer>& heap, size_t at);

// Where the entry is that tops a nonempty ready heap, in heap order below its
// top, once the top is sifted down: the top itself or one of its children.
size_t next_top(const std::vector<ReadyTransfer>& heap);

// A ready heap entry packed into one integer that is smaller the earlier the
// entry is taken, the transfer in its lowest bits: a heap of these sinks an
// entry through one cache line per level, with one comparison per child.
using HeapKey = unsigned __int128;

// How the fields of an entry are packed, each in as many bits as the
// largest value of the phase needs. When they do not all fit, the key holds
// the source kind, the ready cycle and the transfer only, and entries with
// the same source kind and ready cycle are compared in full.
struct HeapKeyLayout {
  uint64_t work = 0;
  uint32_t payload_cycles = 0;
  uint16_t receivers = 0;
  uint8_t work_bits = 0;
  uint8_t receiver_bits = 0;
  uint8_t payload_bits = 0;
  uint8_t source_bits = 0;
  uint8_t transfer_bits = 0;
  bool exact = false;

  // The largest work, receiver count, payload, source tile and number of
  // transfers any entry will have.
  static HeapKeyLayout make(uint64_t work, uint16_t receivers, uint32_t payload_cycles, uint16_t source,
                            size_t transfers);
  HeapKey key(const ReadyTransfer& entry) const;
  // The entry an exact key was made from.
  ReadyTransfer entry(HeapKey key) const;
  size_t transfer(HeapKey key) const {
    return static_cast<size_t>(key & ((HeapKey{1} << transfer_bits) - 1));
  }
};

// The keys of a ready heap, stored so that the children of every entry fill
// one cache line: a sift reads one line per level, not two. Entry i lives at
// slot i + ready_heap_arity - 1 of a block aligned to the line.
class KeyHeap {
 public:
  static constexpr size_t line_bytes = 64;
  static_assert(ready_heap_arity * sizeof(HeapKey) == line_bytes);

  KeyHeap() = default;
  KeyHeap(const KeyHeap&) = delete;
  KeyHeap& operator=(const KeyHeap&) = delete;
  ~KeyHeap();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  HeapKey& operator[](size_t i) { return base()[i]; }
  const HeapKey& operator[](size_t i) const { return base()[i]; }
  HeapKey& front() { return base()[0]; }
  HeapKey& back() { return base()[size_ - 1]; }
  HeapKey* begin() { return base(); }
  HeapKey* end() { return base() + size_; }
  const HeapKey* begin() const { return base(); }
  const HeapKey* end() const { return base() + size_; }
  void push_back(HeapKey key);
  void pop_back() { --size_; }
  void clear() { size_ = 0; }

 private:
  static constexpr size_t pad = ready_heap_arity - 1;
  // Null before the first push: no offset is applied to a null pointer.
  HeapKey* base() const { return slots_ == nullptr ? nullptr : slots_ + pad; }

  HeapKey* slots_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Whether the entry keyed `a` is taken before the one keyed `b`; `entries`
// holds, per transfer, the entry its key stands for.
bool key_before(const HeapKeyLayout& layout, std::span<const ReadyTransfer> entries, HeapKey a, HeapKey b);

// The working state of one run. Work is counted per slot: in full-duplex
// accounting a tile's send side (2t) and receive side (2t + 1) separately,
// otherwise one slot per tile for both directions.
class TransferScheduler {
 public:
  static constexpr size_t no_group = std::numeric_limits<size_t>::max();

  // Full-duplex accounting when every transfer has exactly one receiver.
  explicit TransferScheduler(const SchedulingProblem& problem);

  void push_ready(size_t transfer, uint32_t ready);
  // The entry with `ready` (and, when work is refreshed, `work`) recomputed
  // from the current link availability and remaining work.
  ReadyTransfer refresh(const ReadyTransfer& entry, const MaterializedSchedule& schedule) const;
  // Gathers the initially ready transfers into endpoint groups; the main
  // heap then holds each group's best entry only.
  void group_initial();
  // The next transfer to place; none when every transfer is placed.
  std::optional<ReadyTransfer> take(const MaterializedSchedule& schedule);
  // Accounts for the placed transfer and releases its successors.
  void placed(const ReadyTransfer& entry, uint32_t end);

  uint32_t dependency_ready(size_t transfer) const { return endpoints_[transfer].dependency_ready; }
  // The entries of the ready heap, in heap order.
  std::vector<ReadyTransfer> ready_heap() const;
  const std::vector<uint64_t>& remaining_work() const { return remaining_work_; }
  bool refresh_work() const { return refresh_work_; }
  bool full_duplex() const { return duplex_shift_ == 1; }
  // How often the whole heap was refreshed at once.
  size_t full_refreshes() const { return full_refreshes_; }

 private:
  // What a transfer's receivers contribute to its priority: the latest free
  // cycle of their receive links and their remaining work (summed).
  struct ReceiverFigures {
    uint32_t ready = 0;
    uint64_t work = 0;
  };

  // Per transfer, everything a refresh reads of it in one place: a big
  // phase's refreshes would otherwise miss the cache on the transfer, its
  // receiver list and its dependency cycle separately.
  struct Endpoints {
    uint32_t dependency_ready = 0;
    // The receiving tile in full-duplex accounting (one receiver each),
    // otherwise the index of the receiver list.
    uint32_t receivers = 0;
    uint16_t source = 0;
    uint16_t partner = 0;
    bool has_partner = false;
  };

  uint64_t endpoint_work(const PendingTransfer& t) const;
  ReceiverFigures receiver_figures(const PendingTransfer& t, const MaterializedSchedule& schedule) const;
  ReadyTransfer refreshed(const ReadyTransfer& entry, const Endpoints& endpoints, const MaterializedSchedule& schedule,
                          const ReceiverFigures& receivers) const;
  // `refresh` inside one `take`: nothing is placed meanwhile, so transfers
  // with the same receiving tiles (every broadcast of a phase that feeds the
  // whole board, in whatever order it lists them) share one walk over them.
  ReadyTransfer refresh_in_take(const ReadyTransfer& entry, const MaterializedSchedule& schedule);
  // Asks for what a look at `transfer` on top of the heap reads of it (a
  // big phase's heap top is a cache miss away), and the same for the top.
  void expect(size_t transfer) const;
  void expect_top() const;

  std::vector<uint64_t> remaining_work_;
  std::vector<size_t> pending_;
  std::vector<Endpoints> endpoints_;
  // Whether one key is taken before another, in full when the layout is not
  // exact.
  struct Before {
    const HeapKeyLayout* layout;
    const std::vector<ReadyTransfer>* entries;
    bool operator()(HeapKey a, HeapKey b) const;
  };
  Before before() const { return Before{&layout_, &entries_}; }
  size_t transfer_of(HeapKey key) const { return layout_.transfer(key); }
  // An exact key holds its whole entry; otherwise it is kept beside the heap.
  ReadyTransfer entry_of(HeapKey key) const {
    return layout_.exact ? layout_.entry(key) : entries_[transfer_of(key)];
  }
  // The key of `entry`, which is kept beside the heap when the key cannot
  // hold it.
  HeapKey keyed(const ReadyTransfer& entry) {
    if (!layout_.exact) entries_[entry.transfer] = entry;
    return layout_.key(entry);
  }

  HeapKeyLayout layout_;
  KeyHeap heap_;
  // Per transfer in the heap, the entry its key stands for, when the layout
  // is not exact.
  std::vector<ReadyTransfer> entries_;
  std::vector<std::vector<ReadyTransfer>> groups_;
  std::vector<size_t> group_of_;
  std::span<const PendingTransfer> transfers_;
  const std::vector<std::vector<size_t>>* successors_;
  bool refresh_work_ = false;
  uint8_t duplex_shift_ = 0;
  size_t full_refreshes_ = 0;
  // Per index of a receiver list (its tiles as a multiset, see
  // `Endpoints::receivers`), the figures found in the `take` numbered
  // `figures_take_`.
  std::vector<uint64_t> figures_take_;
  std::vector<ReceiverFigures> figures_;
  uint64_t takes_ = 0;
};

// Builds and materializes the greedy order in one pass.
LoweringResult<MaterializedSchedule> build(const Topology& topology, const SchedulingProblem& problem,
                                           std::span<const uint32_t> receive_addresses,
                                           std::span<const uint64_t> receive_counts, bool incremental_validation);

// `build` without incremental validation, the finished rows checked once;
// rows that fail only on instruction alignment are rebuilt with
// encodability checked at every placement.
LoweringResult<MaterializedSchedule> schedule(const Topology& topology, const SchedulingProblem& problem,
                                              std::span<const uint32_t> receive_addresses,
                                              std::span<const uint64_t> receive_counts);

}  // namespace vyr_codegen::exchange::greedy

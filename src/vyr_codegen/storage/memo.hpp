// A concurrent insert-only memo: the map behind each of the geometry cache's
// three tables. Lookups take no lock and write no shared memory except the
// calling thread's own counter stripe, so many threads asking for the same
// hot keys do not queue behind each other. Insertions are serialised by one
// mutex; the first insertion of a key wins and a full memo stops storing.
//
// Entries are never removed while the memo lives, which is what makes the
// lock-free lookup safe: a reader may hold any table it has loaded, because
// tables replaced by a growth are kept until the memo is destroyed, and
// every entry stays at its address.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "vyr_support/fatal.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_codegen::storage::memo {

// A key with its fixed-seed hash, computed once before the lookup.
template <class K>
struct Hashed {
  K key;
  uint64_t hash;

  explicit Hashed(K k) : key(std::move(k)), hash(vyr_support::fixed_hash(key)) {}
  bool operator==(const Hashed& other) const { return hash == other.hash && key == other.key; }
};

// The calling thread's stripe: threads take consecutive numbers as they
// first ask, so a few threads never share one.
inline size_t thread_stripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

// An event count that threads bump without contending: each thread adds to
// its own cache line (threads beyond the stripe count share lines, which
// costs speed, never counts). Reading sums the stripes.
class StripedCounter {
 public:
  static constexpr size_t stripes = 64;

  void add() { slots_[thread_stripe() % stripes].count.fetch_add(1, std::memory_order_relaxed); }

  uint64_t total() const {
    uint64_t sum = 0;
    for (const Slot& s : slots_) sum += s.count.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> count{0};
  };

  std::array<Slot, stripes> slots_;
};

// Entries, hits and misses of one memo.
struct Counts {
  uint64_t entries = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

template <class K, class V>
class Memo {
 public:
  explicit Memo(size_t limit) : limit_(limit) {
    tables_.push_back(std::make_unique<Table>(initial_capacity));
    table_.store(tables_.back().get(), std::memory_order_release);
  }
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;

  // The stored value of the key, or null.
  std::shared_ptr<const V> find(const Hashed<K>& key) {
    return find(key.hash, [&](const K& stored) { return stored == key.key; });
  }

  // The stored value of the key whose fixed hash is `hash` and for which
  // `matches` holds, or null: a lookup that builds no key (`matches` compares
  // the stored key with the caller's pieces).
  template <class Matches>
  std::shared_ptr<const V> find(uint64_t hash, const Matches& matches) {
    const Entry* e = find_entry(hash, matches);
    return e ? e->share() : nullptr;
  }

  // The same lookup handing out the stored value itself, which lives as long
  // as the memo: for a caller that does not outlive it, without the
  // reference counting of a share.
  template <class Matches>
  const V* find_stored(uint64_t hash, const Matches& matches) {
    const Entry* e = find_entry(hash, matches);
    return e ? e->value.get() : nullptr;
  }

  // Below the limit, the first insertion of a key wins; a full memo returns
  // the new value without keeping it. A failure while the lock is held
  // leaves the memo in doubt; later use stops the process, or, when memory
  // ran out, fails as that failure did (other threads of the same step may
  // still reach the memo while the step unwinds on its way to a report).
  std::shared_ptr<const V> insert(Hashed<K> key, std::shared_ptr<const V> value) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (const Doubt doubt = doubt_.load(std::memory_order_relaxed); doubt != Doubt::None) in_doubt(doubt);
    try {
      Table* table = tables_.back().get();
      if (const Entry* e = table->find(key)) return e->value;
      if (entries_.size() >= limit_) return value;
      // At most half the slots are used, so every probe meets an empty one.
      if (2 * (entries_.size() + 1) > table->capacity()) table = grow();
      const Entry& e = entries_.emplace_back(std::move(key), std::move(value));
      table->place(&e);
      return e.value;
    } catch (const std::bad_alloc&) {
      doubt_.store(Doubt::OutOfMemory, std::memory_order_relaxed);
      throw;
    } catch (...) {
      doubt_.store(Doubt::Failed, std::memory_order_relaxed);
      throw;
    }
  }

  Counts counts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return {entries_.size(), hits_.total(), misses_.total()};
  }

 private:
  static constexpr size_t initial_capacity = 64;

  static constexpr size_t share_stripes = 16;

  // Copies of one stored value, each with a reference count of its own.
  struct Shares {
    std::array<std::atomic<const std::shared_ptr<const V>*>, share_stripes> slots{};
    ~Shares() {
      for (auto& slot : slots) delete slot.load(std::memory_order_relaxed);
    }
  };

  struct Entry {
    Entry(Hashed<K> k, std::shared_ptr<const V> v) : key(std::move(k)), value(std::move(v)) {}
    Entry(const Entry&) = delete;
    ~Entry() { delete shares.load(std::memory_order_relaxed); }

    // The stored value for a hit. Threads of different stripes copy
    // different handles (each keeping `value` alive and pointing at the
    // same object), so hot entries do not bounce one reference count
    // between cores. Handles are made on first use.
    std::shared_ptr<const V> share() const {
      Shares* all = published(shares, [] { return std::make_unique<Shares>(); });
      const auto* handle = published(all->slots[thread_stripe() % share_stripes], [this] {
        auto holder = std::make_shared<const std::shared_ptr<const V>>(value);
        return std::make_unique<const std::shared_ptr<const V>>(holder, value.get());
      });
      return *handle;
    }

    Hashed<K> key;
    std::shared_ptr<const V> value;
    mutable std::atomic<Shares*> shares{nullptr};
  };

  template <class Matches>
  const Entry* find_entry(uint64_t hash, const Matches& matches) {
    if (const Doubt doubt = doubt_.load(std::memory_order_relaxed); doubt != Doubt::None) in_doubt(doubt);
    const Table* table = table_.load(std::memory_order_acquire);
    if (const Entry* e = table->find(hash, matches)) {
      hits_.add();
      return e;
    }
    misses_.add();
    return nullptr;
  }

  // The slot's object, made and published by the first thread to need it.
  template <class T, class Make>
  static T* published(std::atomic<T*>& slot, Make make) {
    if (T* present = slot.load(std::memory_order_acquire)) return present;
    std::unique_ptr<T> made = make();
    T* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release();
    return expected;
  }

  // Open addressing with linear probing over a power-of-two slot array. A
  // slot goes from empty to an entry once and never changes again. Each slot
  // keeps its entry's hash beside the pointer, so a probe passes the slots of
  // other hashes without loading their entries.
  class Table {
   public:
    explicit Table(size_t capacity) : mask_(capacity - 1), slots_(new Slot[capacity]()) {}

    size_t capacity() const { return mask_ + 1; }

    const Entry* find(const Hashed<K>& key) const {
      return find(key.hash, [&](const K& stored) { return stored == key.key; });
    }

    template <class Matches>
    const Entry* find(uint64_t hash, const Matches& matches) const {
      for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        const Entry* e = slot.entry.load(std::memory_order_acquire);
        if (e == nullptr) return nullptr;
        // The hash was stored before the entry was published.
        if (slot.hash.load(std::memory_order_relaxed) == hash && matches(e->key.key)) return e;
      }
    }

    // Publishes a fully built entry; the caller holds the memo's lock.
    void place(const Entry* e) {
      size_t i = e->key.hash & mask_;
      while (slots_[i].entry.load(std::memory_order_relaxed) != nullptr) i = (i + 1) & mask_;
      slots_[i].hash.store(e->key.hash, std::memory_order_relaxed);
      slots_[i].entry.store(e, std::memory_order_release);
    }

   private:
    struct Slot {
      std::atomic<uint64_t> hash{0};
      std::atomic<const Entry*> entry{nullptr};
    };

    size_t mask_;
    std::unique_ptr<Slot[]> slots_;
  };

  // A table of twice the size holding every entry, published for readers;
  // the old one stays alive for readers still probing it (they may miss an
  // entry added since, and then insert, which finds it).
  Table* grow() {
    auto bigger = std::make_unique<Table>(2 * tables_.back()->capacity());
    for (const Entry& e : entries_) bigger->place(&e);
    tables_.push_back(std::move(bigger));
    table_.store(tables_.back().get(), std::memory_order_release);
    return tables_.back().get();
  }

  // What left the memo in doubt: nothing, an allocation that failed, or any
  // other failure.
  enum class Doubt : uint8_t { None, OutOfMemory, Failed };

  [[noreturn]] static void in_doubt(Doubt doubt) {
    if (doubt == Doubt::OutOfMemory) throw std::bad_alloc();
    vyr_support::fatal("geometry cache map used after a failure while it was locked");
  }

  // Read by every lookup: kept apart from the writers' state.
  alignas(64) std::atomic<const Table*> table_{nullptr};
  std::atomic<Doubt> doubt_{Doubt::None};

  alignas(64) mutable std::mutex mutex_;
  size_t limit_;
  std::deque<Entry> entries_;                   // in insertion order, at fixed addresses
  std::vector<std::unique_ptr<Table>> tables_;  // the last is current

  StripedCounter hits_;
  StripedCounter misses_;
};

}  // namespace vyr_codegen::storage::memo

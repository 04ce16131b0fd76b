#include "vyr_codegen/storage/memo.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using namespace vyr_codegen::storage::memo;

// A key whose hash sees only `key / group`, so keys of one group collide and
// must be told apart by comparison after probing past each other.
struct Key {
  uint64_t value = 0;
  uint64_t group = 1;

  bool operator==(const Key& other) const { return value == other.value; }
  void hash_append(vyr_support::SipHasher13& h) const { h.write_int(value / group); }
};

using IntMemo = Memo<Key, int>;

Hashed<Key> key(uint64_t value, uint64_t group = 1) { return Hashed<Key>(Key{value, group}); }
std::shared_ptr<const int> boxed(int v) { return std::make_shared<const int>(v); }

TEST(Memo, FirstInsertionWins) {
  IntMemo memo(10);
  auto first = boxed(1);
  EXPECT_EQ(memo.insert(key(7), first), first);
  auto second = boxed(2);
  EXPECT_EQ(memo.insert(key(7), second), first);
  EXPECT_EQ(memo.find(key(7)), first);
  EXPECT_EQ(memo.counts().entries, 1u);
}

TEST(Memo, LookupsCountHitsAndMisses) {
  IntMemo memo(10);
  EXPECT_EQ(memo.find(key(1)), nullptr);
  memo.insert(key(1), boxed(1));
  EXPECT_NE(memo.find(key(1)), nullptr);
  EXPECT_NE(memo.find(key(1)), nullptr);
  EXPECT_EQ(memo.find(key(2)), nullptr);
  const Counts c = memo.counts();
  EXPECT_EQ(c.entries, 1u);
  EXPECT_EQ(c.hits, 2u);
  EXPECT_EQ(c.misses, 2u);
}

TEST(Memo, FullMemoReturnsNewValuesUnstored) {
  IntMemo memo(3);
  for (uint64_t k = 0; k < 2; ++k) memo.insert(key(k), boxed(static_cast<int>(k)));
  // The entry that fills the memo is still stored.
  auto last = boxed(2);
  EXPECT_EQ(memo.insert(key(2), last), last);
  EXPECT_EQ(memo.find(key(2)), last);
  auto beyond = boxed(3);
  EXPECT_EQ(memo.insert(key(3), beyond), beyond);
  EXPECT_EQ(memo.find(key(3)), nullptr);
  EXPECT_EQ(memo.insert(key(3), boxed(4)).operator*(), 4);
  EXPECT_EQ(memo.counts().entries, 3u);
  // Stored keys keep answering with their first value.
  EXPECT_EQ(*memo.insert(key(1), boxed(9)), 1);
}

// A hit's handle keeps the value alive past the memo, and the value goes
// once the memo and every handle are gone.
TEST(Memo, SharesOutliveTheMemoAndNoLonger) {
  std::weak_ptr<const int> watch;
  std::shared_ptr<const int> hit;
  {
    IntMemo memo(4);
    auto stored = boxed(5);
    watch = stored;
    memo.insert(key(1), std::move(stored));
    hit = memo.find(key(1));
  }
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, 5);
  EXPECT_FALSE(watch.expired());
  hit.reset();
  EXPECT_TRUE(watch.expired());
}

// Through several growths of the slot table, every stored key keeps its
// value and every absent key is a miss, also where many keys share a hash.
TEST(Memo, GrowthKeepsEveryEntry) {
  for (uint64_t group : {1u, 16u}) {
    SCOPED_TRACE(group);
    IntMemo memo(100000);
    for (uint64_t k = 0; k < 1000; ++k) {
      ASSERT_EQ(memo.find(key(k, group)), nullptr) << k;
      ASSERT_EQ(*memo.insert(key(k, group), boxed(static_cast<int>(k))), static_cast<int>(k));
      ASSERT_EQ(memo.find(key(k + 1, group)), nullptr) << k;
    }
    for (uint64_t k = 0; k < 1000; ++k) {
      auto v = memo.find(key(k, group));
      ASSERT_NE(v, nullptr) << k;
      EXPECT_EQ(*v, static_cast<int>(k));
    }
    EXPECT_EQ(memo.counts().entries, 1000u);
  }
}

// A lookup by hash and comparison (sharing the value or handing out the
// stored one) finds what a lookup by key finds: among
// keys of one hash it takes the entry the comparison accepts, a matching key
// under another hash is not found, and hits and misses count as usual.
TEST(Memo, LookupByHashAndComparisonFindsTheSameEntries) {
  for (uint64_t group : {1u, 16u}) {
    SCOPED_TRACE(group);
    IntMemo memo(1000);
    for (uint64_t k = 0; k < 64; k += 2) memo.insert(key(k, group), boxed(static_cast<int>(k)));
    for (uint64_t k = 0; k < 66; ++k) {
      const Hashed<Key> probe = key(k, group);
      const auto by_key = memo.find(probe);
      const auto by_parts = memo.find(probe.hash, [&](const Key& stored) { return stored.value == k; });
      EXPECT_EQ(by_parts, by_key) << k;
      EXPECT_EQ(by_parts != nullptr, k % 2 == 0 && k < 64) << k;
      const int* stored = memo.find_stored(probe.hash, [&](const Key& s) { return s.value == k; });
      EXPECT_EQ(stored, by_key.get()) << k;
    }
    // The stored key 2 under the hash of key 8 (another hash when groups
    // are single keys; the same hash when 16 keys share one).
    const auto other_hash = memo.find(key(8, group).hash, [](const Key& stored) { return stored.value == 2; });
    EXPECT_EQ(other_hash != nullptr, group == 16);
    const Counts c = memo.counts();
    EXPECT_EQ(c.hits, 3 * 32u + (group == 16 ? 1 : 0));
    EXPECT_EQ(c.misses, 3 * 34u + (group == 16 ? 0 : 1));
  }
}

// Threads inserting the same keys at once end with one shared value per key,
// whatever the thread count; lookups racing with growth find either nothing
// or the stored value.
TEST(Memo, ThreadsAgreeOnOneValuePerKey) {
  constexpr uint64_t keys = 3000;
  auto run = [&](int threads) {
    IntMemo memo(keys);
    std::latch start(threads);
    std::vector<std::vector<std::shared_ptr<const int>>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (uint64_t k = 0; k < keys; ++k) {
          auto found = memo.find(key(k, 4));
          auto value = found ? found : memo.insert(key(k, 4), boxed(static_cast<int>(k)));
          seen[t].push_back(value);
        }
      });
    }
    for (std::thread& w : workers) w.join();
    for (int t = 1; t < threads; ++t) EXPECT_EQ(seen[t], seen[0]);
    std::vector<int> values;
    for (uint64_t k = 0; k < keys; ++k) {
      EXPECT_EQ(memo.find(key(k, 4)), seen[0][k]);
      values.push_back(*seen[0][k]);
    }
    const Counts c = memo.counts();
    EXPECT_EQ(c.hits + c.misses, threads * keys + keys);
    EXPECT_EQ(c.entries, keys);
    return values;
  };
  EXPECT_EQ(run(1), run(8));
}

// A key with a hash chosen by the test: `Hashed` computes one, which the
// test then overrides, so keys can share a whole hash or only its low bits.
Hashed<Key> with_hash(uint64_t value, uint64_t hash) {
  Hashed<Key> k(Key{value});
  k.hash = hash;
  return k;
}

// Against a plain map, over lookups and insertions through several growths:
// a probe skips slots by their stored hash, yet a stored key is always found
// and a key that only shares a hash (whole or low bits) with a stored one is
// never taken for it.
TEST(Memo, SlotHashesAgreeWithAPlainMap) {
  struct Case {
    const char* what;
    uint64_t (*hash)(uint64_t value);
  };
  const Case cases[] = {
      {"every key one hash", [](uint64_t) { return uint64_t{0x5A5A}; }},
      {"hash zero", [](uint64_t v) { return v % 3 == 0 ? uint64_t{0} : v; }},
      {"all ones and its neighbours", [](uint64_t v) { return ~uint64_t{0} - v % 4; }},
      {"low bits shared, high bits differ", [](uint64_t v) { return (v << 40) | 7; }},
      {"only the top bit differs", [](uint64_t v) { return (v % 2) << 63 | 0x1234; }},
      {"groups of eight", [](uint64_t v) { return uint64_t{v / 8 * 0x9E3779B97F4A7C15ull}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IntMemo memo(100000);
    std::map<uint64_t, int> plain;
    std::mt19937_64 random(7);
    for (int step = 0; step < 3000; ++step) {
      const uint64_t value = random() % 600;
      const uint64_t hash = c.hash(value);
      const auto found = memo.find(with_hash(value, hash));
      const int* stored = memo.find_stored(hash, [&](const Key& s) { return s.value == value; });
      const auto it = plain.find(value);
      if (it == plain.end()) {
        ASSERT_EQ(found, nullptr) << value;
        ASSERT_EQ(stored, nullptr) << value;
        if (random() % 2 == 0) continue;
        const int v = static_cast<int>(step);
        ASSERT_EQ(*memo.insert(with_hash(value, hash), boxed(v)), v) << value;
        plain.emplace(value, v);
      } else {
        ASSERT_NE(found, nullptr) << value;
        EXPECT_EQ(*found, it->second) << value;
        EXPECT_EQ(stored, found.get()) << value;
        // A second insertion keeps the first value.
        EXPECT_EQ(*memo.insert(with_hash(value, hash), boxed(-1)), it->second) << value;
      }
    }
    ASSERT_GT(plain.size(), 200u);  // enough to grow the slot table a few times
    for (uint64_t value = 0; value < 600; ++value) {
      const auto found = memo.find(with_hash(value, c.hash(value)));
      const auto it = plain.find(value);
      ASSERT_EQ(found != nullptr, it != plain.end()) << value;
      if (found) {
        EXPECT_EQ(*found, it->second) << value;
      }
    }
    EXPECT_EQ(memo.counts().entries, plain.size());
  }
}

// Readers probing while one thread inserts and grows the table: a key
// inserted before a reader looked is always found, with its own value, and a
// key not yet inserted is absent or already has its value.
TEST(Memo, ReadersRacingInsertionsFindEveryPublishedKey) {
  constexpr uint64_t keys = 4000;
  constexpr int readers = 4;
  // Runs of keys share hashes so that probes pass filled slots.
  auto hash_of = [](uint64_t v) { return uint64_t{v / 5 * 0xD6E8FEB86659FD93ull}; };
  IntMemo memo(keys);
  std::atomic<uint64_t> published{0};
  std::atomic<int> failures{0};
  std::latch start(readers + 1);
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      start.arrive_and_wait();
      uint64_t probe = static_cast<uint64_t>(r);
      while (true) {
        const uint64_t done = published.load(std::memory_order_acquire);
        for (uint64_t k : {probe % (done + 1), done, done + 1}) {
          if (k >= keys) continue;
          const auto found = memo.find(with_hash(k, hash_of(k)));
          const bool must_find = k < done;
          if ((must_find && found == nullptr) || (found != nullptr && *found != static_cast<int>(k))) {
            failures.fetch_add(1, std::memory_order_relaxed);
          }
        }
        probe = probe * 6364136223846793005ull + 1442695040888963407ull;
        if (done == keys) break;
      }
    });
  }
  start.arrive_and_wait();
  for (uint64_t k = 0; k < keys; ++k) {
    memo.insert(with_hash(k, hash_of(k)), boxed(static_cast<int>(k)));
    published.store(k + 1, std::memory_order_release);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(memo.counts().entries, keys);
}

TEST(StripedCounter, ConcurrentAddsAreAllCounted) {
  StripedCounter counter;
  constexpr int threads = 8;
  constexpr int adds = 20000;
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < adds; ++i) counter.add();
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(counter.total(), uint64_t{threads} * adds);
}

// A key whose copies and moves throw once armed, to fail an insertion while
// the memo's lock is held.
struct Fragile {
  static inline int moves_until_throw = -1;
  static inline bool out_of_memory = false;  // throws bad_alloc rather than another failure
  uint64_t value = 0;

  Fragile() = default;
  explicit Fragile(uint64_t v) : value(v) {}
  Fragile(const Fragile& other) : value(other.value) { tick(); }
  Fragile(Fragile&& other) : value(other.value) { tick(); }
  Fragile& operator=(const Fragile&) = default;
  static void tick() {
    if (moves_until_throw > 0 && --moves_until_throw == 0) {
      if (out_of_memory) throw std::bad_alloc();
      throw std::runtime_error("no memory");
    }
  }
  bool operator==(const Fragile& other) const { return value == other.value; }
  void hash_append(vyr_support::SipHasher13& h) const { h.write_int(value); }
};

TEST(MemoDeathTest, FailureUnderTheLockStopsLaterUse) {
  Memo<Fragile, int> memo(10);
  Hashed<Fragile> k{Fragile(1)};
  // The second move happens while the entry is built under the lock.
  Fragile::moves_until_throw = 2;
  EXPECT_THROW(memo.insert(std::move(k), boxed(1)), std::runtime_error);
  Fragile::moves_until_throw = -1;
  EXPECT_DEATH((void)memo.find(Hashed<Fragile>(Fragile(2))),
               "geometry cache map used after a failure while it was locked");
  EXPECT_DEATH((void)memo.insert(Hashed<Fragile>(Fragile(2)), boxed(2)),
               "geometry cache map used after a failure while it was locked");
}

// Memory that ran out under the lock fails every later use the same way, so
// the other threads of the step end as it does rather than stop the process.
TEST(Memo, MemoryRunningOutUnderTheLockFailsLaterUseAlike) {
  Memo<Fragile, int> memo(10);
  Fragile::out_of_memory = true;
  Fragile::moves_until_throw = 2;
  EXPECT_THROW(memo.insert(Hashed<Fragile>(Fragile(1)), boxed(1)), std::bad_alloc);
  Fragile::moves_until_throw = -1;
  Fragile::out_of_memory = false;
  EXPECT_THROW((void)memo.find(Hashed<Fragile>(Fragile(2))), std::bad_alloc);
  EXPECT_THROW((void)memo.insert(Hashed<Fragile>(Fragile(2)), boxed(2)), std::bad_alloc);
}

}  // namespace

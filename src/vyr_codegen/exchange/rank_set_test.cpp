#include "vyr_codegen/exchange/rank_set.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

namespace {

using vyr_codegen::exchange::RankSet;

// The least member of `plain` not below `from`.
std::optional<size_t> plain_next(const std::set<size_t>& plain, size_t from) {
  const auto it = plain.lower_bound(from);
  if (it == plain.end()) return std::nullopt;
  return *it;
}

// Every query of `set` answers as the ordered set `plain` does: from every
// rank up to past the capacity, or in a large set from each member and its
// neighbours, both ends and a stride through the rest.
void expect_same(const RankSet& set, const std::set<size_t>& plain, size_t size) {
  EXPECT_EQ(set.empty(), plain.empty());
  EXPECT_EQ(set.size(), plain.size());
  std::set<size_t> from;
  if (size <= 5000) {
    for (size_t r = 0; r <= size + 65; ++r) from.insert(r);
  } else {
    for (size_t m : plain) from.insert({m - 1, m, m + 1});
    for (size_t r = 0; r <= 130; ++r) from.insert({r, size + 65 - r});
    for (size_t r = 0; r < size; r += 997) from.insert(r);
  }
  for (size_t r : from) {
    ASSERT_EQ(set.next(r), plain_next(plain, r)) << "from " << r;
    ASSERT_EQ(set.contains(r), plain.contains(r)) << "rank " << r;
  }
}

// Sizes on each side of a word and of each summary level's reach (64, 4096
// and 262144 ranks), members inserted and erased at random, again where
// present, and in runs that fill and empty whole words; after each batch
// every query is compared with the plain ordered set.
TEST(RankSet, MatchesAnOrderedSet) {
  std::mt19937 rng(20261214);
  const size_t sizes[] = {0, 1, 2, 63, 64, 65, 127, 128, 4095, 4096, 4097, 262143, 262144, 262145};
  for (size_t size : sizes) {
    SCOPED_TRACE(::testing::Message() << "size " << size);
    RankSet set(size);
    std::set<size_t> plain;
    EXPECT_EQ(set.capacity(), size);
    expect_same(set, plain, size);
    if (size == 0) continue;
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int batch = 0; batch < 6; ++batch) {
      for (int k = 0; k < 40; ++k) {
        const size_t rank = pick(4) == 0 ? size - 1 - pick(std::min<size_t>(size, 3)) : pick(size);
        if (pick(3) == 0) {
          set.erase(rank);
          plain.erase(rank);
        } else {
          set.insert(rank);
          plain.insert(rank);
        }
        // The least member and the count follow every change.
        ASSERT_EQ(set.next(0), plain_next(plain, 0));
        ASSERT_EQ(set.size(), plain.size());
      }
      // A run across a word boundary filled, then emptied but for its ends.
      const size_t from = pick(size);
      const size_t to = std::min(size, from + 1 + pick(200));
      for (size_t rank = from; rank < to; ++rank) {
        set.insert(rank);
        plain.insert(rank);
      }
      if (batch % 2 == 1) {
        for (size_t rank = from + 1; rank + 1 < to; ++rank) {
          set.erase(rank);
          plain.erase(rank);
        }
      }
      expect_same(set, plain, size);
    }
    // Emptied member by member, the last one last.
    while (!plain.empty()) {
      const size_t rank = *plain.begin();
      set.erase(rank);
      plain.erase(rank);
      ASSERT_EQ(set.next(0), plain_next(plain, 0));
      ASSERT_EQ(set.next(rank), plain_next(plain, rank));
      if (plain.size() < 3) expect_same(set, plain, size);
    }
    set.insert(size - 1);
    set.insert(0);
    set.clear();
    expect_same(set, plain, size);
  }
}

// The highest rank of the largest size found from the lowest: the search
// climbs to the top level and back down.
TEST(RankSet, FindsAFarMemberThroughEveryLevel) {
  const size_t size = size_t{1} << 19;
  RankSet set(size);
  set.insert(size - 1);
  EXPECT_EQ(set.next(0), size - 1);
  EXPECT_EQ(set.next(size - 1), size - 1);
  EXPECT_EQ(set.next(size), std::nullopt);
  set.insert(64 * 64);
  EXPECT_EQ(set.next(1), 64u * 64u);
  EXPECT_EQ(set.next(64 * 64 + 1), size - 1);
  set.erase(size - 1);
  EXPECT_EQ(set.next(64 * 64 + 1), std::nullopt);
}

}  // namespace

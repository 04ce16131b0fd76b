#include "vyr_codegen/exchange/program/tail_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "vyr_codegen/exchange/program/chunked.hpp"

namespace {

namespace tail_search = vyr_codegen::exchange::program::tail_search;
using vyr_codegen::exchange::program::chunked::Chunked;

Chunked<uint32_t> chunked_copy(const std::vector<uint32_t>& values) {
  Chunked<uint32_t> list;
  for (uint32_t v : values) list.push(v);
  return list;
}

// Up to 700 ascending values from 10 to 10 + range, with repeats.
std::vector<uint32_t> random_sorted(std::mt19937& rng, uint32_t range) {
  std::vector<uint32_t> values(std::uniform_int_distribution<size_t>(0, 700)(rng));
  for (uint32_t& v : values) v = std::uniform_int_distribution<uint32_t>(10, 10 + range)(rng);
  std::sort(values.begin(), values.end());
  return values;
}

TEST(TailSearch, FindsEveryPointOfListsAroundChunkSizes) {
  // Each split point of lists on both sides of one and two chunks, empty and
  // all-true lists included.
  for (uint32_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u}) {
    std::vector<uint32_t> values(n);
    for (uint32_t i = 0; i < n; ++i) values[i] = i;
    const Chunked<uint32_t> list = chunked_copy(values);
    for (uint32_t point = 0; point <= n; ++point) {
      auto below = [point](uint32_t x) { return x < point; };
      EXPECT_EQ(tail_search::partition_point(values, below), point) << "n " << n;
      EXPECT_EQ(tail_search::partition_point(list, below), point) << "n " << n;
    }
  }
}

TEST(TailSearch, AgreesWithAWholeListSearchOnRandomListsWithRepeats) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const uint32_t range = std::uniform_int_distribution<uint32_t>(1, 400)(rng);
    const std::vector<uint32_t> values = random_sorted(rng, range);
    const Chunked<uint32_t> list = chunked_copy(values);
    for (int probe = 0; probe < 20; ++probe) {
      // Keys below, among and above the values.
      const uint32_t key = std::uniform_int_distribution<uint32_t>(0, 20 + range)(rng);
      auto less = [key](uint32_t x) { return x < key; };
      auto not_greater = [key](uint32_t x) { return x <= key; };
      const auto expected_less = static_cast<uint64_t>(std::partition_point(values.begin(), values.end(), less) - values.begin());
      const auto expected_not_greater =
          static_cast<uint64_t>(std::partition_point(values.begin(), values.end(), not_greater) - values.begin());
      EXPECT_EQ(tail_search::partition_point(values, less), expected_less);
      EXPECT_EQ(tail_search::partition_point(list, less), expected_less);
      EXPECT_EQ(tail_search::partition_point(values, not_greater), expected_not_greater);
      EXPECT_EQ(tail_search::partition_point(list, not_greater), expected_not_greater);
    }
  }
}

// The forward search from a start gives the whole-list point or the start,
// whichever is larger: every start and every point of lists around chunk
// sizes, random lists with repeats, starts past the point included.
TEST(TailSearch, ForwardSearchFromAStartMatchesTheClampedWholeListPoint) {
  for (uint32_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 127u, 128u, 129u, 257u}) {
    std::vector<uint32_t> values(n);
    for (uint32_t i = 0; i < n; ++i) values[i] = i;
    const Chunked<uint32_t> list = chunked_copy(values);
    for (uint32_t point = 0; point <= n; ++point) {
      auto below = [point](uint32_t x) { return x < point; };
      for (uint32_t from = 0; from <= n; ++from) {
        const uint64_t expected = std::max(point, from);
        ASSERT_EQ(tail_search::partition_point_from(values, from, below), expected) << n << " " << point << " " << from;
        ASSERT_EQ(tail_search::partition_point_from(list, from, below), expected) << n << " " << point << " " << from;
      }
    }
  }
  std::mt19937 rng(19);
  for (int round = 0; round < 300; ++round) {
    const uint32_t range = std::uniform_int_distribution<uint32_t>(1, 400)(rng);
    const std::vector<uint32_t> values = random_sorted(rng, range);
    const size_t n = values.size();
    const Chunked<uint32_t> list = chunked_copy(values);
    for (int probe = 0; probe < 20; ++probe) {
      const uint32_t key = std::uniform_int_distribution<uint32_t>(0, 20 + range)(rng);
      const uint64_t from = std::uniform_int_distribution<uint64_t>(0, n)(rng);
      auto not_greater = [key](uint32_t x) { return x <= key; };
      const auto point =
          static_cast<uint64_t>(std::partition_point(values.begin(), values.end(), not_greater) - values.begin());
      EXPECT_EQ(tail_search::partition_point_from(list, from, not_greater), std::max(point, from));
    }
  }
}

// What `search` finds on the values 0 .. 2^14 - 1 for `x < point`, and how
// many elements it reads.
template <class Search>
std::pair<uint64_t, uint64_t> found_and_reads(uint32_t point, Search search) {
  static const std::vector<uint32_t> values = [] {
    std::vector<uint32_t> v(1 << 14);
    std::iota(v.begin(), v.end(), 0u);
    return v;
  }();
  uint64_t reads = 0;
  auto below = [&](uint32_t x) {
    ++reads;
    return x < point;
  };
  const uint64_t found = search(values, below);
  return {found, reads};
}

TEST(TailSearch, ForwardReadsGrowWithTheDistanceFromTheStart) {
  constexpr uint32_t n = 1 << 14;
  struct Case {
    uint32_t from;
    uint32_t distance;
    uint64_t most_reads;
  };
  // The point at the start, one and a few past it, far past it, at the end.
  for (const Case& c : {Case{100, 0, 1}, Case{100, 1, 3}, Case{100, 5, 7}, Case{0, 1000, 21},
                        Case{n - 3, 3, 5}}) {
    const uint32_t point = c.from + c.distance;
    const auto [found, reads] = found_and_reads(point, [&](const auto& values, auto below) {
      return tail_search::partition_point_from(values, c.from, below);
    });
    EXPECT_EQ(found, point);
    EXPECT_LE(reads, c.most_reads) << "from " << c.from << " distance " << c.distance;
  }
}

TEST(TailSearch, ReadsGrowWithTheDistanceFromTheEndNotTheLength) {
  constexpr uint32_t n = 1 << 14;
  struct Case {
    uint32_t from_end;
    uint64_t most_reads;
  };
  // The last element only; the point just before it; a few and many back; the
  // whole list.
  for (const Case& c : {Case{0, 1}, Case{1, 3}, Case{2, 5}, Case{5, 8}, Case{100, 16}, Case{n, 31}}) {
    const uint32_t point = n - c.from_end;
    const auto [found, reads] = found_and_reads(
        point, [](const auto& values, auto below) { return tail_search::partition_point(values, below); });
    EXPECT_EQ(found, point);
    EXPECT_LE(reads, c.most_reads) << "from end " << c.from_end;
  }
}

}  // namespace

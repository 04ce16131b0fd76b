#include "vyr_codegen/exchange/program/chunked.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <random>
#include <thread>

namespace {

using vyr_codegen::exchange::program::chunked::Chunked;

Chunked<uint32_t> counting(uint32_t n) {
  Chunked<uint32_t> list;
  for (uint32_t i = 0; i < n; ++i) list.push(i);
  return list;
}

std::vector<uint32_t> iota(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<size_t> chunk_lens(const Chunked<uint32_t>& list) {
  std::vector<size_t> out;
  for (size_t c = 0; c < list.chunk_count(); ++c) out.push_back(list.chunk_len(c));
  return out;
}

TEST(Chunked, ChunksHold128Elements) {
  EXPECT_EQ(chunk_lens(counting(0)), std::vector<size_t>{});
  EXPECT_EQ(chunk_lens(counting(1)), std::vector<size_t>{1});
  EXPECT_EQ(chunk_lens(counting(127)), std::vector<size_t>{127});
  EXPECT_EQ(chunk_lens(counting(128)), std::vector<size_t>{128});
  // The 129th push starts a second chunk.
  EXPECT_EQ(chunk_lens(counting(129)), (std::vector<size_t>{128, 1}));
  Chunked<uint32_t> list = counting(300);
  EXPECT_EQ(list.len(), 300u);
  EXPECT_EQ(list.to_vector(), iota(0, 300));
  EXPECT_EQ(list[128], 128u);
  EXPECT_EQ(list.at(299), 299u);
  EXPECT_EQ(list.back(), 299u);
}

TEST(Chunked, InsertAtTheFrontRipplesThroughEveryChunk) {
  Chunked<uint32_t> list = counting(256);
  list.insert(0, 1000);
  EXPECT_EQ(chunk_lens(list), (std::vector<size_t>{128, 128, 1}));
  EXPECT_EQ(list.len(), 257u);
  // Element 127 moved to the front of chunk 1, element 255 into a new chunk.
  EXPECT_EQ(list.chunk_data(1)[0], 127u);
  EXPECT_EQ(list.chunk_data(2)[0], 255u);
  std::vector<uint32_t> expected = iota(0, 256);
  expected.insert(expected.begin(), 1000);
  EXPECT_EQ(list.to_vector(), expected);
}

// An insert into a full chunk passes that chunk's last element on before it
// takes the new one: at either edge and inside the first and a middle chunk.
TEST(Chunked, InsertIntoAFullChunk) {
  for (uint64_t at : {uint64_t{0}, uint64_t{64}, uint64_t{127}, uint64_t{128}, uint64_t{200}, uint64_t{255}}) {
    Chunked<uint32_t> list = counting(256);
    list.insert(at, 1000);
    std::vector<uint32_t> expected = iota(0, 256);
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), 1000);
    EXPECT_EQ(list.to_vector(), expected) << at;
    EXPECT_EQ(list.back(), 255u) << at;
    EXPECT_EQ(chunk_lens(list), (std::vector<size_t>{128, 128, 1})) << at;
  }
}

TEST(Chunked, InsertInsideAndAtTheEnd) {
  Chunked<uint32_t> list = counting(130);
  list.insert(129, 500);  // inside the last chunk
  list.insert(list.len(), 600);  // at the end: a push
  list.insert(64, 700);
  std::vector<uint32_t> expected = iota(0, 130);
  expected.insert(expected.begin() + 129, 500);
  expected.push_back(600);
  expected.insert(expected.begin() + 64, 700);
  EXPECT_EQ(list.to_vector(), expected);
  EXPECT_EQ(chunk_lens(list), (std::vector<size_t>{128, 5}));
}

TEST(Chunked, RemoveShiftsLaterChunksAndDropsAnEmptyLast) {
  Chunked<uint32_t> list = counting(129);
  // Removing the only element of the last chunk drops that chunk.
  EXPECT_EQ(list.remove(128), 128u);
  EXPECT_EQ(chunk_lens(list), std::vector<size_t>{128});

  Chunked<uint32_t> other = counting(129);
  EXPECT_EQ(other.remove(5), 5u);
  EXPECT_EQ(chunk_lens(other), std::vector<size_t>{128});
  std::vector<uint32_t> expected = iota(0, 129);
  expected.erase(expected.begin() + 5);
  EXPECT_EQ(other.to_vector(), expected);

  Chunked<uint32_t> three = counting(300);
  EXPECT_EQ(three.remove(0), 0u);
  EXPECT_EQ(chunk_lens(three), (std::vector<size_t>{128, 128, 43}));
  EXPECT_EQ(three.to_vector(), iota(1, 300));

  Chunked<uint32_t> one = counting(1);
  one.remove(0);
  EXPECT_EQ(one.chunk_count(), 0u);
  EXPECT_TRUE(one.empty());
}

TEST(Chunked, ClonesShareChunksUntilWritten) {
  Chunked<uint32_t> list = counting(200);
  Chunked<uint32_t> copy = list;
  EXPECT_TRUE(copy.shares_chunk(list, 0));
  EXPECT_TRUE(copy.shares_chunk(list, 1));
  copy.push(9999);
  // Pushing to the clone takes the slot past the list's end in place.
  EXPECT_EQ(list.len(), 200u);
  EXPECT_EQ(list.to_vector(), iota(0, 200));
  EXPECT_EQ(copy.len(), 201u);
  EXPECT_EQ(copy.back(), 9999u);
  EXPECT_TRUE(copy.shares_chunk(list, 0));
  EXPECT_TRUE(copy.shares_chunk(list, 1));
  // The list's own push finds that slot taken and copies its last chunk only.
  list.push(200);
  EXPECT_EQ(list.to_vector(), iota(0, 201));
  EXPECT_EQ(copy.at(200), 9999u);
  EXPECT_TRUE(copy.shares_chunk(list, 0));
  EXPECT_FALSE(copy.shares_chunk(list, 1));
  list.truncate(200);

  Chunked<uint32_t> third = list;
  third.insert(3, 7);
  EXPECT_EQ(list.to_vector(), iota(0, 200));
  EXPECT_FALSE(third.shares_chunk(list, 0));

  Chunked<uint32_t> fourth = list;
  fourth.remove(150);
  EXPECT_EQ(list.to_vector(), iota(0, 200));
  EXPECT_TRUE(fourth.shares_chunk(list, 0));
}

TEST(Chunked, TruncateKeepsUntouchedChunksShared) {
  Chunked<uint32_t> list = counting(300);
  Chunked<uint32_t> a = list;
  a.truncate(200);
  EXPECT_EQ(a.to_vector(), iota(0, 200));
  EXPECT_EQ(chunk_lens(a), (std::vector<size_t>{128, 72}));
  EXPECT_TRUE(a.shares_chunk(list, 0));
  // Shortening writes nothing: the cut chunk stays shared until written.
  EXPECT_TRUE(a.shares_chunk(list, 1));
  a.push(7);
  EXPECT_FALSE(a.shares_chunk(list, 1));
  EXPECT_EQ(a.back(), 7u);
  EXPECT_EQ(a.len(), 201u);
  EXPECT_EQ(list.to_vector(), iota(0, 300));

  Chunked<uint32_t> b = list;
  b.truncate(256);  // a chunk boundary: nothing is copied
  EXPECT_EQ(chunk_lens(b), (std::vector<size_t>{128, 128}));
  EXPECT_TRUE(b.shares_chunk(list, 1));
  b.truncate(0);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.chunk_count(), 0u);
  b.push(4);
  EXPECT_EQ(b.to_vector(), std::vector<uint32_t>{4});
}

TEST(Chunked, SlicesBorrowInsideAChunkAndCopyAcrossChunks) {
  Chunked<uint32_t> list = counting(300);
  auto empty = list.slice(5, 5);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.is_borrowed());

  auto across = list.slice(120, 130);
  EXPECT_FALSE(across.is_borrowed());
  EXPECT_EQ(std::vector<uint32_t>(across.items().begin(), across.items().end()), iota(120, 130));

  auto whole = list.slice(0, 128);
  EXPECT_TRUE(whole.is_borrowed());
  EXPECT_EQ(whole.items().data(), list.chunk_data(0));
  EXPECT_EQ(whole.size(), 128u);

  auto inner = list.slice(130, 256);
  EXPECT_TRUE(inner.is_borrowed());
  EXPECT_EQ(inner.items().front(), 130u);
  EXPECT_EQ(inner.items().back(), 255u);

  auto boundary = list.slice(127, 129);
  EXPECT_FALSE(boundary.is_borrowed());
  EXPECT_EQ(std::vector<uint32_t>(boundary.items().begin(), boundary.items().end()), iota(127, 129));
}

TEST(Chunked, RangeIterationAndSearch) {
  Chunked<uint32_t> list = counting(300);
  std::vector<uint32_t> seen;
  for (uint32_t v : list.range(126, 131)) seen.push_back(v);
  EXPECT_EQ(seen, iota(126, 131));
  EXPECT_EQ(list.partition_point([](uint32_t v) { return v < 200; }), 200u);
  EXPECT_EQ(list.partition_point([](uint32_t v) { return v < 1000; }), 300u);
  EXPECT_EQ(list.partition_point([](uint32_t) { return false; }), 0u);
  EXPECT_EQ(std::partition_point(list.begin(), list.end(), [](uint32_t v) { return v <= 128; }) - list.begin(), 129);
  EXPECT_EQ(vyr_support::debug(counting(3)), "[0, 1, 2]");
  EXPECT_EQ(counting(3), (Chunked<uint32_t>{0, 1, 2}));
  EXPECT_NE(counting(3), (Chunked<uint32_t>{0, 1, 3}));
  EXPECT_NE(counting(3), counting(4));
}

// The last element is kept beside the chunks: after every push, insert,
// removal and truncation, on a list and on clones sharing its chunks, it is
// the element the chunks hold last, across chunk edges and down to one.
TEST(Chunked, BackFollowsEveryChange) {
  std::mt19937 rng(11);
  Chunked<uint32_t> list;
  std::vector<uint32_t> model;
  std::vector<Chunked<uint32_t>> clones;
  uint32_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t op = static_cast<uint32_t>(rng() % 10);
    const uint64_t n = list.len();
    if (op < 4 || n == 0) {
      list.push(next);
      model.push_back(next++);
    } else if (op < 7) {
      const uint64_t at = rng() % (n + 1);
      list.insert(at, next);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), next++);
    } else if (op < 9) {
      // The last element half the time: the case that changes it.
      const uint64_t at = rng() % 2 == 0 ? n - 1 : rng() % n;
      list.remove(at);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      const uint64_t keep = n - std::min<uint64_t>(n, rng() % 200);
      list.truncate(keep);
      model.resize(static_cast<size_t>(keep));
    }
    if (step % 97 == 0) clones.push_back(list);
    ASSERT_EQ(list.len(), model.size());
    if (!model.empty()) {
      ASSERT_EQ(list.back(), model.back()) << step;
    }
  }
  for (const Chunked<uint32_t>& clone : clones) {
    if (!clone.empty()) {
      EXPECT_EQ(clone.back(), clone.to_vector().back());
    }
  }
}

// A push past the end of a list whose last chunk others share: taken in
// place by the first list to reach that slot, copied by the next; every list
// keeps reading its own elements. Lengths on each side of a chunk edge, where
// a push starts a chunk of its own.
TEST(Chunked, PushPastASharedEndIsTakenOnceInPlace) {
  struct Case {
    uint32_t len;
    bool shares_last;  // whether the first pusher writes into the shared chunk
  };
  for (const Case& c : {Case{1, true}, Case{127, true}, Case{128, false}, Case{129, true}, Case{255, true},
                        Case{256, false}, Case{257, true}}) {
    Chunked<uint32_t> list = counting(c.len);
    const size_t last = list.chunk_count() - 1;
    Chunked<uint32_t> first = list;
    first.push(5000);
    EXPECT_EQ(first.shares_chunk(list, last) && first.chunk_count() == list.chunk_count(), c.shares_last) << c.len;
    Chunked<uint32_t> second = list;
    second.push(6000);
    // The second finds the slot taken: it copies, and neither clobbers the other.
    EXPECT_EQ(second.shares_chunk(list, last) && second.chunk_count() == list.chunk_count(), false) << c.len;
    list.push(7000);
    std::vector<uint32_t> base = iota(0, c.len);
    auto with = [&](uint32_t v) {
      std::vector<uint32_t> out = base;
      out.push_back(v);
      return out;
    };
    EXPECT_EQ(first.to_vector(), with(5000)) << c.len;
    EXPECT_EQ(second.to_vector(), with(6000)) << c.len;
    EXPECT_EQ(list.to_vector(), with(7000)) << c.len;
    EXPECT_EQ(first.back(), 5000u);
    EXPECT_EQ(second.back(), 6000u);
    EXPECT_EQ(list.back(), 7000u);
  }
}

// A list left alone with its chunk writes in place again, whatever dropped
// clones took past its end or it cut off itself.
TEST(Chunked, AListHoldingItsChunkAloneWritesInPlace) {
  Chunked<uint32_t> list = counting(200);
  const uint32_t* chunk = list.chunk_data(1);
  {
    Chunked<uint32_t> clone = list;
    clone.push(1);
    clone.push(2);
  }
  EXPECT_EQ(list.chunk_slots(1), 74u);
  list.push(200);
  EXPECT_EQ(list.chunk_data(1), chunk);
  EXPECT_EQ(list.chunk_slots(1), 73u);
  list.truncate(150);
  list.insert(140, 9);
  EXPECT_EQ(list.chunk_data(1), chunk);
  EXPECT_EQ(list.chunk_slots(1), 23u);
  std::vector<uint32_t> expected = iota(0, 150);
  expected.insert(expected.begin() + 140, 9);
  EXPECT_EQ(list.to_vector(), expected);
  // Removing the last element writes nothing either.
  Chunked<uint32_t> clone = list;
  EXPECT_EQ(clone.remove(150), 149u);
  EXPECT_TRUE(clone.shares_chunk(list, 1));
  EXPECT_EQ(list.len(), 151u);
  EXPECT_EQ(list.back(), 149u);
  EXPECT_EQ(clone.back(), 148u);
}

// A random walk over a family of lists that share chunks, each change made
// on a list and on a plain vector alike. Changes are picked out of 1000 by
// the cumulative bounds of `mix`: a push, an insert, a removal, a
// truncation, a clone of a whole list or of a prefix; the rest drop a list.
struct Walk {
  uint32_t seed = 0;
  int steps = 0;
  std::array<uint32_t, 5> mix{};
  // Inserts, removals, truncations and prefix clones land within `near` of
  // the end, and anywhere one time in `anywhere`.
  uint64_t near = 0;
  uint32_t anywhere = 1;
  size_t most_lists = 1;
};

// Walks, checking every list against its vector as it goes; the number of
// chunks of the longest list at the end.
size_t walk_against_vectors(const Walk& w) {
  std::mt19937 rng(w.seed);
  std::vector<Chunked<uint32_t>> lists(1);
  std::vector<std::vector<uint32_t>> models(1);
  uint32_t next = 0;
  // A position from 0 to `last`, mostly near it.
  auto position = [&](uint64_t last) -> uint64_t {
    if (rng() % w.anywhere == 0) return rng() % (last + 1);
    return last - std::min<uint64_t>(last, rng() % (w.near + 1));
  };
  auto check = [&](int step) {
    for (size_t i = 0; i < lists.size(); ++i) {
      EXPECT_EQ(lists[i].to_vector(), models[i]) << step << " " << i;
      if (!models[i].empty()) {
        EXPECT_EQ(lists[i].back(), models[i].back()) << step << " " << i;
      }
    }
  };
  for (int step = 0; step < w.steps && !::testing::Test::HasFailure(); ++step) {
    const size_t k = rng() % lists.size();
    Chunked<uint32_t>& list = lists[k];
    std::vector<uint32_t>& model = models[k];
    const uint64_t n = list.len();
    const uint32_t op = static_cast<uint32_t>(rng() % 1000);
    if (op < w.mix[0] || n == 0) {
      list.push(next);
      model.push_back(next++);
    } else if (op < w.mix[1]) {
      const uint64_t at = position(n);
      list.insert(at, next);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), next++);
    } else if (op < w.mix[2]) {
      const uint64_t at = position(n - 1);
      EXPECT_EQ(list.remove(at), model[at]);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op < w.mix[3]) {
      const uint64_t keep = position(n);
      list.truncate(keep);
      model.resize(static_cast<size_t>(keep));
    } else if (op < w.mix[4]) {
      if (lists.size() < w.most_lists) {
        // A clone of the whole list or of a prefix, the way encodings resume.
        const bool whole = rng() % 2 == 0;
        const uint64_t keep = whole ? n : position(n);
        Chunked<uint32_t> copy = whole ? list : list.prefix(keep);
        std::vector<uint32_t> copied(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(keep));
        lists.push_back(std::move(copy));
        models.push_back(std::move(copied));
      }
    } else if (lists.size() > 1) {
      lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(k));
      models.erase(models.begin() + static_cast<std::ptrdiff_t>(k));
    }
    if (step % 500 == 0) check(step);
  }
  check(w.steps);
  size_t longest = 0;
  for (const Chunked<uint32_t>& list : lists) longest = std::max(longest, list.chunk_count());
  return longest;
}

// Short lists: every change anywhere, across chunk edges; no list ever sees
// another's writes.
TEST(Chunked, ListsSharingChunksMatchPlainVectors) {
  walk_against_vectors(Walk{23, 30000, {333, 500, 667, 750, 917}, 200, 2, 12});
}

// Clones on several threads pushing past the same shared end: one takes the
// slot, the others copy, and each sees its own elements.
TEST(Chunked, ClonesPushingOnManyThreadsKeepTheirOwnElements) {
  for (int round = 0; round < 50; ++round) {
    const Chunked<uint32_t> list = counting(100);
    std::vector<Chunked<uint32_t>> clones(4, list);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < clones.size(); ++t) {
      threads.emplace_back([&clones, t] {
        for (uint32_t i = 0; i < 60; ++i) clones[t].push(1000 * (t + 1) + i);
      });
    }
    for (std::thread& t : threads) t.join();
    for (uint32_t t = 0; t < clones.size(); ++t) {
      std::vector<uint32_t> expected = iota(0, 100);
      for (uint32_t i = 0; i < 60; ++i) expected.push_back(1000 * (t + 1) + i);
      ASSERT_EQ(clones[t].to_vector(), expected) << round << " " << t;
    }
    ASSERT_EQ(list.to_vector(), iota(0, 100));
  }
}

// Long lists keep all but their last few chunks behind a table that clones
// share whole; every change anywhere, on lists and clones and prefixes of
// them, against plain vectors: lengths on each side of the point where the
// leading chunks move there, and cuts and writes inside the shared table.
TEST(Chunked, LongListsSharingTheirLeadingChunksMatchPlainVectors) {
  for (uint32_t n : {2047u, 2048u, 2049u, 2176u, 2177u, 5000u}) {
    const Chunked<uint32_t> list = counting(n);
    EXPECT_EQ(list.to_vector(), iota(0, n)) << n;
    EXPECT_LE(list.chunk_count() - list.shared_table_chunks(), 17u) << n;
    const Chunked<uint32_t> clone = list;
    for (size_t c = 0; c < list.chunk_count(); ++c) EXPECT_TRUE(clone.shares_chunk(list, c)) << n << " " << c;
    // A cut at each edge of the shared table and inside it, then a write.
    for (uint64_t keep : {uint64_t{0}, uint64_t{1}, uint64_t{128}, uint64_t{129}, uint64_t{n / 2}, uint64_t{n - 1}}) {
      Chunked<uint32_t> cut = list.prefix(keep);
      EXPECT_EQ(cut.to_vector(), iota(0, static_cast<uint32_t>(keep))) << n << " " << keep;
      cut.push(9);
      std::vector<uint32_t> expected = iota(0, static_cast<uint32_t>(keep));
      expected.push_back(9);
      EXPECT_EQ(cut.to_vector(), expected) << n << " " << keep;
      Chunked<uint32_t> early = list;
      early.insert(keep, 7);
      expected = iota(0, n);
      expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(keep), 7);
      EXPECT_EQ(early.to_vector(), expected) << n << " " << keep;
      EXPECT_EQ(early.back(), n - 1);
      Chunked<uint32_t> removed = list;
      EXPECT_EQ(removed.remove(keep), keep);
      expected = iota(0, n);
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(keep));
      EXPECT_EQ(removed.to_vector(), expected) << n << " " << keep;
    }
    EXPECT_EQ(list.to_vector(), iota(0, n)) << n;
    EXPECT_EQ(clone.to_vector(), iota(0, n)) << n;
  }

  // Lists growing past the point where their leading chunks move behind the
  // shared table, changed mostly near the end.
  EXPECT_GT(walk_against_vectors(Walk{31, 60000, {900, 940, 990, 991, 995}, 300, 20, 8}), 20u);
}

TEST(ChunkedDeathTest, PositionsOutsideTheListStop) {
  Chunked<uint32_t> list = counting(10);
  EXPECT_DEATH(list.insert(11, 0), "chunked list insert at 11 of 10");
  EXPECT_DEATH((void)list.remove(10), "chunked list remove at 10 of 10");
  EXPECT_DEATH((void)list.slice(3, 11), "chunked list slice at 11 of 10");
  EXPECT_DEATH((void)list.slice(4, 3), "chunked list slice at 3 of 10");
  EXPECT_DEATH(list.truncate(11), "chunked list truncate at 11 of 10");
  EXPECT_DEATH((void)list.prefix(11), "chunked list prefix at 11 of 10");
}

TEST(Chunked, PartitionPointNearBackMatchesTheSearch) {
  // Lengths around the elements tried from the back and around a chunk;
  // every split point of each, including none and all.
  std::mt19937 rng(7);
  for (uint32_t n : {0u, 1u, 2u, 7u, 8u, 9u, 127u, 128u, 129u, 300u}) {
    Chunked<uint32_t> list;
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
      value += rng() % 3;  // runs of equal values
      list.push(value);
    }
    for (uint32_t bound = 0; bound <= value + 1; ++bound) {
      auto below = [&](uint32_t x) { return x < bound; };
      EXPECT_EQ(list.partition_point_near_back(below), list.partition_point(below)) << n << " " << bound;
    }
  }
}

}  // namespace


#include "vyr_codegen/planner/budget/admission.hpp"

#include <gtest/gtest.h>

#include <random>

#include <tbb/task_arena.h>

#include "vyr_codegen/planner/budget.hpp"

namespace {

using vyr_codegen::planner::budget::admit;
using vyr_codegen::planner::budget::admission::admit_all;

// A summary that dominates another when it is at most as large at every
// position both have. Over lists of different lengths this is not
// transitive, as the per-tile comparison of summaries with different tile
// counts is not: [0, 9] dominates [1], which dominates [2, 5], but [0, 9]
// does not dominate [2, 5].
struct Levels {
  const std::vector<int>& values;

  bool dominates(const Levels& other) const {
    const size_t n = std::min(values.size(), other.values.size());
    for (size_t t = 0; t < n; ++t) {
      if (values[t] > other.values[t]) return false;
    }
    return true;
  }
};

struct Item {
  int id = 0;
  uint64_t cycles = 0;
  std::vector<int> values;
};

uint64_t cycles_of(const Item& i) { return i.cycles; }
Levels levels_of(const Item& i) { return Levels{i.values}; }

std::vector<int> ids(const std::vector<Item>& list) {
  std::vector<int> out;
  for (const Item& i : list) out.push_back(i.id);
  return out;
}

// The list after admitting `batch` one entry at a time.
std::vector<Item> one_by_one(std::vector<Item> list, const std::vector<Item>& batch) {
  for (const Item& i : batch) admit(list, i, cycles_of, levels_of);
  return list;
}

std::vector<Item> all_at_once(std::vector<Item> list, std::vector<Item> batch) {
  admit_all(list, std::move(batch), cycles_of, levels_of);
  return list;
}

TEST(Admission, BoundaryCases) {
  struct Case {
    const char* name;
    std::vector<Item> listed;
    std::vector<Item> batch;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"an empty list takes the first entry", {}, {{1, 5, {3}}}, {1}},
      {"an empty batch leaves the list", {{1, 5, {3}}, {2, 4, {4}}}, {}, {1, 2}},
      {"an equal listed entry stays", {{1, 5, {3}}}, {{2, 5, {3}}}, {1}},
      {"of two equal new entries the first stays", {}, {{1, 5, {3}}, {2, 5, {3}}}, {1}},
      {"one cycle fewer replaces an equal summary", {{1, 5, {3}}}, {{2, 4, {3}}}, {2}},
      {"one cycle more beside a smaller summary", {{1, 5, {3}}}, {{2, 6, {2}}}, {1, 2}},
      {"one cycle more over an equal summary", {{1, 5, {3}}}, {{2, 6, {3}}}, {1}},
      {"one byte more at equal cycles", {{1, 5, {3, 3}}}, {{2, 5, {3, 4}}}, {1}},
      {"one byte less at equal cycles", {{1, 5, {3, 3}}}, {{2, 5, {3, 2}}}, {2}},
      {"a new entry removes listed and new ones, survivors keep their order",
       {{1, 5, {3}}, {2, 1, {9}}, {3, 4, {5}}},
       {{4, 6, {1}}, {5, 5, {2}}, {6, 5, {1}}},
       {2, 3, 6}},
      // [0, 9] removes [1], which alone beats [2, 5]: [2, 5] stays.
      {"a beaten listed entry turns nothing away", {{1, 0, {1}}}, {{2, 0, {0, 9}}, {3, 0, {2, 5}}}, {2, 3}},
      // The same with the beaten entry still listed: [2, 5] is turned away.
      {"a kept listed entry turns it away", {{1, 0, {1}}}, {{3, 0, {2, 5}}}, {1}},
      // The first listed entry beating [2, 5] is gone, a later one is not.
      {"a later listed entry still turns it away",
       {{1, 1, {1}}, {2, 0, {2, 4}}},
       {{3, 0, {0, 9}}, {4, 1, {2, 5}}},
       {2, 3}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ids(all_at_once(k.listed, k.batch)), k.kept) << k.name;
    EXPECT_EQ(ids(one_by_one(k.listed, k.batch)), k.kept) << k.name;
  }
}

// Random lists and batches of short level lists of mixed lengths, with few
// distinct values so that many pairs dominate each other.
TEST(Admission, SameAsOneAtATimeOnRandomBatches) {
  std::mt19937_64 rng(23);
  int next_id = 0;
  const auto item = [&] {
    Item i{next_id++, rng() % 3, {}};
    i.values.resize(1 + rng() % 3);
    for (int& v : i.values) v = static_cast<int>(rng() % 4);
    return i;
  };
  size_t changed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<Item> listed;
    const size_t before = rng() % 12;
    for (size_t k = 0; k < before; ++k) admit(listed, item(), cycles_of, levels_of);
    std::vector<Item> batch;
    const size_t size = rng() % 16;
    for (size_t k = 0; k < size; ++k) batch.push_back(item());
    const std::vector<int> expected = ids(one_by_one(listed, batch));
    ASSERT_EQ(ids(all_at_once(listed, batch)), expected) << round;
    if (expected != ids(listed)) ++changed;
  }
  EXPECT_GT(changed, 1500u);
}

TEST(Admission, SameListWithOneOrManyThreads) {
  std::mt19937_64 rng(31);
  std::vector<Item> listed;
  std::vector<Item> batch;
  for (int k = 0; k < 400; ++k) {
    Item i{k, rng() % 5, std::vector<int>(8)};
    for (int& v : i.values) v = static_cast<int>(rng() % 6);
    (k < 200 ? listed : batch).push_back(std::move(i));
  }
  const auto run = [&](int threads) {
    std::vector<int> out;
    tbb::task_arena arena(threads);
    arena.execute([&] { out = ids(all_at_once(listed, batch)); });
    return out;
  };
  const std::vector<int> one = run(1);
  EXPECT_EQ(one, ids(one_by_one(listed, batch)));
  EXPECT_EQ(run(4), one);
}

}  // namespace

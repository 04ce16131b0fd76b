#include "vyr_codegen/planner/budget/outline.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace vyr_codegen::planner::budget;
using outline::block_tiles;
using outline::group_tiles;
using outline::Outline;
using outline::Outlined;

MemoryPeaks peak(uint64_t v) { return MemoryPeaks{v, v, v, 0, v}; }

// The outlined answer, checked against the full comparison it stands for.
bool outlined_dominates(const Memory& a, const Memory& b) {
  const Outline oa = Outline::of(a);
  const Outline ob = Outline::of(b);
  return Outlined{a, oa}.dominates(Outlined{b, ob});
}

// Random summaries over lengths at and around the block size, with values
// from a narrow range so that equal bounds, single larger tiles and true
// dominance all come up often.
Memory random_memory(std::mt19937_64& rng, size_t tiles, const std::vector<size_t>& resident_lengths) {
  std::uniform_int_distribution<uint64_t> value(0, 3);
  Memory m;
  for (size_t t = 0; t < tiles; ++t) {
    m.tiles.push_back(MemoryPeaks{value(rng), value(rng), value(rng), value(rng), value(rng)});
  }
  for (size_t p = 0; p < resident_lengths.size(); ++p) {
    std::vector<MemoryUsage>& list = m.resident[ValueId(static_cast<uint32_t>(2 * p + 1))];
    for (size_t t = 0; t < resident_lengths[p]; ++t) list.push_back(MemoryUsage{value(rng), value(rng)});
  }
  m.summed_peak = value(rng);
  return m;
}

// `b` raised by a random non-negative amount per field, so that `a`
// dominates it unless a single field is then lowered.
Memory raised(std::mt19937_64& rng, const Memory& a, size_t tiles, size_t resident_extra) {
  std::uniform_int_distribution<uint64_t> step(0, 1);
  Memory b = a;
  b.tiles.resize(tiles, peak(0));
  for (MemoryPeaks& p : b.tiles) {
    p.standard += step(rng);
    p.interleaved += step(rng);
    p.total += step(rng);
    p.maximum_standard_allocation += step(rng);
  }
  for (auto& [value, list] : b.resident) {
    list.resize(list.size() + resident_extra, MemoryUsage{0, 0});
    for (MemoryUsage& u : list) {
      u.standard += step(rng);
      u.interleaved += step(rng);
    }
  }
  b.summed_peak += step(rng);
  return b;
}

void lower_one_field(std::mt19937_64& rng, Memory& m) {
  std::uniform_int_distribution<size_t> pick(0, 5);
  const size_t field = pick(rng);
  if (field < 4 && !m.tiles.empty()) {
    MemoryPeaks& p = m.tiles[std::uniform_int_distribution<size_t>(0, m.tiles.size() - 1)(rng)];
    uint64_t* fields[] = {&p.standard, &p.interleaved, &p.total, &p.maximum_standard_allocation};
    if (*fields[field] > 0) --*fields[field];
  } else if (!m.resident.empty()) {
    std::vector<MemoryUsage>& list = m.resident.begin()->second;
    if (list.empty()) return;
    MemoryUsage& u = list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)];
    uint64_t& f = field == 4 ? u.standard : u.interleaved;
    if (f > 0) --f;
  }
}

constexpr size_t lengths[] = {0, 1, block_tiles - 1, block_tiles, block_tiles + 1, 2 * block_tiles,
                              2 * block_tiles + 1, 100};

// Calls `check(x, y, round)` on 4000 random pairs of summaries, each pair
// both ways round. With `covering`, every resident list covers its tiles.
template <class Check>
void random_pairs(uint64_t seed, bool covering, Check check) {
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 4000; ++round) {
    const size_t a_tiles = lengths[rng() % std::size(lengths)];
    const size_t b_tiles = round % 3 == 0 ? a_tiles : lengths[rng() % std::size(lengths)];
    const size_t second = lengths[rng() % std::size(lengths)];
    const std::vector<size_t> resident{a_tiles, covering ? std::max(a_tiles, second) : second};
    const Memory a = random_memory(rng, a_tiles, resident);
    Memory b = round % 2 == 0 ? raised(rng, a, b_tiles, rng() % 2 * block_tiles)
                              : random_memory(rng, b_tiles, resident);
    if (round % 4 == 0) lower_one_field(rng, b);
    check(a, b, round);
    check(b, a, round);
  }
}

TEST(MemoryOutline, AnswersAsTheFullComparisonOnRandomSummaries) {
  size_t held = 0;
  size_t failed = 0;
  random_pairs(20261213, false, [&](const Memory& x, const Memory& y, int round) {
    const bool full = x.dominates(y);
    EXPECT_EQ(outlined_dominates(x, y), full) << "round " << round;
    (full ? held : failed) += 1;
  });
  // Both answers come up often enough to exercise every path.
  EXPECT_GT(held, 1000u);
  EXPECT_GT(failed, 1000u);
}

// `tiles` tiles and one parameter, every field `v`.
Memory flat(size_t tiles, uint64_t v) {
  Memory m;
  m.tiles.assign(tiles, peak(v));
  m.resident[ValueId(1)].assign(tiles, MemoryUsage{v, v});
  return m;
}

// One larger value at tile t of `tiles`, for each t of `at` and each field:
// the other side's bounds then straddle it.
void one_larger_tile(size_t tiles, std::initializer_list<size_t> at) {
  for (const size_t t : at) {
    for (int field = 0; field < 6; ++field) {
      for (const uint64_t above : {uint64_t{1}, uint64_t{2}}) {
        // `b` holds 5 everywhere and 5 + above at tile t in one field; `a`
        // holds 5 + 1 at t in the same field, 5 elsewhere: it dominates
        // exactly when above >= 1, and never the other way.
        Memory a = flat(tiles, 5);
        Memory b = flat(tiles, 5);
        const auto bump = [&](Memory& m, uint64_t by) {
          MemoryPeaks& p = m.tiles[t];
          MemoryUsage& u = m.resident[ValueId(1)][t];
          uint64_t* fields[] = {&p.standard, &p.interleaved, &p.total, &p.maximum_standard_allocation,
                                &u.standard, &u.interleaved};
          *fields[field] += by;
        };
        bump(a, 1);
        bump(b, above);
        for (const auto& [x, y] : {std::pair<const Memory*, const Memory*>{&a, &b}, {&b, &a}}) {
          EXPECT_EQ(outlined_dominates(*x, *y), x->dominates(*y)) << "tile " << t << " field " << field;
        }
        EXPECT_TRUE(outlined_dominates(a, b)) << "tile " << t << " field " << field;
        EXPECT_EQ(outlined_dominates(b, a), above == 1) << "tile " << t << " field " << field;
      }
    }
  }
}

// At each edge of a block and inside it.
TEST(MemoryOutline, OneLargerTileAtEveryBlockEdge) {
  constexpr size_t tiles = 3 * block_tiles + 5;
  one_larger_tile(tiles, {size_t{0}, block_tiles - 1, block_tiles, block_tiles + 1, 2 * block_tiles - 1,
                          3 * block_tiles, tiles - 1});
}

// At each edge of a group, at a block edge inside one, and in the short last
// group: every other group passes on its bounds alone.
TEST(MemoryOutline, OneLargerTileAtEveryGroupEdge) {
  constexpr size_t tiles = 2 * group_tiles + 5;
  one_larger_tile(tiles, {size_t{0}, group_tiles - 1, group_tiles, group_tiles + 1, group_tiles + block_tiles,
                          2 * group_tiles - 1, 2 * group_tiles, tiles - 1});
}

// A side whose last block or group runs past the compared tiles: its
// bounds cover tiles the comparison leaves out, so they settle nothing.
TEST(MemoryOutline, ALongerSideLastBlockCoversUncomparedTiles) {
  const std::pair<size_t, size_t> cases[] = {{2 * block_tiles, block_tiles + 1},
                                             {2 * block_tiles, 2 * block_tiles - 1},
                                             {2 * group_tiles, group_tiles + 1},
                                             {2 * group_tiles, group_tiles + block_tiles},
                                             {2 * group_tiles, 2 * group_tiles - 1}};
  for (const auto& [longer, shorter] : cases) {
    Memory a;
    Memory b;
    a.tiles.assign(longer, peak(1));
    for (size_t t = shorter; t < a.tiles.size(); ++t) a.tiles[t] = peak(100);
    b.tiles.assign(shorter, peak(5));
    a.resident[ValueId(1)].assign(longer, MemoryUsage{1, 1});
    for (size_t t = shorter; t < longer; ++t) a.resident[ValueId(1)][t] = MemoryUsage{100, 100};
    b.resident[ValueId(1)].assign(shorter, MemoryUsage{5, 5});
    EXPECT_TRUE(a.dominates(b));
    EXPECT_TRUE(outlined_dominates(a, b)) << shorter;
    EXPECT_FALSE(outlined_dominates(b, a)) << shorter;
  }
}

// Lists of one length are first compared by the bounds of the whole lists.
// Each side of both limits of that rule, in a tile field and in a resident
// field: bounds that only touch pass at once, bounds that straddle are
// settled tile by tile either way, and a largest value above the other's
// largest fails.
TEST(MemoryOutline, WholeListBoundsSettleOnlyWhatTheyCan) {
  struct Case {
    const char* name;
    std::vector<uint64_t> a;  // field values of `a` per tile
    std::vector<uint64_t> b;
    bool dominates;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, true},
      {"equal everywhere", {4, 4, 4}, {4, 4, 4}, true},
      {"largest meets the least", {1, 3, 2}, {5, 3, 4}, true},
      {"straddling, smaller on every tile", {1, 6, 2}, {2, 6, 3}, true},
      {"straddling, larger on one tile", {1, 6, 4}, {2, 6, 3}, false},
      {"same largest, larger on one tile", {6, 1, 5}, {5, 6, 2}, false},
      {"largest above the other's largest", {1, 7, 1}, {6, 6, 6}, false},
      {"one tile, larger by one", {4}, {3}, false},
  };
  for (const Case& c : cases) {
    // Long enough for several blocks: each value fills a run of tiles.
    const size_t run = block_tiles + 3;
    for (int field = 0; field < 6; ++field) {
      const auto fill = [&](const std::vector<uint64_t>& values) {
        Memory m = flat(values.size() * run, 0);
        for (size_t t = 0; t < m.tiles.size(); ++t) {
          const uint64_t v = values[t / run];
          MemoryPeaks& p = m.tiles[t];
          MemoryUsage& u = m.resident[ValueId(1)][t];
          uint64_t* fields[] = {&p.standard, &p.interleaved, &p.total, &p.maximum_standard_allocation,
                                &u.standard, &u.interleaved};
          *fields[field] = v;
        }
        return m;
      };
      const Memory a = fill(c.a);
      const Memory b = fill(c.b);
      EXPECT_EQ(a.dominates(b), c.dominates) << c.name << " field " << field;
      EXPECT_EQ(outlined_dominates(a, b), c.dominates) << c.name << " field " << field;
    }
  }
}

// The whole-list bounds of an outline are those of every entry.
TEST(MemoryOutline, WholeListBoundsCoverEveryEntry) {
  std::mt19937_64 rng(5);
  for (const size_t tiles : lengths) {
    const Memory m = random_memory(rng, tiles, {tiles});
    const Outline o = Outline::of(m);
    outline::TileBlock expected{};
    for (size_t t = 0; t < tiles; ++t) {
      const MemoryPeaks& p = m.tiles[t];
      const auto widen = [&](outline::Range& r, uint64_t v) {
        r.least = t == 0 ? v : std::min(r.least, v);
        r.most = t == 0 ? v : std::max(r.most, v);
      };
      widen(expected.standard, p.standard);
      widen(expected.interleaved, p.interleaved);
      widen(expected.total, p.total);
      widen(expected.scratch, p.maximum_standard_allocation);
    }
    EXPECT_EQ(o.tiles.whole, expected) << tiles;
  }
}

// The bounds of each group are those of its entries, the last group's of
// the entries it has.
TEST(MemoryOutline, GroupBoundsCoverTheirEntries) {
  std::mt19937_64 rng(11);
  for (const size_t tiles : {size_t{0}, size_t{1}, group_tiles - 1, group_tiles, group_tiles + 1,
                             2 * group_tiles + block_tiles + 3}) {
    const Memory m = random_memory(rng, tiles, {tiles});
    const Outline o = Outline::of(m);
    std::vector<outline::TileBlock> tile_groups;
    std::vector<outline::ResidentBlock> resident_groups;
    for (size_t t = 0; t < tiles; ++t) {
      const MemoryPeaks& p = m.tiles[t];
      const MemoryUsage& u = m.resident.at(ValueId(1))[t];
      const bool first = t % group_tiles == 0;
      if (first) {
        tile_groups.emplace_back();
        resident_groups.emplace_back();
      }
      const auto widen = [&](outline::Range& r, uint64_t v) {
        r.least = first ? v : std::min(r.least, v);
        r.most = first ? v : std::max(r.most, v);
      };
      widen(tile_groups.back().standard, p.standard);
      widen(tile_groups.back().interleaved, p.interleaved);
      widen(tile_groups.back().total, p.total);
      widen(tile_groups.back().scratch, p.maximum_standard_allocation);
      widen(resident_groups.back().standard, u.standard);
      widen(resident_groups.back().interleaved, u.interleaved);
    }
    EXPECT_EQ(o.tiles.groups, tile_groups) << tiles;
    ASSERT_EQ(o.resident.size(), 1u);
    EXPECT_EQ(o.resident[0].second.groups, resident_groups) << tiles;
  }
}

// Values in a narrow band per group of tiles, neighbouring groups' bands
// apart, so that whole groups pass or fail on their bounds.
Memory banded(std::mt19937_64& rng, size_t tiles) {
  std::uniform_int_distribution<uint64_t> noise(0, 1);
  const auto band = [&](size_t t) { return 4 * (t / group_tiles % 3) + noise(rng); };
  Memory m;
  std::vector<MemoryUsage>& list = m.resident[ValueId(1)];
  for (size_t t = 0; t < tiles; ++t) {
    m.tiles.push_back(MemoryPeaks{band(t), band(t), band(t), 0, band(t)});
    list.push_back(MemoryUsage{band(t), band(t)});
  }
  return m;
}

// `a` with `tiles` tiles, each group either kept, raised by 0 or 1 per
// field and tile, or raised by 2 throughout (past its band's spread).
Memory lifted(std::mt19937_64& rng, const Memory& a, size_t tiles) {
  std::uniform_int_distribution<uint64_t> step(0, 1);
  Memory b = a;
  b.tiles.resize(tiles, peak(0));
  std::vector<MemoryUsage>& list = b.resident[ValueId(1)];
  list.resize(tiles, MemoryUsage{0, 0});
  std::vector<uint64_t> lift;
  for (size_t g = 0; g * group_tiles < tiles; ++g) lift.push_back(rng() % 3);
  const auto raise = [&](uint64_t& v, size_t t) {
    const uint64_t kind = lift[t / group_tiles];
    v += kind == 2 ? 2 : kind == 1 ? step(rng) : 0;
  };
  for (size_t t = 0; t < tiles; ++t) {
    MemoryPeaks& p = b.tiles[t];
    for (uint64_t* f : {&p.standard, &p.interleaved, &p.total, &p.maximum_standard_allocation}) raise(*f, t);
    raise(list[t].standard, t);
    raise(list[t].interleaved, t);
  }
  return b;
}

// Summaries of a few groups, of one length or two, that dominate or miss by
// one value: the outline answers as the full comparison, both ways round.
TEST(MemoryOutline, GroupsAnswerAsTheFullComparison) {
  constexpr size_t sizes[] = {group_tiles - 1, group_tiles, group_tiles + 1, group_tiles + block_tiles,
                              2 * group_tiles + 5, 3 * group_tiles};
  std::mt19937_64 rng(31);
  size_t held = 0;
  size_t failed = 0;
  for (int round = 0; round < 600; ++round) {
    const size_t a_tiles = sizes[rng() % std::size(sizes)];
    const size_t b_tiles = round % 3 == 0 ? a_tiles : sizes[rng() % std::size(sizes)];
    const Memory a = banded(rng, a_tiles);
    Memory b = lifted(rng, a, b_tiles);
    if (round % 4 == 0) lower_one_field(rng, b);
    for (const auto& [x, y] : {std::pair<const Memory*, const Memory*>{&a, &b}, {&b, &a}}) {
      const bool full = x->dominates(*y);
      EXPECT_EQ(outlined_dominates(*x, *y), full) << "round " << round;
      (full ? held : failed) += 1;
    }
  }
  EXPECT_GT(held, 200u);
  EXPECT_GT(failed, 200u);
}

// A summary with one parameter, and the same summary without it.
std::pair<Memory, Memory> with_and_without_parameter() {
  Memory a;
  a.tiles.assign(40, peak(3));
  a.resident[ValueId(1)].assign(40, MemoryUsage{1, 1});
  Memory b = a;
  b.resident.clear();
  return {std::move(a), std::move(b)};
}

// A larger tile peak answers before any parameter is looked up, as in the
// full comparison; a parameter the other side lacks is otherwise fatal.
TEST(MemoryOutline, ParametersAreLookedUpOnlyAfterTheTiles) {
  auto [a, b] = with_and_without_parameter();
  b.tiles[35] = peak(2);
  EXPECT_FALSE(outlined_dominates(a, b));
}

TEST(MemoryOutlineDeathTest, AParameterTheOtherLacks) {
  const auto [a, b] = with_and_without_parameter();
  EXPECT_DEATH((void)outlined_dominates(a, b), "no entry found for key");
}

TEST(MemoryOutlineDeathTest, AnOutlineOfAnotherSummary) {
  Memory a;
  a.tiles.assign(40, peak(3));
  const Outline stale = Outline::of(Memory{});
  const Outline fresh = Outline::of(a);
  const Outlined with_stale{a, stale};
  const Outlined with_fresh{a, fresh};
  EXPECT_DEATH((void)with_stale.dominates(with_fresh), "does not describe");
}

// Admission keeps the same entries in the same order whether it compares
// summaries in full or through their outlines.
TEST(MemoryOutline, AdmissionKeepsTheSameEntries) {
  struct Entry {
    size_t index;
    uint64_t cycles;
    Memory memory;
    Outline outline;
  };
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<Entry> full;
    std::vector<Entry> outlined;
    const Memory base = random_memory(rng, 70, {70});
    for (size_t i = 0; i < 60; ++i) {
      Memory m = raised(rng, base, 70, 0);
      lower_one_field(rng, m);
      Entry e{i, rng() % 4, m, Outline::of(m)};
      admit(full, e, [](const Entry& x) { return x.cycles; }, [](const Entry& x) -> const Memory& { return x.memory; });
      admit(
          outlined, e, [](const Entry& x) { return x.cycles; },
          [](const Entry& x) { return Outlined{x.memory, x.outline}; });
    }
    ASSERT_EQ(full.size(), outlined.size()) << round;
    for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i].index, outlined[i].index) << round;
  }
}

bool ruled_out(const Memory& a, const Memory& b) {
  const Outline oa = Outline::of(a);
  const Outline ob = Outline::of(b);
  return outline::peaks_rule_out(Outlined{a, oa}, Outlined{b, ob});
}

// The peaks rule out only pairs the full comparison rejects, and they rule
// out many of the random ones.
TEST(MemoryOutline, PeaksRuleOutOnlyPairsThatDoNotDominate) {
  size_t ruled = 0;
  random_pairs(1213, true, [&](const Memory& x, const Memory& y, int round) {
    if (!ruled_out(x, y)) return;
    ++ruled;
    EXPECT_FALSE(x.dominates(y)) << "round " << round;
  });
  EXPECT_GT(ruled, 1000u);
}

// Each side of each limit of the rule: one larger peak field, equal peaks,
// more tiles, a parameter the other lacks, a resident list that does not
// cover the tiles.
TEST(MemoryOutline, PeaksRuleOutOnlyWhatTheyCanSettle) {
  using Field = uint64_t MemoryPeaks::*;
  for (const Field field : {&MemoryPeaks::standard, &MemoryPeaks::interleaved, &MemoryPeaks::total,
                            &MemoryPeaks::maximum_standard_allocation}) {
    Memory a = flat(40, 2);
    a.tiles[33].*field = 9;
    EXPECT_TRUE(ruled_out(a, flat(40, 2)));
    // The full comparison agrees, on the tiles alone.
    EXPECT_FALSE(a.dominates(flat(40, 2)));
  }
  // A larger resident standard raises the standard, total and largest
  // allocation peaks.
  Memory resident = flat(40, 2);
  resident.resident[ValueId(1)][5].standard = 9;
  EXPECT_TRUE(ruled_out(resident, flat(40, 2)));
  // Equal peaks, and peaks nowhere larger, settle nothing.
  EXPECT_FALSE(ruled_out(flat(40, 2), flat(40, 2)));
  EXPECT_FALSE(ruled_out(flat(40, 2), flat(40, 3)));
  // More tiles than the other: the extra tiles are not compared, so their
  // peaks say nothing; with as many tiles they do.
  Memory longer = flat(41, 2);
  longer.tiles[40] = peak(9);
  EXPECT_FALSE(ruled_out(longer, flat(40, 2)));
  EXPECT_TRUE(longer.dominates(flat(40, 2)));
  EXPECT_TRUE(ruled_out(longer, flat(41, 2)));
  // A parameter the other lacks is left to the full comparison.
  Memory extra = flat(40, 2);
  extra.tiles[0] = peak(9);
  extra.resident[ValueId(3)].assign(40, MemoryUsage{0, 0});
  EXPECT_FALSE(ruled_out(extra, flat(40, 2)));
  Memory both = flat(40, 2);
  both.resident[ValueId(3)].assign(40, MemoryUsage{0, 0});
  EXPECT_TRUE(ruled_out(extra, both));
  // A resident list shorter than the tiles leaves no peaks.
  Memory short_list = flat(40, 2);
  short_list.tiles[0] = peak(9);
  short_list.resident[ValueId(1)].resize(39);
  EXPECT_FALSE(Outline::of(short_list).peaks);
  EXPECT_FALSE(ruled_out(short_list, flat(40, 2)));
}

}  // namespace

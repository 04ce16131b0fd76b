/*
 * Checks SweepIndex against a brute-force scan on grids of cells and on scattered boxes, and
 * checks `meet` on hand-picked edges. Grids make many boxes share a sweep start, so long runs and
 * the cross-axis path are exercised, with bands just below and at `long_run` probing the
 * threshold. Queries include boxes touching each box edge or overlapping it by one element, where
 * half-open bounds matter. The reference scan walks `order()`, so equal results also show the
 * output comes back in sweep order.
 */
#include "vyr_codegen/estimate/sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using namespace vyr_codegen::estimate::sweep;

using Random = std::mt19937;

// A random number below `bound`.
uint32_t random_below(Random& random, uint32_t bound) { return static_cast<uint32_t>(random() % bound); }

// Whether two half-open intervals share a point; an empty one shares none.
bool intervals_meet(uint32_t a_start, uint32_t a_end, uint32_t b_start, uint32_t b_end) {
  // The reference, written apart from `meet`, excludes empty intervals explicitly.
  return a_start < a_end && b_start < b_end && a_start < b_end && b_start < a_end;
}

// Every box meeting `query`, by testing each one, listed in `order`.
std::vector<uint32_t> meeting_by_scan(const Boxes& boxes, std::span<const uint32_t> order,
                                      std::span<const uint32_t> query) {
  std::vector<uint32_t> out;
  // Listing in the index's own order makes the comparison check output order too, including the
  // arbitrary order of equal starts.
  for (uint32_t b : order) {
    bool all = true;
    for (size_t i = 0; i < boxes.rank; ++i) {
      all = all && intervals_meet(boxes.start(b, i), boxes.end(b, i), query[2 * i], query[2 * i + 1]);
    }
    if (all) out.push_back(b);
  }
  return out;
}

// Cuts [0, extent) at `parts - 1` random points (equal cuts make empty parts).
std::vector<uint32_t> random_cuts(Random& random, uint32_t extent, uint32_t parts) {
  std::vector<uint32_t> points{0, extent};
  // Points may repeat or fall on 0 or extent; the parts + 1 sorted points bound `parts` intervals.
  for (uint32_t p = 1; p < parts; ++p) points.push_back(random_below(random, extent + 1));
  std::sort(points.begin(), points.end());
  return points;
}

// The cells of a grid cut along every axis, shuffled, some repeated.
std::vector<uint32_t> grid_cells(Random& random, const std::vector<uint32_t>& parts, uint32_t extent) {
  std::vector<std::vector<uint32_t>> axes;
  for (uint32_t p : parts) axes.push_back(random_cuts(random, extent, p));
  // Starts from one cell with no axes and, per axis, splits every cell by that axis's intervals,
  // appending its bounds in the axis order Boxes expects.
  std::vector<std::vector<uint32_t>> cells{{}};
  for (const auto& points : axes) {
    std::vector<std::vector<uint32_t>> next;
    for (const auto& cell : cells) {
      for (size_t j = 0; j + 1 < points.size(); ++j) {
        auto c = cell;
        c.insert(c.end(), {points[j], points[j + 1]});
        next.push_back(c);
      }
    }
    cells = std::move(next);
  }
  // About one cell in eight is added again, so equal boxes occur.
  for (size_t i = 0; i < cells.size() / 8; ++i) cells.push_back(cells[random() % cells.size()]);
  std::shuffle(cells.begin(), cells.end(), random);
  std::vector<uint32_t> bounds;
  for (const auto& c : cells) bounds.insert(bounds.end(), c.begin(), c.end());
  return bounds;
}

// `count` boxes of random position and size.
std::vector<uint32_t> scattered_boxes(Random& random, size_t rank, size_t count, uint32_t extent) {
  std::vector<uint32_t> bounds;
  for (size_t b = 0; b < count; ++b) {
    for (size_t i = 0; i < rank; ++i) {
      const uint32_t start = random_below(random, extent);
      // Widths run from 0 to extent / 4, so empty boxes occur.
      bounds.insert(bounds.end(), {start, start + random_below(random, extent / 4 + 1)});
    }
  }
  return bounds;
}

// Queries: random boxes, and for every box, boxes that stop at or start
// from each of its edges, or pass it by one element.
std::vector<std::vector<uint32_t>> edge_queries(Random& random, const Boxes& boxes, uint32_t extent) {
  std::vector<std::vector<uint32_t>> out;
  for (int q = 0; q < 200; ++q) {
    std::vector<uint32_t> query;
    for (size_t i = 0; i < boxes.rank; ++i) {
      const uint32_t start = random_below(random, extent);
      query.insert(query.end(), {start, start + random_below(random, extent / 2 + 1)});
    }
    out.push_back(query);
  }
  for (size_t b = 0; b < boxes.count(); ++b) {
    for (size_t i = 0; i < boxes.rank; ++i) {
      const uint32_t s = boxes.start(b, i);
      const uint32_t e = boxes.end(b, i);
      // Per axis: ending at the start (touching), overlapping the start by one, starting at the
      // end, overlapping the end by one, and the box's own interval; lows clamp at 0 rather than
      // wrap below it.
      for (auto [lo, hi] : {std::pair{s > 5 ? s - 5 : 0, s},
                            {s > 5 ? s - 5 : 0, s + 1},
                            {e, e + 5},
                            {e > 0 ? e - 1 : 0, e + 5},
                            {s, e}}) {
        // The other axes copy the box's bounds, so the changed axis is the one under test.
        std::vector<uint32_t> query(boxes.bounds.begin() + 2 * b * boxes.rank,
                                    boxes.bounds.begin() + 2 * (b + 1) * boxes.rank);
        query[2 * i] = lo;
        query[2 * i + 1] = hi;
        out.push_back(query);
      }
    }
  }
  return out;
}

TEST(SweepIndex, FindsWhatTestingEveryBoxFinds) {
  struct Case {
    const char* what;
    size_t rank;
    std::vector<uint32_t> grid_parts;  // empty: scattered boxes
    size_t sweep;
    size_t cross;
  };
  // Grid parts give the cuts per axis: the count on `sweep` sets the bands, the product of the
  // others roughly each band's run length, before empty cells and duplicates change it.
  const Case cases[] = {
      {"row bands of 40 cells", 2, {4, 40}, 0, 1},
      {"runs one short of long", 2, {6, SweepIndex::long_run - 1}, 0, 1},
      {"runs just long", 2, {6, SweepIndex::long_run}, 0, 1},
      {"swept along the last axis", 2, {30, 3}, 1, 0},
      {"no cross axis", 2, {4, 40}, 0, 0},
      {"one band", 2, {1, 64}, 0, 1},
      {"three axes", 3, {3, 20, 4}, 0, 1},
      {"three axes, cross last", 3, {3, 4, 20}, 0, 2},
      {"rows", 1, {50}, 0, 0},
      {"scattered", 2, {}, 0, 1},
      {"scattered three axes", 3, {}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same seed for each case keeps failures reproducible.
    Random random(11);
    for (int round = 0; round < 4; ++round) {
      // With extent 64, many cuts often repeat a point, giving empty cells and bands sharing a
      // start; with 1000 that is rarer.
      const uint32_t extent = round % 2 == 0 ? 64 : 1000;
      const std::vector<uint32_t> bounds = c.grid_parts.empty() ? scattered_boxes(random, c.rank, 300, extent)
                                                                : grid_cells(random, c.grid_parts, extent);
      const Boxes boxes{bounds, c.rank};
      SweepIndex index;
      // A first build over other boxes leaves nothing behind.
      const std::vector<uint32_t> other = scattered_boxes(random, c.rank, 40, 50);
      // A build over other boxes comes first: the second must keep nothing from it.
      index.build(Boxes{other, c.rank}, c.sweep, c.cross);
      index.build(boxes, c.sweep, c.cross);

      const std::span<const uint32_t> order = index.order();
      std::vector<uint32_t> sorted(order.begin(), order.end());
      std::sort(sorted.begin(), sorted.end());
      // `order` must be a permutation of 0..count - 1.
      for (uint32_t b = 0; b < boxes.count(); ++b) ASSERT_EQ(sorted[b], b);
      for (size_t k = 1; k < order.size(); ++k) {
        ASSERT_LE(boxes.start(order[k - 1], c.sweep), boxes.start(order[k], c.sweep)) << k;
      }

      std::vector<uint32_t> found;
      for (const auto& query : edge_queries(random, boxes, extent)) {
        index.meeting(query, found);
        const std::vector<uint32_t> expected = meeting_by_scan(boxes, order, query);
        ASSERT_EQ(found, expected) << round;
        for (uint32_t b : expected) ASSERT_TRUE(meet(boxes, b, query));
        // The sweep window holds every box found.
        const auto [first, last] = index.window(query[2 * c.sweep], query[2 * c.sweep + 1]);
        std::vector<uint32_t> in_window;
        for (size_t k = first; k < last; ++k) in_window.push_back(order[k]);
        EXPECT_EQ(meeting_by_scan(boxes, in_window, query), expected);
      }
    }
  }
}

TEST(SweepIndex, MeetNeedsAnElementOnEveryAxis) {
  const std::vector<uint32_t> bounds{10, 20, 5, 6};  // one box: [10, 20) x [5, 6)
  const Boxes boxes{bounds, 2};
  struct Case {
    std::vector<uint32_t> query;
    bool meets;
  };
  // Queries touching the box's edges on axis 0 (10, 20) or axis 1 (5, 6) miss, overlapping by one
  // element meets, and an empty query interval such as [12, 12) misses even inside the box.
  const Case cases[] = {
      {{0, 10, 0, 10}, false},  {{0, 11, 0, 10}, true},  {{20, 30, 0, 10}, false}, {{19, 30, 0, 10}, true},
      {{12, 13, 6, 9}, false},  {{12, 13, 5, 9}, true},  {{12, 13, 0, 5}, false},  {{12, 12, 5, 6}, false},
      {{0, 100, 0, 100}, true}, {{15, 15, 0, 9}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meet(boxes, 0, c.query), c.meets) << c.query[0] << " " << c.query[1] << " " << c.query[2];
  }
  const std::vector<uint32_t> empty{10, 10, 5, 6};
  // An empty box, [10, 10) on axis 0, meets nothing, not even a query covering it.
  EXPECT_FALSE(meet(Boxes{empty, 2}, 0, std::vector<uint32_t>{0, 100, 0, 100}));
}

}  // namespace

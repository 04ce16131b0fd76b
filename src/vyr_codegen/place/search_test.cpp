/*
 * Checks the placement search end to end through solve, plus Domain::without on a fixed domain.
 * The cases cover the live-byte precheck that skips the search, a request with no domain, bank
 * separation of conflicting requests, alignment and window containment, the order requests are
 * chosen in, and the visit budget. request builds a one-member request at offset 0 with a touched
 * lifetime.
 */
#include "vyr_codegen/place/search.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/place/arena.hpp"

namespace vyr_codegen::place::search {
namespace {

// The lifetime's third field is set, so solve treats every built request as touched.
AllocationRequest request(uint32_t root, uint32_t bytes, uint32_t alignment, uint32_t first, uint32_t last,
                          std::vector<uint32_t> conflicts = {}) {
  AllocationRequest r;
  r.members = {{root, 0}};
  r.bytes = bytes;
  r.alignment = alignment;
  r.lifetime = Lifetime{first, last, true};
  r.conflicts = std::move(conflicts);
  return r;
}

TEST(PlacementSearch, DomainWithoutARange) {
  const Domain d{512, 768, 16, 64};
  EXPECT_EQ(d.without(576, 640), (std::vector<Domain>{{512, 512, 16, 64}, {640, 768, 16, 64}}));
  EXPECT_EQ(d.without(900, 950), (std::vector<Domain>{d}));
  EXPECT_EQ(d.without(448, 512), (std::vector<Domain>{d}));
  // 577 - 64 = 513 rounds down to 512, and 639 rounds up to 640.
  EXPECT_EQ(d.without(577, 639), (std::vector<Domain>{{512, 512, 16, 64}, {640, 768, 16, 64}}));
  // 575 - 64 = 511 rounds to 496, below the start, so only the upper part is left.
  EXPECT_EQ(d.without(575, 640), (std::vector<Domain>{{640, 768, 16, 64}}));
  // lo is below the size, so nothing lies under it; 600 rounds up to 608.
  EXPECT_EQ(d.without(32, 600), (std::vector<Domain>{{608, 768, 16, 64}}));
  // Rounding 0xFFFFFFFF up overflows, so there is no upper part, and 500 - 64 is below the start.
  EXPECT_EQ(d.without(500, 0xFFFFFFFF), (std::vector<Domain>{}));
  EXPECT_EQ(d.without(0, 769), (std::vector<Domain>{}));
}

TEST(PlacementSearch, PeakAboveTheWindowsSkipsTheSearch) {
  const Arena arena({{0x60000, 0x60000 + 1000}});
  const std::vector<AllocationRequest> over{request(1, 600, 4, 1, 5), request(2, 600, 4, 3, 9)};
  const SearchResult r = solve(over, arena);
  EXPECT_FALSE(r.assignment.has_value());
  EXPECT_EQ(r.nodes, 0u);
  // Both requests are live at step 3: 1200 bytes against 1000 free, an excess of 200, with no node
  // visited.
  EXPECT_EQ(r.excess_live_bytes, 200u);
  const std::vector<AllocationRequest> exact{request(1, 500, 4, 1, 5), request(2, 500, 4, 3, 9)};
  const SearchResult fits = solve(exact, arena);
  ASSERT_TRUE(fits.assignment.has_value());
  EXPECT_GT(fits.nodes, 0u);
  EXPECT_EQ(fits.excess_live_bytes, 0u);
  // Live bytes count only requests alive when another one starts.
  const std::vector<AllocationRequest> apart{request(1, 600, 4, 1, 2), request(2, 600, 4, 3, 9)};
  EXPECT_TRUE(solve(apart, arena).assignment.has_value());
}

TEST(PlacementSearch, RequestWithoutDomainFailsAtTheFirstNode) {
  const Arena arena({{0x60000, 0x60000 + 1000}});
  const std::vector<AllocationRequest> requests{request(1, 100, 4, 1, 5), request(2, 2000, 4, 7, 8)};
  const SearchResult r = solve(requests, arena);
  EXPECT_FALSE(r.assignment.has_value());
  // The 2000-byte request has no domain, so the key chooses it first and the search stops after
  // one node.
  EXPECT_EQ(r.nodes, 1u);
  EXPECT_EQ(r.excess_live_bytes, 0u);
}

TEST(PlacementSearch, ConflictsKeepBanksApartWhateverTheLifetimes) {
  const Arena arena({{0x60000, 0x68000}});
  const std::vector<AllocationRequest> conflicting{request(1, 64, 4, 1, 2, {2}), request(2, 64, 4, 5, 6, {1})};
  const SearchResult r = solve(conflicting, arena);
  ASSERT_TRUE(r.assignment.has_value());
  EXPECT_NE((*r.assignment)[0].first / 16384, (*r.assignment)[1].first / 16384);
  // Without the conflict, disjoint lifetimes let the two requests take the same range.
  const std::vector<AllocationRequest> free{request(1, 64, 4, 1, 2), request(2, 64, 4, 5, 6)};
  const SearchResult shared = solve(free, arena);
  ASSERT_TRUE(shared.assignment.has_value());
  EXPECT_EQ((*shared.assignment)[0], (*shared.assignment)[1]);
  // Overlapping lifetimes never overlap in memory.
  const std::vector<AllocationRequest> live{request(1, 64, 4, 1, 5), request(2, 64, 4, 5, 6)};
  const SearchResult apart = solve(live, arena);
  ASSERT_TRUE(apart.assignment.has_value());
  const auto [a, b] = std::pair((*apart.assignment)[0], (*apart.assignment)[1]);
  EXPECT_TRUE(a.second <= b.first || b.second <= a.first);
}

TEST(PlacementSearch, EveryRequestLandsAlignedInsideAWindow) {
  const std::vector<Range> windows{low_window, {0x586E0, 0x60000}};
  const Arena arena(windows);
  std::vector<AllocationRequest> requests;
  // Alignments cycle through 4, 8, 16, 32 and 64.
  for (uint32_t i = 0; i < 8; ++i) requests.push_back(request(i, 1000 + 300 * i, 4u << (i % 5), i, i + 3));
  requests.push_back(request(20, 64, 8, 0, 0xFFFFFFFF));
  const SearchResult r = solve(requests, arena);
  ASSERT_TRUE(r.assignment.has_value());
  ASSERT_EQ(r.assignment->size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto [start, end] = (*r.assignment)[i];
    EXPECT_EQ(start % requests[i].alignment, 0u) << i;
    EXPECT_EQ(end - start, requests[i].bytes) << i;
    const bool inside = std::any_of(windows.begin(), windows.end(),
                                    [&](const Range& w) { return w.first <= start && end <= w.second; });
    EXPECT_TRUE(inside) << i;
  }
  // Whole-program storage stays out of the low window.
  EXPECT_GE(r.assignment->back().first, 0x586E0u);
  // A second solve of the same input gives the same assignment.
  EXPECT_EQ(solve(requests, arena).assignment, r.assignment);
}

TEST(PlacementSearch, CandidatesEndOnBankBoundaries) {
  // v goes first (fewer candidates per byte of alignment); its lowest start
  // leaves y, which only fits at the window start, no room. The next
  // candidate ends v on the first bank boundary.
  const Arena arena({low_window});
  const std::vector<AllocationRequest> requests{request(1, 0x2000, 4, 1, 5), request(2, 0x2000, 0x8000, 1, 5)};
  const SearchResult r = solve(requests, arena);
  ASSERT_TRUE(r.assignment.has_value());
  EXPECT_EQ(*r.assignment, (std::vector<Range>{{0x52000, 0x54000}, {0x50000, 0x52000}}));
  // Three nodes: v, y, and the final call that finds nothing left; v's first candidate died in
  // forward checking without a node.
  EXPECT_EQ(r.nodes, 3u);
}

TEST(PlacementSearch, TiesGoToMoreConflictsThenMoreBytes) {
  // Equal candidates per byte: the request with more conflicts is placed first.
  const Arena banks({{0x60000, 0x68000}});
  const std::vector<AllocationRequest> conflicted{request(1, 64, 4, 1, 5), request(2, 64, 4, 1, 5, {3}),
                                                  request(3, 64, 4, 1, 5, {2})};
  const SearchResult c = solve(conflicted, banks);
  ASSERT_TRUE(c.assignment.has_value());
  // Request 2 goes first to 0x60000, and request 3, its conflict, goes to the next bank at
  // 0x64000.
  EXPECT_EQ(*c.assignment, (std::vector<Range>{{0x60040, 0x60080}, {0x60000, 0x60040}, {0x64000, 0x64040}}));
  // Equal candidates per byte and conflicts: the larger request first.
  const Arena small({{0x60000, 0x60100}});
  const std::vector<AllocationRequest> sized{request(1, 100, 4, 1, 5), request(2, 120, 4, 1, 5)};
  const SearchResult s = solve(sized, small);
  ASSERT_TRUE(s.assignment.has_value());
  // The 120-byte request takes the window start, so the 100-byte one begins at 0x60000 + 120.
  EXPECT_EQ(*s.assignment, (std::vector<Range>{{0x60078, 0x600DC}, {0x60000, 0x60078}}));
}

TEST(PlacementSearch, VisitBudgetEndsAHopelessSearch) {
  // Seven requests that must all sit in different banks, six banks.
  const Arena arena({{0x60000, 0x60000 + 6 * 16384}});
  std::vector<AllocationRequest> requests;
  for (uint32_t i = 0; i < 7; ++i) {
    std::vector<uint32_t> others;
    for (uint32_t j = 0; j < 7; ++j)
      if (j != i) others.push_back(j);
    requests.push_back(request(i, 64, 4, 1, 2, others));
  }
  const SearchResult r = solve(requests, arena);
  EXPECT_FALSE(r.assignment.has_value());
  // The search stops on the visit budget, not because the space was searched through.
  EXPECT_EQ(r.nodes, maximum_visits);
  requests.pop_back();
  // Each remaining request's last conflict is root 6, so six requests are left for six banks.
  for (auto& req : requests) req.conflicts.pop_back();
  EXPECT_TRUE(solve(requests, arena).assignment.has_value());
}

}  // namespace
}  // namespace vyr_codegen::place::search

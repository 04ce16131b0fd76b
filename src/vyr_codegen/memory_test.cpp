/*
 * Tests TileMemoryMap and the two range helpers over the window [0x4C000, 0xE8000). Each test
 * builds a fresh map, reserves fixed spans or allocates through the request helper, then compares
 * the returned record, the free list and any error with its message or debug form. Together they
 * cover splitting free ranges, first-fit placement, extra bytes with end alignment, invalid and
 * overflowing requests, and records that stay valid as the allocation list grows.
 */
#include "vyr_codegen/memory.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::memory;
using Ranges = std::vector<Range>;

// Every request is named "table" and defaults to 4-byte start and end alignment over the whole
// window.
MemoryRequest request(uint32_t size, uint32_t alignment = 4, uint32_t end_alignment = 4, uint32_t extra = 0,
                      uint32_t lower = tile_memory_start, uint32_t upper = tile_memory_end) {
  return MemoryRequest{"table", size, alignment, end_alignment, extra, lower, upper};
}

TEST(TileMemoryMap, NewMapFreeRanges) {
  TileMemoryMap m;
  // Clipping to a span wider than the window returns the window; clipping to the stretch below it
  // returns nothing.
  EXPECT_EQ(m.free_ranges(0, 0xFFFFFFFF), (Ranges{{0x4C000, 0xE8000}}));
  EXPECT_EQ(m.free_ranges(0x50000, 0x60000), (Ranges{{0x50000, 0x60000}}));
  EXPECT_EQ(m.free_ranges(0, 0x4C000), Ranges{});
}

TEST(TileMemoryMap, Reserve) {
  TileMemoryMap m;
  auto first = m.reserve("runtime", 0x4C000, 0x50000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reserved, (Range{0x4C000, 0x50000}));
  EXPECT_EQ(m.free(), (Ranges{{0x50000, 0xE8000}}));

  // The same span now lies in no free range and is reported as an overlap.
  auto again = m.reserve("runtime", 0x4C000, 0x50000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tile-memory region runtime at 0x4c000..0x50000 overlaps another allocation");
  // The debug form prints start and end in decimal: 311296 is 0x4C000 and 327680 is 0x50000.
  EXPECT_EQ(vyr_support::debug(again.error()), "Overlap { name: \"runtime\", start: 311296, end: 327680 }");

  auto empty = m.reserve("empty", 0x60000, 0x60000);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid tile-memory request for empty");

  ASSERT_TRUE(m.reserve("middle", 0x60000, 0x70000));
  EXPECT_EQ(m.free(), (Ranges{{0x50000, 0x60000}, {0x70000, 0xE8000}}));

  // 0xE8004 runs four bytes past the window, so no free range contains it.
  auto past = m.reserve("past", 0xE0000, 0xE8004);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), MemoryLayoutError::overlap("past", 0xE0000, 0xE8004));
  // Failed reserves record nothing: only runtime and middle are listed.
  EXPECT_EQ(m.allocations().size(), 2u);
}

TEST(TileMemoryMap, ReservedRecordOutlivesLaterReservesAndAllocations) {
  TileMemoryMap m;
  auto first = m.reserve("runtime", 0x4C000, 0x4C100);
  ASSERT_TRUE(first);
  // Enough later records that the allocation list moves several times.
  for (uint32_t i = 0; i < 64; ++i) {
    // Each pass reserves 0x80 bytes and allocates 16 more, so 128 records follow the first.
    ASSERT_TRUE(m.reserve("fixed", 0x4C100 + 0x100 * i, 0x4C180 + 0x100 * i));
    ASSERT_TRUE(m.allocate(request(16)));
  }
  EXPECT_EQ(*first, (MemoryAllocation{"runtime", {0x4C000, 0x4C100}, {0x4C000, 0x4C100}}));
  EXPECT_EQ(m.allocations().front(), *first);
}

TEST(TileMemoryMap, AllocateWithExtraAndEndAlignment) {
  TileMemoryMap m;
  // s = 0x5C000 from 0x586E0 aligned to 0x4000; the payload ends at 0x5C064, extra 64 reaches
  // 0x5C0A4, and end alignment rounds to 0x60000.
  auto a = m.allocate(request(100, 0x4000, 0x4000, 64, 0x586E0, 0x80000));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->range, (Range{0x5C000, 0x5C064}));
  EXPECT_EQ(a->reserved, (Range{0x5C000, 0x60000}));
  // The skipped stretch below the allocation stays free, splitting the free list in two.
  EXPECT_EQ(m.free(), (Ranges{{0x4C000, 0x5C000}, {0x60000, 0xE8000}}));
  EXPECT_EQ(m.allocations().back(), *a);
}

TEST(TileMemoryMap, AllocateTakesTheLowestFit) {
  TileMemoryMap m;
  ASSERT_TRUE(m.reserve("a", 0x4C010, 0x50000));
  // The 16-byte hole left below the reservation fits this request exactly.
  auto small = m.allocate(request(16));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->range, (Range{0x4C000, 0x4C010}));
  // 32 bytes no longer fit below 0x50000, so first fit moves to the next free range.
  auto next = m.allocate(request(32));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->range.first, 0x50000u);
}

TEST(TileMemoryMap, InvalidAndImpossibleRequests) {
  TileMemoryMap m;
  // Size 0, alignment 3, alignment 0, end alignment 6, and lower equal to upper.
  const MemoryRequest invalid[] = {request(0), request(4, 3), request(4, 0), request(4, 4, 6),
                                   request(4, 4, 4, 0, 0x60000, 0x60000)};
  for (const MemoryRequest& r : invalid) {
    auto a = m.allocate(r);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), MemoryLayoutError::invalid_request("table"));
  }
  // 0x100000 bytes exceeds the whole 0x9C000-byte window.
  auto huge = m.allocate(request(0x100000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "no tile-memory range can satisfy table (1048576 bytes)");
  // An alignment step past 2^32 fails the whole request.
  auto overflow = m.allocate(request(4, 0x80000000, 4, 0, 0x80000001, 0xFFFFFFFF));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), MemoryLayoutError::Kind::InvalidRequest);
  // None of the failures changed the map: the window is still free and no record exists.
  EXPECT_EQ(m.free(), (Ranges{{0x4C000, 0xE8000}}));
  EXPECT_TRUE(m.allocations().empty());
}

TEST(TileMemoryMap, NoFreeRangeLeft) {
  TileMemoryMap m;
  ASSERT_TRUE(m.reserve("all", 0x4C000, 0xE8000));
  // With nothing free the loop never runs, so the error is NoSpace carrying the requested size.
  EXPECT_EQ(m.allocate(request(4)).error(), MemoryLayoutError::no_space("table", 4));
}

TEST(TileMemoryMap, NextFree) {
  TileMemoryMap m;
  ASSERT_TRUE(m.reserve("a", 0x4C000, 0x50000));
  EXPECT_EQ(m.next_free(0, 0, 0xFFFFFFFF, 0x100, "x"), 0x50000u);
  // From 0x50001 the next 0x100 boundary is 0x50100.
  EXPECT_EQ(m.next_free(0x50001, 0, 0xFFFFFFFF, 0x100, "x"), 0x50100u);
  EXPECT_EQ(m.next_free(0, 0, 0xFFFFFFFF, 0, "x").error(), MemoryLayoutError::invalid_request("x"));
  // Clipped to the reserved span nothing is free, reported as NoSpace with size 1.
  auto none = m.next_free(0, 0x4C000, 0x50000, 4, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), MemoryLayoutError::no_space("x", 1));
  EXPECT_EQ(m.free(), (Ranges{{0x50000, 0xE8000}}));
}

TEST(Ranges, Merge) {
  // After sorting, [5, 10) touches [10, 20) and [15, 25) overlaps it, giving [5, 25).
  EXPECT_EQ(merge_ranges({{10, 20}, {5, 10}, {30, 40}, {15, 25}}), (Ranges{{5, 25}, {30, 40}}));
  EXPECT_EQ(merge_ranges({}), Ranges{});
  EXPECT_EQ(merge_ranges({{7, 7}, {1, 2}}), (Ranges{{1, 2}, {7, 7}}));
  // Sorted as [1, 2) then [2, 2), which touches and merges away.
  EXPECT_EQ(merge_ranges({{2, 2}, {1, 2}}), (Ranges{{1, 2}}));
}

TEST(Ranges, Uncovered) {
  // [10, 20) and [15, 30) overlap, so the gap after them starts at 30.
  EXPECT_EQ(uncovered_ranges(0, 100, {{10, 20}, {15, 30}, {50, 60}}), (Ranges{{0, 10}, {30, 50}, {60, 100}}));
  EXPECT_EQ(uncovered_ranges(0, 100, {}), (Ranges{{0, 100}}));
  EXPECT_EQ(uncovered_ranges(50, 50, {}), Ranges{});
  EXPECT_EQ(uncovered_ranges(0, 100, {{0, 100}}), Ranges{});
  // [0, 10) lies below lower and is skipped; [30, 50) reaches past upper 40, leaving only [20,
  // 30).
  EXPECT_EQ(uncovered_ranges(20, 40, {{0, 10}, {30, 50}, {60, 70}}), (Ranges{{20, 30}}));
  // A span inside an earlier one covers nothing new and must not pull the
  // cursor back to its end.
  EXPECT_EQ(uncovered_ranges(0, 100, {{10, 50}, {20, 30}, {60, 70}}), (Ranges{{0, 10}, {50, 60}, {70, 100}}));
  EXPECT_EQ(uncovered_ranges(0, 100, {{10, 50}, {20, 50}}), (Ranges{{0, 10}, {50, 100}}));
  // A range ending exactly at the cursor adds nothing; one ending past it moves the cursor to 51.
  EXPECT_EQ(uncovered_ranges(0, 100, {{10, 50}, {20, 51}}), (Ranges{{0, 10}, {51, 100}}));
}

}  // namespace

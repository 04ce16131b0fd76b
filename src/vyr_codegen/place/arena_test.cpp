/*
 * Tests the tile allocator declared in arena.hpp in two ways. One runs place_tile on small
 * programs from the testing Program helper, plus support-area requests. The other is a Bench that
 * hands made-up AllocationRequests straight to allocate_requests. The cases cover reuse by program
 * step, keeping whole-program storage out of the low window, bank rules per memory class, ordering
 * keys, the size-ordered retry and the bounded search, repeat strides, and the error values.
 * Debug-level log capture lets tests count the "does not fit", recovery and search records each
 * path emits.
 */
#include "vyr_codegen/place/arena.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/place/testing.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::place {
namespace {

using testing::Program;
using low::graph::BlockRepeatBinding;
using low::graph::RepeatIterated;
using tensor::layout::MemoryClass;

// The high window used by most tests. It starts at window_floor, so storage kept out of the low
// window lands at 0x586E0, while other storage lands at 0x50000.
constexpr Range kHigh{0x586E0, 0xE7BB0};
const std::vector<Range> kWindows{low_window, kHigh};

// Builds a request whose members are the given roots, each at offset 0, with lifetime [first,
// last] and its third field true; the memory class defaults to standard.
AllocationRequest request(std::vector<uint32_t> roots, uint32_t bytes, uint32_t alignment, uint32_t first,
                          uint32_t last, MemoryClass memory_class = MemoryClass::Vyr21Standard) {
  AllocationRequest r;
  for (uint32_t root : roots) r.members.push_back({root, 0});
  r.bytes = bytes;
  r.alignment = alignment;
  r.lifetime = Lifetime{first, last, true};
  r.memory_class = memory_class;
  return r;
}

// Places hand-made requests whose members are single-shard groups.
struct Bench {
  low::graph::TileGraph graph;
  std::map<uint32_t, std::vector<uint32_t>> groups;
  // Zero for each of the 32 shards, so in these tests a shard's address is the request start plus
  // its member offset (see the 0x50000 + 100 case below).
  std::vector<uint32_t> offsets = std::vector<uint32_t>(32, 0);
  Arena arena;
  low::storage::ShardAddresses addresses;

  explicit Bench(std::vector<Range> windows = kWindows) : arena(std::move(windows)) {
    // Each shard s is its own group under key s, so a member root is exactly the shard that at()
    // reads back.
    for (uint32_t s = 0; s < 32; ++s) groups[s] = {s};
  }
  PlacementResult<void> place(const std::vector<AllocationRequest>& requests) {
    return allocate_requests(graph, 0, requests, groups, offsets, arena, addresses);
  }
  uint32_t at(uint32_t shard) const { return addresses.at(BlockValueId(shard)); }
};

// An otherwise empty program, so the auxiliary requests are the only allocations. EXPECT_TRUE is
// used rather than ASSERT_TRUE because gtest's fatal assertions need a void function.
PlacementResult<TilePlacement> place_aux(const std::vector<AuxiliaryRequest>& aux,
                                         std::vector<Range> windows = kWindows) {
  Program p;
  auto low = p.low();
  auto analysis = analyze_allocations(low);
  EXPECT_TRUE(analysis);
  return place_tile(0, low, windows, aux, *analysis);
}

// Tile 1 has no shards of its own, since the only shard sits on tile 0, so its free ranges are
// kHigh alone; the low window is never reported free.
TEST(PlacementArena, TileWithoutRequestsKeepsItsWindowsFree) {
  Program p(2);
  p.shard(64, 0);
  auto low = p.low();
  auto analysis = analyze_allocations(low);
  ASSERT_TRUE(analysis);
  auto tile = place_tile(1, low, kWindows, {}, *analysis);
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->free_ranges, (std::vector<Range>{kHigh}));
  EXPECT_TRUE(tile->addresses.empty());
  EXPECT_TRUE(tile->auxiliary.empty());
}

// a lives over steps 1..3. When b starts at 4 or 5, b reuses 0x50000. When b starts at 3 it
// overlaps step 3 and goes 256 bytes up, to 0x50100.
TEST(PlacementArena, ReusesMemoryOnlyAfterTheLastStep) {
  struct Case {
    uint32_t second_first;
    bool shared;
  };
  for (const Case c : {Case{5, true}, Case{4, true}, Case{3, false}}) {
    auto tile = place_aux({{"a", 256, 4, 1, 3}, {"b", 256, 4, c.second_first, 9}});
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->auxiliary[0].address, 0x50000u);
    EXPECT_EQ(tile->auxiliary[1].address, c.shared ? 0x50000u : 0x50100u) << c.second_first;
  }
}

// Storage live at step 0 or up to 0xFFFFFFFF lands at 0x586E0, which moves the first free range to
// 0x586E0 + 64 = 0x58720. Storage inside 1..0xFFFFFFFE takes the low window and leaves kHigh
// whole.
TEST(PlacementArena, WholeProgramStorageStaysOutOfTheLowWindow) {
  struct Case {
    uint32_t first;
    uint32_t last;
    uint32_t address;
  };
  const std::vector<Case> cases = {
      {0, 7, 0x586E0}, {4, 0xFFFFFFFF, 0x586E0}, {0, 0xFFFFFFFF, 0x586E0}, {4, 7, 0x50000}, {1, 0xFFFFFFFE, 0x50000},
  };
  for (const Case& c : cases) {
    auto tile = place_aux({{"x", 64, 4, c.first, c.last}});
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->auxiliary[0].address, c.address) << c.first << " " << c.last;
    EXPECT_EQ(tile->free_ranges.front().first, c.address == 0x586E0 ? 0x58720u : 0x586E0u);
  }
}

// With zero padding assumed, even storage living over steps 4..7 skips the low window, so it lands
// at 0x586E0 and free starts 64 bytes later.
TEST(PlacementArena, AssumedZeroPaddingClosesTheLowWindow) {
  Program p;
  p.graph().zero_padding_assumed = true;
  auto low = p.low();
  auto analysis = analyze_allocations(low);
  ASSERT_TRUE(analysis);
  auto tile = place_tile(0, low, kWindows, std::vector<AuxiliaryRequest>{{"t", 64, 4, 4, 7}}, *analysis);
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->auxiliary[0].address, 0x586E0u);
  EXPECT_EQ(tile->free_ranges, (std::vector<Range>{{0x58720, 0xE7BB0}}));
}

// Members at offsets 0, 100 and 200 with a 32768-byte stride each get their own high bank, at
// 0x80000, 0x88000 and 0x90000. Unused space then loses the three whole banks 0x80000..0x98000.
TEST(PlacementArena, InterleavedBankedRequestTakesWholeHighBanks) {
  Bench b;
  AllocationRequest r = request({3, 4, 5}, 300, 4, 1, 2, MemoryClass::Vyr21Interleaved);
  r.members = {{3, 0}, {4, 100}, {5, 200}};
  r.banked_stride = 32768;
  ASSERT_TRUE(b.place({r}));
  EXPECT_EQ(b.at(3), 0x80000u);
  EXPECT_EQ(b.at(4), 0x88000u);
  EXPECT_EQ(b.at(5), 0x90000u);
  EXPECT_EQ(b.arena.unused_ranges(), (std::vector<Range>{{0x586E0, 0x80000}, {0x98000, 0xE7BB0}}));
}

// The interleaved request lands at high_region even though lower free space exists; the same
// request in the standard class takes 0x50000.
TEST(PlacementArena, InterleavedRequestNeverGoesLow) {
  Bench b;
  ASSERT_TRUE(b.place({request({1}, 64, 4, 1, 2, MemoryClass::Vyr21Interleaved)}));
  EXPECT_EQ(b.at(1), 0x80000u);
  Bench standard;
  ASSERT_TRUE(standard.place({request({1}, 64, 4, 1, 2)}));
  EXPECT_EQ(standard.at(1), 0x50000u);
}

// In the standard class below high_region the stride is not applied: members keep offsets 0, 100
// and 200, and used records a single 300-byte range.
TEST(PlacementArena, StandardBankedRequestBelowTheHighRegionKeepsItsOffsets) {
  Bench b;
  AllocationRequest r = request({3, 4, 5}, 300, 4, 1, 2);
  r.members = {{3, 0}, {4, 100}, {5, 200}};
  r.banked_stride = 32768;
  ASSERT_TRUE(b.place({r}));
  EXPECT_EQ(b.at(3), 0x50000u);
  EXPECT_EQ(b.at(4), 0x50000u + 100);
  EXPECT_EQ(b.at(5), 0x50000u + 200);
  EXPECT_EQ(b.arena.used, (std::vector<Range>{{0x50000, 0x50000 + 300}}));
}

// Only kHigh is given. Request 2 lives over steps 5..6, after request 1's steps 1..2, so without a
// conflict it reuses 0x586E0. With a conflict it moves to 0x5C000, the next 16384-byte bank
// boundary above group 1's bank.
TEST(PlacementArena, ConflictingGroupsNeverShareABank) {
  for (const bool conflict : {true, false}) {
    Bench b({kHigh});
    AllocationRequest second = request({2}, 100, 4, 5, 6);
    if (conflict) second.conflicts = {1};
    ASSERT_TRUE(b.place({request({1}, 100, 4, 1, 2), second}));
    EXPECT_EQ(b.at(1), 0x586E0u);
    EXPECT_EQ(b.at(2), conflict ? 0x5C000u : 0x586E0u);
  }
}

// Both live over steps 1..9. The 8-aligned, 64-byte request goes first at 0x50000, and the
// 4-aligned one follows at 0x50000 + 64 = 0x50040.
TEST(PlacementArena, LargerAlignmentGoesFirstAmongEqualStarts) {
  auto tile = place_aux({{"small", 32, 4, 1, 9}, {"large", 64, 8, 1, 9}});
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->auxiliary[1].address, 0x50000u);
  EXPECT_EQ(tile->auxiliary[0].address, 0x50040u);
}

TEST(PlacementArena, FirstOrderKeys) {
  // Earlier first step wins over class and size; interleaved before standard.
  auto tile = place_aux({{"later", 4096, 4096, 2, 9}, {"early", 32, 4, 1, 9}});
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->auxiliary[1].address, 0x50000u);
  // Equal first step, alignment and size: shorter life first.
  auto by_last = place_aux({{"long", 64, 4, 1, 9}, {"short", 64, 4, 1, 8}});
  ASSERT_TRUE(by_last);
  EXPECT_EQ(by_last->auxiliary[1].address, 0x50000u);
  // Equal keys keep the listed order.
  auto same = place_aux({{"one", 64, 4, 1, 9}, {"two", 64, 4, 1, 9}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->auxiliary[0].address, 0x50000u);
}

TEST(PlacementArena, FragmentedTileRecoversWithSizeOrder) {
  // First by first step: s1, m, s2 fill the window and l finds two holes.
  // By size: l first, then the longer-lived areas.
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const Range window{0x60000, 0x60000 + 400};
  auto tile = place_aux({{"s1", 100, 4, 1, 1}, {"m", 100, 4, 1, 5}, {"s2", 100, 4, 1, 10}, {"l", 200, 4, 2, 10}},
                        {window});
  ASSERT_TRUE(tile) << tile.error().message();
  // After the retry, l holds bytes 0..200. s2 sits at 200 and m at 300. s1 reuses l's offset 0
  // because s1 ends at step 1, before l begins at step 2.
  EXPECT_EQ(tile->auxiliary[3].address, 0x60000u);
  EXPECT_EQ(tile->auxiliary[2].address, 0x60000u + 200);
  EXPECT_EQ(tile->auxiliary[1].address, 0x60000u + 300);
  EXPECT_EQ(tile->auxiliary[0].address, 0x60000u);
  // One miss from the first sweep, then the size-ordered sweep succeeds, so the bounded search
  // never runs.
  EXPECT_EQ(capture.find("tile allocation does not fit").size(), 1u);
  const auto recovered = capture.find("recovered fragmented tile with size-ordered placement");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].field_text("tile"), "0");
  EXPECT_EQ(recovered[0].target, "vyr_codegen::place");
  EXPECT_TRUE(capture.find("bounded tile placement search").empty());
}

TEST(PlacementArena, SizeOrderedRetryPlacesLargestAlignmentFirst) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const Range window{0x60000, 0x60400};
  auto tile = place_aux({{"s1", 400, 4, 1, 1}, {"s2", 400, 4, 1, 10}, {"l", 500, 4, 2, 10}, {"x", 16, 256, 1, 10}},
                        {window});
  ASSERT_TRUE(tile) << tile.error().message();
  EXPECT_EQ(capture.find("recovered fragmented tile with size-ordered placement").size(), 1u);
  // x, with alignment 256, goes first at 0x60000. l takes 500 bytes from 0x60010, s2 follows at
  // 0x60010 + 500. s1 reuses l's bytes because their steps do not overlap. The total is 16 + 500 +
  // 400 = 916 of 1024 bytes.
  EXPECT_EQ(tile->auxiliary[3].address, 0x60000u);
  EXPECT_EQ(tile->auxiliary[2].address, 0x60010u);
  EXPECT_EQ(tile->auxiliary[1].address, 0x60000u + 516);
  EXPECT_EQ(tile->auxiliary[0].address, 0x60010u);
}

// a (steps 1..5) and b (steps 2..6) are both live over steps 2..5 and need 400 bytes in a 300-byte
// window. Both sweeps miss on b, the search reports 100 excess live bytes, and the error names b's
// 200 bytes.
TEST(PlacementArena, UnplaceableTileReportsTheRetrysShortfall) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const Range window{0x60000, 0x60000 + 300};
  auto tile = place_aux({{"a", 200, 4, 1, 5}, {"b", 200, 4, 2, 6}}, {window});
  ASSERT_FALSE(tile);
  EXPECT_EQ(tile.error().message(), "tile 0 has insufficient Vyr21Standard SRAM for 200 bytes");
  const auto missed = capture.find("tile allocation does not fit");
  ASSERT_EQ(missed.size(), 2u);
  EXPECT_EQ(missed[1].field_text("tile"), "0");
  EXPECT_EQ(missed[1].field_text("class"), "Vyr21Standard");
  EXPECT_EQ(missed[1].field_text("bytes"), "200");
  EXPECT_EQ(missed[1].field_text("alignment"), "4");
  EXPECT_EQ(missed[1].field_text("first"), "2");
  EXPECT_EQ(missed[1].field_text("last"), "6");
  EXPECT_EQ(missed[1].field_text("tensor_type"), "None");
  EXPECT_TRUE(missed[1].field_text("free").has_value());
  EXPECT_TRUE(missed[1].field_text("active").has_value());
  const auto searched = capture.find("bounded tile placement search");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].field_text("tile"), "0");
  EXPECT_EQ(searched[0].field_text("nodes"), "0");
  EXPECT_EQ(searched[0].field_text("excess_live_bytes"), "100");
  EXPECT_EQ(searched[0].field_text("recovered"), "false");
}

TEST(PlacementArena, SearchRecoversWhatBothSweepsMiss) {
  // Two banks; p and q must not share one, r (24 KiB) must straddle both. Both
  // sweeps put r at the bottom first and leave q no bank of its own.
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  Program prog;
  const uint32_t p = prog.shard(0x1000), q = prog.shard(0x1000), r = prog.shard(0x6000);
  prog.kernel(0, {r}, {p, q}, testing::gelu_kind(),
              {{kernel::binding::MemoryOperand::output(0), kernel::binding::MemoryOperand::output(1)}});
  prog.output(p);
  prog.output(q);
  auto low = prog.low();
  auto analysis = analyze_allocations(low);
  ASSERT_TRUE(analysis);
  auto tile = place_tile(0, low, std::vector<Range>{{0x60000, 0x68000}}, {}, *analysis);
  ASSERT_TRUE(tile) << tile.error().message();
  EXPECT_EQ(capture.find("tile allocation does not fit").size(), 2u);
  const auto searched = capture.find("bounded tile placement search");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].field_text("recovered"), "true");
  EXPECT_EQ(searched[0].field_text("excess_live_bytes"), "0");
  // The window is two 16384-byte banks. p takes the bottom of bank 0x60000, q the top of bank
  // 0x64000, and r's 0x6000 bytes fill 0x61000..0x67000 across both. That is 0x8000 bytes exactly,
  // so nothing stays free.
  EXPECT_EQ(tile->addresses, (low::storage::ShardAddresses{
                                 {BlockValueId(p), 0x60000}, {BlockValueId(q), 0x67000}, {BlockValueId(r), 0x61000}}));
  EXPECT_TRUE(tile->free_ranges.empty());
}

TEST(PlacementArena, IteratedStrides) {
  const testing::IteratedInput in = testing::iterated_input();
  auto low = in.program.low();
  auto analysis = analyze_allocations(low);
  ASSERT_TRUE(analysis);
  auto tile = place_tile(0, low, kWindows, {}, *analysis);
  ASSERT_TRUE(tile) << tile.error().message();
  // The recorded stride, 104, equals the distance between the first and second iterations'
  // addresses.
  EXPECT_EQ(tile->strides, (ShardStrides{{BlockValueId(in.argument), 104}}));
  EXPECT_EQ(tile->addresses.at(BlockValueId(in.second)) - tile->addresses.at(BlockValueId(in.first)), 104u);
}

// The first iteration's shard lies `first_shift` bytes into its group, the
// third's `third_shift` bytes: the iterations are then unevenly spaced.
PlacementResult<TilePlacement> shifted_iterations(int32_t first_shift, int32_t third_shift) {
  Program p;
  const uint32_t y = p.shard(104);
  const uint32_t s0 = p.shifted(y, first_shift, 100);
  const uint32_t s1 = p.shard(104);
  const uint32_t z = p.shard(104);
  const uint32_t s2 = p.shifted(z, third_shift, 100);
  const uint32_t arg = p.shard(100);
  BlockRepeatBinding binding;
  binding.iterated = {RepeatIterated{{BlockValueId(s0), BlockValueId(s1), BlockValueId(s2)}, BlockValueId(arg)}};
  p.repeat(0, binding, [] {});
  auto low = p.low();
  auto analysis = analyze_allocations(low);
  EXPECT_TRUE(analysis);
  return place_tile(0, low, kWindows, {}, *analysis);
}

TEST(PlacementArena, UnevenIterationsAreRejected) {
  // With no shifts the iterations are 104-byte shards spaced evenly, so the stride is the shard
  // size.
  auto even = shifted_iterations(0, 0);
  ASSERT_TRUE(even);
  EXPECT_EQ(even->strides.begin()->second, 104u);
  auto odd = shifted_iterations(2, 0);  // the second shard lies 102 bytes above the first
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "repeat inputs do not form a valid word-aligned sequence");
  auto uneven = shifted_iterations(0, 4);  // 104 apart, then 108
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().kind(), PlacementError::Kind::IteratedStride);
}

// One iteration has no neighbour to measure against, so the stride is the 100 bytes of its group's
// range.
TEST(PlacementArena, SingleIterationStrideIsItsGroupRange) {
  Program p;
  const uint32_t s0 = p.shard(100), arg = p.shard(60);
  BlockRepeatBinding binding;
  binding.iterated = {RepeatIterated{{BlockValueId(s0)}, BlockValueId(arg)}};
  p.repeat(0, binding, [] {});
  auto low = p.low();
  auto analysis = analyze_allocations(low);
  ASSERT_TRUE(analysis);
  auto tile = place_tile(0, low, kWindows, {}, *analysis);
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->strides.at(BlockValueId(arg)), 100u);
}

// samples lives over every step, so it goes to 0x586E0; scratch lives over steps 3..4 and takes
// the low window. The results still follow request order, and free starts 40 bytes above 0x586E0.
TEST(PlacementArena, AuxiliaryAllocationsFollowRequestOrder) {
  auto tile = place_aux({{"samples", 40, 4, 0, 0xFFFFFFFF}, {"scratch", 24, 8, 3, 4}});
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->auxiliary, (std::vector<AuxiliaryAllocation>{{"samples", 0x586E0, 40, 0, 0xFFFFFFFF},
                                                               {"scratch", 0x50000, 24, 3, 4}}));
  EXPECT_EQ(tile->free_ranges, (std::vector<Range>{{0x586E0 + 40, 0xE7BB0}}));
}

// The analysis is widened to 0x10000 tiles, so index 0x10000 is in range for it but does not fit
// the 16-bit tile number and fails as overflow, while 0xFFFF passes.
TEST(PlacementArena, TileIndexMustFitSixteenBits) {
  Program p;
  auto low = p.low();
  auto analysis = analyze_allocations(low);
  ASSERT_TRUE(analysis);
  analysis->tiles.resize(0x10000);
  auto beyond = place_tile(0x10000, low, kWindows, {}, *analysis);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "placement arithmetic overflowed");
  EXPECT_TRUE(place_tile(0xFFFF, low, kWindows, {}, *analysis));
}

// Interleaved storage only gets space from 0x80000 up to 0xE7BB0, which is 424880 bytes, well
// short of 600000.
TEST(PlacementArena, OutOfMemoryNamesTileClassAndBytes) {
  Program p(4);
  p.shard(600000, 3, low::testing::owned(), MemoryClass::Vyr21Interleaved);
  auto low = p.low();
  auto analysis = analyze_allocations(low);
  ASSERT_TRUE(analysis);
  auto tile = place_tile(3, low, kWindows, {}, *analysis);
  ASSERT_FALSE(tile);
  EXPECT_EQ(tile.error().message(), "tile 3 has insufficient Vyr21Interleaved SRAM for 600000 bytes");
  EXPECT_EQ(vyr_support::debug(tile.error()), "OutOfMemory { tile: 3, class: Vyr21Interleaved, bytes: 600000 }");
}

// 0x7C064..0x8000A crosses high_region: the low part widens to the 16384-byte bank
// 0x7C000..0x80000, the high part to the 32768-byte bank 0x80000..0x88000. 0x60001 rounds up to
// 0x64000, and an empty range gives no spans.
TEST(PlacementArena, ElementSpansWidenToBanksOfTheirRegion) {
  EXPECT_EQ(element_spans(0x7C000 + 100, 0x80000 + 10), (std::vector<Range>{{0x7C000, 0x80000}, {0x80000, 0x88000}}));
  EXPECT_EQ(element_spans(0x5C000, 0x60000), (std::vector<Range>{{0x5C000, 0x60000}}));
  EXPECT_EQ(element_spans(0x5C000, 0x60001), (std::vector<Range>{{0x5C000, 0x64000}}));
  EXPECT_EQ(element_spans(0x88001, 0x90000), (std::vector<Range>{{0x88000, 0x90000}}));
  EXPECT_EQ(element_spans(0x90000, 0x90000), (std::vector<Range>{}));
}

// The second free range straddles high_region and splits into a low domain and a high domain. In
// each domain the second value is the range end minus 0x400, the last start where the request
// still fits.
TEST(PlacementArena, DomainsPerFreeRangeAndRegion) {
  const std::vector<Range> free{low_window, {0x7F000, 0x81000}};
  AllocationRequest r = request({1}, 0x400, 0x100, 1, 2);
  EXPECT_EQ(domains(r, free), (std::vector<search::Domain>{{0x50000, 0x57C00, 0x100, 0x400},
                                                            {0x7F000, 0x7FC00, 0x100, 0x400},
                                                            {0x80000, 0x80C00, 0x100, 0x400}}));
  // At step 0 the request may not use the low window, so that domain drops out.
  r.lifetime.first = 0;
  EXPECT_EQ(domains(r, free).size(), 2u);
  r.memory_class = MemoryClass::Vyr21Interleaved;
  EXPECT_EQ(domains(r, free), (std::vector<search::Domain>{{0x80000, 0x80C00, 0x100, 0x400}}));
  // Alignment 12 gives no domains. A request exactly the size of the free range gets one fixed
  // start; one byte more gets none.
  AllocationRequest odd = request({1}, 64, 12, 1, 2);
  EXPECT_TRUE(domains(odd, free).empty());
  AllocationRequest exact = request({1}, 0x1000, 4, 1, 2);
  EXPECT_EQ(domains(exact, std::vector<Range>{{0x80000, 0x81000}}),
            (std::vector<search::Domain>{{0x80000, 0x80000, 4, 0x1000}}));
  exact.bytes = 0x1001;
  EXPECT_TRUE(domains(exact, std::vector<Range>{{0x80000, 0x81000}}).empty());
}

// One 0x100-byte request fills the whole window, so no free range remains.
TEST(PlacementArena, AllWindowsUsedLeavesNothingFree) {
  auto tile = place_aux({{"all", 0x100, 4, 1, 2}}, {{0x60000, 0x60100}});
  ASSERT_TRUE(tile);
  EXPECT_TRUE(tile->free_ranges.empty());
}

}  // namespace
}  // namespace vyr_codegen::place

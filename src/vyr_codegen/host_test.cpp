/*
 * Tests the host exchange planner from the pieces up: collect's chunking and host offsets, batch's
 * grouping and slot offsets, xreq_targets' request groups, DataArena's best fit and align_up's
 * overflow. It then checks whole plans by their per-tile segments, descriptor words and exchange
 * calls. Whole plans give each tile the free range 0x60000 to 0x70000 and use the code base
 * 0x5C004, so the idle program sits at 0x5C008.
 */
#include "vyr_codegen/host.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/supervisor/testing.hpp"

namespace {

using namespace vyr_codegen::host;
using vyr_codegen::memory::Range;
using vyr_package::Binding;
using vyr_package::HostSlice;
using vyr_package::RegionSlice;
using vyr_package::Segment;
using Ranges = std::vector<Range>;

// Only the slices vary between tests; the other fields are fixed.
Binding binding(std::vector<RegionSlice> slices) { return {"b", "u32", {1}, std::move(slices)}; }

std::vector<Ranges> data_ranges(size_t tiles) { return std::vector<Ranges>(tiles, Ranges{{0x60000, 0x70000}}); }

constexpr uint32_t unaligned_base = 0x5C004;  // aligned: 0x5C008, the idle program's address

std::vector<uint32_t> words(const Segment& s) { return vyr_codegen::supervisor::testing::words_of(s.data); }

// Gives "succeeded" or the error text, so success and failure cases compare as strings.
std::string message(const auto& result) { return result ? "succeeded" : result.error().message(); }

TEST(HostPlan, NeedsDataRangesForEveryTile) {
  EXPECT_EQ(message(plan({}, {}, {}, 8, unaligned_base, data_ranges(7))),
            "invalid package build: host plan has no data ranges for every tile");
}

// With no bindings at all, program_end keeps the unaligned base and the staging address stays 0.
TEST(HostPlan, NoBindingsAtAll) {
  const auto p = plan({}, {}, {}, 8, unaligned_base, data_ranges(8));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->programs, std::vector<vyr_codegen::supervisor::HostProgram>(8));
  EXPECT_EQ(p->data, std::vector<std::vector<Segment>>(8));
  EXPECT_EQ(p->exchange, vyr_package::HostExchange{});
  EXPECT_EQ(p->data_bytes, 0u);
  EXPECT_EQ(p->program_end, unaligned_base);
  EXPECT_EQ(p->staging_address, 0u);
}

// A zero-length piece yields no chunks, yet the full path runs: each tile gets only the idle
// program (12 bytes from 0x5C008, so program_end 0x5C014), and "run" has zero phases.
TEST(HostPlan, BindingsWithoutBytes) {
  const std::vector<Binding> inputs = {binding({{3, 0x60000, 0, 0}})};
  const auto p = plan({}, inputs, {}, 4, unaligned_base, data_ranges(4));
  ASSERT_TRUE(p) << p.error().message();
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(p->programs[t], vyr_codegen::supervisor::HostProgram{});
    ASSERT_EQ(p->data[t].size(), 1u);
    EXPECT_EQ(p->data[t][0].address, 0x5C008u);
    EXPECT_EQ(p->data[t][0].flags, 5u);
    EXPECT_EQ(words(p->data[t][0]), (std::vector<uint32_t>{0x40C00001, 0x41800001, 0x43A00000}));
  }
  ASSERT_EQ(p->exchange.calls.size(), 1u);
  EXPECT_EQ(p->exchange.calls[0], (vyr_package::HostCall{"run", 0, 0, 1, {}, {}, {}, {}}));
  EXPECT_EQ(p->exchange.pages, (std::vector<vyr_package::HostPage>{{0, 4096}, {1, 4096}}));
  EXPECT_EQ(p->exchange.attach_pages, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(p->exchange.startup_mark, 23u);
  EXPECT_EQ(p->program_end, 0x5C014u);
  EXPECT_EQ(p->staging_address, 0x50180u);
}

// 10000 bytes split as 4096 + 4096 + 1808, with tile addresses and host offsets advancing
// together.
TEST(HostCollect, PiecesBecomeChunksOfAtMost4096Bytes) {
  const std::vector<Binding> list = {binding({{3, 0x60000, 0, 10000}}), binding({{2, 0x61000, 4, 8}})};
  const auto chunks = collect(list, false);
  ASSERT_TRUE(chunks) << chunks.error().message();
  // The second binding starts after the first one's 10000 bytes.
  EXPECT_EQ(*chunks, (std::vector<PendingTransfer>{{std::nullopt, 0x60000, 4096, 3, false, 0},
                                                   {std::nullopt, 0x61000, 4096, 3, false, 4096},
                                                   {std::nullopt, 0x62000, 1808, 3, false, 8192},
                                                   {std::nullopt, 0x61000, 8, 2, false, 10004}}));
}

TEST(HostCollect, Limits) {
  const auto of = [](RegionSlice s) { return message(collect(std::vector<Binding>{binding({s})}, true)); };
  // 0xFFFFE000 + 4096 = 0xFFFFF000 fits, while 0xFFFFF000 + 4096 reaches 2^32 and fails.
  EXPECT_EQ(of({0, 0xFFFFE000, 0, 4096}), "succeeded");
  EXPECT_EQ(of({0, 0xFFFFF000, 0, 4096}), "invalid package build: host tile address overflow");
  EXPECT_EQ(of({0, 0x60000, 0, uint64_t{1} << 32}),
            "out of range integral type conversion attempted");
  // The tile id is checked only for pieces with bytes, so the same tile with length 0 succeeds.
  EXPECT_EQ(of({0x10000, 0x60000, 0, 4}), "out of range integral type conversion attempted");
  EXPECT_EQ(of({0x10000, 0x60000, 0, 0}), "succeeded");
  // The second piece's file offset plus the first binding's byte length passes 2^64.
  EXPECT_EQ(
      message(collect(std::vector<Binding>{binding({{0, 0x60000, 8, 8}}), binding({{0, 0x60000, UINT64_MAX - 8, 1}})},
                      false)),
      "invalid package build: host file offset overflow");
}

// Tile 4 has slot 0 and tile 9 has slot 1, so their arena offsets are 4096 and 8192 and their
// page-1 slice offsets are 0 and 4096. Tile 4 comes first in batch 0 because tiles go in ascending
// order.
TEST(HostBatch, KthChunkOfEveryTile) {
  std::vector<PendingTransfer> pending = {{std::nullopt, 0x60000, 4096, 9, false, 0},
                                          {std::nullopt, 0x61000, 4096, 9, false, 4096},
                                          {std::nullopt, 0x62000, 16, 9, false, 8192},
                                          {std::nullopt, 0x60000, 32, 4, false, 8208}};
  const auto b = batch(pending, SlotTable{{4, 0}, {9, 1}});
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->batches.size(), 3u);
  EXPECT_EQ(b->batches[0],
            (Batch{{std::nullopt, 0x60000, 4096, 32, 4, false}, {std::nullopt, 0x60000, 8192, 4096, 9, false}}));
  EXPECT_EQ(b->batches[1], (Batch{{std::nullopt, 0x61000, 8192, 4096, 9, false}}));
  EXPECT_EQ(b->batches[2], (Batch{{std::nullopt, 0x62000, 8192, 16, 9, false}}));
  EXPECT_EQ(b->ends, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(b->slices,
            (std::vector<HostSlice>{{1, 0, 8208, 32}, {1, 4096, 0, 4096}, {1, 4096, 4096, 4096}, {1, 4096, 8192, 16}}));
}

// Slot 0xFFFFE gives (0xFFFFE + 1) * 4096 = 0xFFFFF000; 0xFFFFF reaches 2^32, and 0x100000 already
// fails on the page offset.
TEST(HostBatch, SlotLimits) {
  const std::vector<PendingTransfer> pending = {{std::nullopt, 0x60000, 4, 1, false, 0}};
  const auto highest = batch(pending, SlotTable{{1, 0xFFFFE}});
  ASSERT_TRUE(highest);
  EXPECT_EQ(highest->batches[0][0].arena_offset, 0xFFFFF000u);
  EXPECT_EQ(message(batch(pending, SlotTable{{1, 0xFFFFF}})), "invalid package build: host exchange offset overflow");
  EXPECT_EQ(message(batch(pending, SlotTable{{1, 0x100000}})), "invalid package build: host page offset overflow");
}

TEST(HostTargets, RequestGroups) {
  const Batch b = {{std::nullopt, 0, 4096, 4, 5, false},
                   {std::nullopt, 0, 8192, 4, 7, false},
                   {std::nullopt, 0, 12288, 4, 0x47, false}};
  EXPECT_EQ(*xreq_targets(b, 5), (std::vector<uint16_t>{5, 7, 0x47}));
  EXPECT_TRUE(xreq_targets(b, 7)->empty());
  // Tile 4096 is above the 4095 limit.
  const Batch far = {{std::nullopt, 0, 4096, 4, 4096, false}};
  EXPECT_EQ(message(xreq_targets(far, 0)),
            "exchange encoding failed: host exchange address or length is not encodable");
}

// From {34, 48}, 12 bytes at 36 leave 0 bytes after the block, better than 4 left in {0, 16}; the
// alignment gap {34, 36} remains.
TEST(HostArena, BestFitThenLowestStart) {
  DataArena arena({{0, 16}, {34, 48}});
  EXPECT_EQ(*arena.allocate(12), 36u);
  EXPECT_EQ(arena.ranges(), (Ranges{{0, 16}, {34, 36}}));

  // All three ranges leave 4 bytes, so start 0 wins; {200, 216} moves into its place and {12, 16}
  // is appended.
  DataArena tie({{100, 116}, {0, 16}, {200, 216}});
  EXPECT_EQ(*tie.allocate(12), 0u);
  EXPECT_EQ(tie.ranges(), (Ranges{{100, 116}, {200, 216}, {12, 16}}));

  DataArena full({{0, 16}});
  EXPECT_EQ(message(full.allocate(17)), "invalid package build: insufficient tile SRAM for 17 host-data bytes");
  EXPECT_EQ(*full.allocate(16), 0u);
  EXPECT_TRUE(full.ranges().empty());

  // The range holds only 15 bytes.
  DataArena top({{0xFFFFFFF0, 0xFFFFFFFF}});
  EXPECT_EQ(message(top.allocate(16)), "invalid package build: insufficient tile SRAM for 16 host-data bytes");
}

TEST(HostAlign, Overflow) {
  EXPECT_EQ(*align_up(0x5C004, 8), 0x5C008u);
  EXPECT_EQ(*align_up(0xFFFFFFF8, 8), 0xFFFFFFF8u);
  EXPECT_EQ(message(align_up(0xFFFFFFF9, 8)), "invalid package build: host plan address overflow");
}

// The segments of one tile's active phase: program, data (unless shared),
// descriptor.
struct PhaseSegments {
  const Segment* program;
  const Segment* descriptor;
};

// Board of 80 tiles so that tile 0x47 exists.
TEST(HostPlan, OwnChunksRequestsAndDescriptors) {
  // Tile 5 and tile 7 (7 AND 0x3D = 5) each receive 64 bytes; tile 0x47 sends
  // 64 bytes out; tile 5 issues the requests of its group.
  const std::vector<Binding> inputs = {binding({{5, 0x60000, 0, 64}, {7, 0x60040, 64, 64}})};
  const std::vector<Binding> outputs = {binding({{0x47, 0x61000, 0, 64}})};
  const auto p = plan({}, inputs, outputs, 80, unaligned_base, data_ranges(80));
  ASSERT_TRUE(p) << p.error().message();

  // Tile 7: its own chunk, no requests; the third prologue word says so.
  const auto& seven = p->data[7];
  ASSERT_EQ(seven.size(), 4u);  // idle program, program, data, descriptor
  // The first program goes after the 12-byte idle program: 0x5C014 rounded up to 8 is 0x5C018.
  EXPECT_EQ(seven[1].address, 0x5C018u);
  EXPECT_EQ(seven[1].flags, 5u);
  EXPECT_EQ(words(seven[1])[2], 0x41800007u);
  EXPECT_EQ(seven[2].flags, 1u);
  const uint32_t n7 = seven[2].memory_size / 4;
  // Staged to tile 7's own address 0x60040, bit 23 set because tile 7 issues no requests, and 64 /
  // 4 = 16 staged words.
  EXPECT_EQ(words(seven[3]), (std::vector<uint32_t>{0x60040, n7 << 24 | 1u << 23 | 16, seven[2].address}));
  EXPECT_EQ(p->programs[7].inputs,
            (std::vector<vyr_codegen::supervisor::HostPhase>{{seven[3].address, 0x5C018, true}}));
  // Tile 7 has no output chunk, so its output phase runs the idle program.
  EXPECT_EQ(p->programs[7].outputs, (std::vector<vyr_codegen::supervisor::HostPhase>{{std::nullopt, 0x5C008, false}}));

  // Tile 5: its own chunk and the requests for 5 and 7 in one combined program.
  const auto& five = p->data[5];
  ASSERT_EQ(five.size(), 7u);  // idle, then (program, data, descriptor) per batch
  const auto five_input = words(five[1]);
  EXPECT_EQ(five_input[2], 0x4180000Fu);
  EXPECT_EQ(five_input[5], 0x782A0003u) << "the request send after the transfer's two set-up words";
  const uint32_t n5 = five[2].memory_size / 4;
  // No bit 23, since tile 5 issues requests in this batch.
  EXPECT_EQ(words(five[3]), (std::vector<uint32_t>{0x60000, n5 << 24 | 16, five[2].address}));
  // In the output batch tile 5 only requests 0x47's chunk: nothing staged.
  EXPECT_EQ(words(five[4])[2], 0x4180000Fu);
  const uint32_t request_words = five[5].memory_size / 4;
  // Output chunks are not staged, so word one and the staged word count are 0.
  EXPECT_EQ(words(five[6]), (std::vector<uint32_t>{0, request_words << 24, five[5].address}));
  // data_bytes is the largest per-tile count, and tile 5 has two active phases.
  EXPECT_EQ(p->data_bytes, 4 * n5 + 12 + 4 * request_words + 12);

  // Tile 0x47 sends its own output chunk, unstaged.
  const auto& sender = p->data[0x47];
  ASSERT_EQ(sender.size(), 4u);
  const uint32_t n = sender[2].memory_size / 4;
  EXPECT_EQ(words(sender[3]), (std::vector<uint32_t>{0, n << 24 | 1u << 23, sender[2].address}));

  // Tiles without a part: idle in every batch.
  EXPECT_EQ(p->data[1].size(), 1u);
  EXPECT_EQ(p->programs[1].inputs, (std::vector<vyr_codegen::supervisor::HostPhase>{{std::nullopt, 0x5C008, false}}));

  // One input and one output batch: "run" steps through three phases.
  ASSERT_EQ(p->exchange.calls.size(), 1u);
  // 2 * (1 + 1) - 1 = 3.
  EXPECT_EQ(p->exchange.calls[0].phases, 3u);
  // Slots: 5 -> 0, 7 -> 1, 0x47 -> 2.
  EXPECT_EQ(p->exchange.calls[0].input_slices, (std::vector<HostSlice>{{1, 0, 0, 64}, {1, 4096, 64, 64}}));
  EXPECT_EQ(p->exchange.calls[0].output_slices, (std::vector<HostSlice>{{1, 8192, 0, 64}}));
  // Three slots give page 1 three chunks.
  EXPECT_EQ(p->exchange.pages, (std::vector<vyr_package::HostPage>{{0, 4096}, {1, 3 * 4096}}));
  EXPECT_EQ(p->program_end, std::max({seven[1].address + seven[1].memory_size, five[4].address + five[4].memory_size,
                                      sender[1].address + sender[1].memory_size}));
}

TEST(HostPlan, EqualDataWordsAreStoredOnce) {
  // Two staged chunks of one tile arrive at the staging buffer through the
  // same slot: their programs read the same words.
  const std::vector<Binding> inputs = {binding({{7, 0x60000, 0, 8192}})};
  // 8192 bytes make two 4096-byte chunks of 1024 words, staged to 0x60000 and 0x61000.
  const auto p = plan({}, inputs, {}, 8, unaligned_base, data_ranges(8));
  ASSERT_TRUE(p) << p.error().message();
  const auto& seven = p->data[7];
  ASSERT_EQ(seven.size(), 6u);  // idle, program, data, descriptor, program, descriptor
  const uint32_t n = seven[2].memory_size / 4;
  EXPECT_EQ(words(seven[3]), (std::vector<uint32_t>{0x60000, n << 24 | 1u << 23 | 1024, seven[2].address}));
  EXPECT_EQ(words(seven[5]), (std::vector<uint32_t>{0x61000, n << 24 | 1u << 23 | 1024, seven[2].address}));
  EXPECT_NE(seven[3].address, seven[5].address);
  // The shared data words are still counted once per phase.
  EXPECT_EQ(p->data_bytes, 2 * (4 * n + 12));
}

TEST(HostPlan, WeightsHaveTheirOwnCallAndSlots) {
  const std::vector<Binding> weights = {binding({{2, 0x60000, 0, 64}})};
  const auto only = plan(weights, {}, {}, 8, unaligned_base, data_ranges(8));
  ASSERT_TRUE(only) << only.error().message();
  ASSERT_EQ(only->exchange.calls.size(), 2u);
  // Two phases for one weight batch, and ends {1} for its one slice.
  EXPECT_EQ(only->exchange.calls[0], (vyr_package::HostCall{"initialize", 0, 2, 1, {{1, 0, 0, 64}}, {}, {1}, {}}));
  EXPECT_EQ(only->exchange.calls[1], (vyr_package::HostCall{"run", 0, 0, 1, {}, {}, {}, {}}));
  EXPECT_EQ(only->programs[2].weights.size(), 1u);
  EXPECT_TRUE(only->programs[2].weights[0].active);

  // A tile that only receives weights still takes a slot.
  const std::vector<Binding> inputs = {binding({{7, 0x60000, 0, 64}})};
  const auto both = plan(weights, inputs, {}, 8, unaligned_base, data_ranges(8));
  ASSERT_TRUE(both) << both.error().message();
  // Tile 2 takes slot 0 from its weights, so tile 7's input uses slot 1 at offset 4096 and page 1
  // holds two chunks.
  EXPECT_EQ(both->exchange.calls[1].input_slices, (std::vector<HostSlice>{{1, 4096, 0, 64}}));
  EXPECT_EQ(both->exchange.calls[1].phases, 1u);
  EXPECT_EQ(both->exchange.pages[1].size, 8192u);
}

TEST(HostPlan, EncoderAndArenaFailures) {
  const std::vector<Binding> unaligned = {binding({{7, 0x60000, 0, 6}})};
  // The encoder rejects a 6-byte chunk before any tile is planned.
  EXPECT_EQ(message(plan({}, unaligned, {}, 8, unaligned_base, data_ranges(8))),
            "exchange encoding failed: host exchange address or length is not encodable");
  const std::vector<Binding> inputs = {binding({{7, 0x60000, 0, 64}})};
  std::vector<Ranges> tight = data_ranges(8);
  tight[7] = {{0x60000, 0x60008}};
  // The two data words fit; the descriptor does not.
  EXPECT_EQ(message(plan({}, inputs, {}, 8, unaligned_base, tight)),
            "invalid package build: insufficient tile SRAM for 12 host-data bytes");
  // Now even the 8 data bytes do not fit.
  tight[7] = {{0x60000, 0x60004}};
  EXPECT_EQ(message(plan({}, inputs, {}, 8, unaligned_base, tight)),
            "invalid package build: insufficient tile SRAM for 8 host-data bytes");
}

}  // namespace

/*
 * Tests the placement pass, which gives each shard of a low-level tile program an address inside
 * the given SRAM windows and places per-tile auxiliary requests beside them. Every test goes
 * through the local `place` wrapper around place_with_auxiliary. Table-driven cases compare
 * `outcome` strings, which are "ok" or the error message. The tests cover error texts and debug
 * forms, which window lists are accepted, the order in which checks run (auxiliary requests, then
 * analysis, then windows), auxiliary lists longer than the program, the logged summary, and
 * results that do not change with the TBB thread count.
 */
#include "vyr_codegen/place.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyr_codegen/place/testing.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::place {
namespace {

using testing::Program;
using low::graph::BlockRepeatBinding;
using low::graph::RepeatIterated;
using tensor::layout::MemoryClass;

// A low window of exactly [0x50000, 0x58000) and one high window; the WindowRules cases show the
// low window must match exactly and high windows must lie within [0x586E0, 0xE7BB0].
const std::vector<Range> kProvisional{{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};
// Every rejected window list in WindowRules reports this out-of-memory error for tile 0 with 0
// bytes, even though the empty program has nothing to place.
const std::string kBadWindows = "tile 0 has insufficient Vyr21Standard SRAM for 0 bytes";
// The message every malformed auxiliary request produces.
const std::string kOverflow = "placement arithmetic overflowed";

// With `aux` left empty, placement still returns one empty auxiliary list per program tile, as the
// two-tile test shows with {{}, {}}.
PlacementResult<Placement> place(const Program& p, const std::vector<Range>& windows,
                                 const std::vector<std::vector<AuxiliaryRequest>>& aux = {}) {
  return place_with_auxiliary(p.low(), windows, aux);
}

// Flattens a result to one string so table cases can compare successes and failures with a single
// EXPECT_EQ.
std::string outcome(const PlacementResult<Placement>& r) { return r ? "ok" : r.error().message(); }

// Two tiles, with `shard(bytes, tile)`: a (256 bytes, tile 0) is a graph input sent to b (128
// bytes, tile 1), and the kernel on tile 1 reads b and writes output c (64 bytes).
Program small_program() {
  Program p(2);
  const uint32_t a = p.shard(256, 0), b = p.shard(128, 1), c = p.shard(64, 1);
  p.input(a);
  p.kernel(1, {b}, {c});
  p.exchange({{a, {b}}});
  p.output(c);
  return p;
}

TEST(Placement, ErrorMessagesAndDebugForms) {
  struct Case {
    PlacementError error;
    const char* message;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {PlacementError::storage(storage::StorageError::overflow()), "tensor storage size overflowed", "Storage(Overflow)"},
      {PlacementError::invalid_alias(17), "shard 17 refers to an invalid alias", "InvalidAlias(17)"},
      {PlacementError::incompatible_alias(), "alias group crosses tile or memory-class boundaries", "IncompatibleAlias"},
      {PlacementError::iterated_overlap(), "repeat iterated placement constraints overlap incompatibly",
       "IteratedOverlap"},
      {PlacementError::iterated_stride(), "repeat inputs do not form a valid word-aligned sequence", "IteratedStride"},
      {PlacementError::out_of_memory(5, MemoryClass::Vyr21Interleaved, 4096),
       "tile 5 has insufficient Vyr21Interleaved SRAM for 4096 bytes",
       "OutOfMemory { tile: 5, class: Vyr21Interleaved, bytes: 4096 }"},
      {PlacementError::overflow(), "placement arithmetic overflowed", "Overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // None of these errors wraps another error, not even the storage one, so each reports no
    // cause.
    EXPECT_EQ(c.error.cause(), nullptr);
  }
}

TEST(Placement, ProvisionalWindowsPlaceEveryShard) {
  const Program p = small_program();
  auto placed = place(p, kProvisional);
  ASSERT_TRUE(placed) << placed.error().message();
  // One free-range list per tile of the program.
  EXPECT_EQ(placed->free_ranges.size(), 2u);
  EXPECT_EQ(placed->auxiliary, (std::vector<std::vector<AuxiliaryAllocation>>{{}, {}}));
  // The input lives from step 0 and the output to the end: both stay out of
  // the low window; the kernel's input is a temporary and may use it.
  EXPECT_EQ(placed->addresses, (low::storage::ShardAddresses{{BlockValueId(0), 0x586E0},
                                                             {BlockValueId(1), 0x50000},
                                                             {BlockValueId(2), 0x586E0}}));
  // Tile 0 keeps the high window above a: 0x586E0 + 256 (0x100) = 0x587E0.
  EXPECT_EQ(placed->free_ranges[0], (std::vector<Range>{{0x587E0, 0xE7BB0}}));
  // Tile 1 keeps the high window above c: 0x586E0 + 64 (0x40) = 0x58720; b in the low window is
  // not reflected here.
  EXPECT_EQ(placed->free_ranges[1], (std::vector<Range>{{0x58720, 0xE7BB0}}));
}

// Windows must be non-empty, sorted and non-overlapping (touching is allowed); a low window must
// match [0x50000, 0x58000) exactly and come first; high windows must lie within [0x586E0,
// 0xE7BB0].
TEST(Placement, WindowRules) {
  struct Case {
    const char* name;
    std::vector<Range> windows;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"provisional", kProvisional, true},
      {"empty list", {}, true},
      {"gap window", {{0x58000, 0x586E0}}, false},
      {"empty window", {{0x586E0, 0x586E0}}, false},
      {"smallest high window", {{0x586E0, 0x586E1}}, true},
      {"ends at the ceiling", {{0x60000, 0xE7BB0}}, true},
      {"ends above the ceiling", {{0x60000, 0xE7BB1}}, false},
      {"starts just below the floor", {{0x586DF, 0x60000}}, false},
      {"low window shorter", {{0x50000, 0x57FFF}}, false},
      {"low window longer", {{0x50000, 0x58001}}, false},
      {"low window shifted", {{0x50001, 0x58000}}, false},
      {"touching", {{0x60000, 0x70000}, {0x70000, 0x80000}}, true},
      {"overlapping", {{0x60000, 0x70001}, {0x70000, 0x80000}}, false},
      {"out of order", {{0x70000, 0x80000}, {0x60000, 0x68000}}, false},
      {"low window after a high one", {{0x60000, 0x70000}, {0x50000, 0x58000}}, false},
  };
  // An empty program needs no bytes, so any accepted window list succeeds and only the validation
  // outcome is tested.
  const Program p;
  for (const Case& c : cases) EXPECT_EQ(outcome(place(p, c.windows)), c.accepted ? "ok" : kBadWindows) << c.name;
}

// The single shard aliases the unknown shard 9, so the analysis can only fail with
// invalid_alias(9). A request that reaches that error has therefore passed its own checks.
TEST(Placement, AuxiliaryRequestsAreCheckedBeforeTheAnalysis) {
  Program broken;
  broken.shard(16, 0, low::testing::alias(9));
  struct Case {
    const char* name;
    uint32_t size;
    uint32_t alignment;
    uint32_t first;
    uint32_t last;
    const char* expected;
  };
  // Size 0, alignment 0, a non-power-of-two alignment and first after last are all rejected as
  // overflow. Alignment 1 with first equal to last is valid.
  const Case cases[] = {
      {"size 0", 0, 4, 1, 2, "placement arithmetic overflowed"},
      {"alignment 0", 8, 0, 1, 2, "placement arithmetic overflowed"},
      {"alignment 3", 8, 3, 1, 2, "placement arithmetic overflowed"},
      {"first after last", 8, 4, 5, 4, "placement arithmetic overflowed"},
      {"alignment 1, first equal to last", 8, 1, 5, 5, "shard 9 refers to an invalid alias"},
  };
  for (const Case& c : cases) {
    // Fields in order: name, size, alignment, first step, last step.
    const AuxiliaryRequest request{"a", c.size, c.alignment, c.first, c.last};
    // The request is given for tile 1, a second list beyond the program's single tile.
    EXPECT_EQ(outcome(place(broken, kProvisional, {{}, {request}})), c.expected) << c.name;
  }
  // Requests before windows: a bad request wins over bad windows.
  EXPECT_EQ(outcome(place(Program(), {{0x1, 0x2}}, {{{"a", 0, 4, 1, 2}}})), kOverflow);
}

// With no windows there is no space at all, so placement succeeds only when no tile holds a shard.
TEST(Placement, EmptyWindowListFitsOnlyEmptyTiles) {
  Program empty(2);
  auto placed = place(empty, {});
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->free_ranges, (std::vector<std::vector<Range>>{{}, {}}));
  Program p(2);
  p.shard(64, 1);
  // The error names tile 1 and the shard's full 64 bytes.
  EXPECT_EQ(outcome(place(p, {})), "tile 1 has insufficient Vyr21Standard SRAM for 64 bytes");
}

// Four auxiliary lists for a two-tile program add tiles 2 and 3, which have no shards but still
// get placements and free ranges.
TEST(Placement, ExtraAuxiliaryListsPlaceExtraTiles) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const Program p = small_program();
  const std::vector<std::vector<AuxiliaryRequest>> aux{
      {}, {{"cycle profile samples", 40, 4, 0, 0xFFFFFFFF}}, {}, {{"scratch", 16, 16, 2, 3}}};
  auto placed = place(p, kProvisional, aux);
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_EQ(placed->free_ranges.size(), 4u);
  ASSERT_EQ(placed->auxiliary.size(), 4u);
  // The samples live over the whole step range 0 to 0xFFFFFFFF, so they go to the high window at
  // its start, 0x586E0.
  EXPECT_EQ(placed->auxiliary[1],
            (std::vector<AuxiliaryAllocation>{{"cycle profile samples", 0x586E0, 40, 0, 0xFFFFFFFF}}));
  // The scratch lives only over steps 2 to 3, so it may use the low window and lands at its start,
  // 0x50000.
  EXPECT_EQ(placed->auxiliary[3], (std::vector<AuxiliaryAllocation>{{"scratch", 0x50000, 16, 2, 3}}));
  // Tile 2 has no requests and keeps the whole high window free.
  EXPECT_EQ(placed->free_ranges[2], (std::vector<Range>{{0x586E0, 0xE7BB0}}));
  const auto events = capture.find("placed tile storage");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyr_codegen::place");
  // The log reports the program's own 2 tiles and 3 shards, not the 4 tiles that the auxiliary
  // lists add.
  EXPECT_EQ(events[0].field_text("tiles"), "2");
  EXPECT_EQ(events[0].field_text("shards"), "3");
  EXPECT_TRUE(events[0].field_text("elapsed_us").has_value());
}

TEST(Placement, FullWindowsLeaveNoFreeRangeAndTheLowWindowIsNeverListed) {
  Program p;
  p.shard(0x100, 0);
  // The high window is exactly 0x100 bytes, the shard's size.
  auto placed = place(p, {low_window, {0x60000, 0x60100}});
  ASSERT_TRUE(placed);
  // The shard is untouched (live at step 0), so it takes the high window.
  EXPECT_EQ(placed->addresses.at(BlockValueId(0)), 0x60000u);
  // The shard fills the high window exactly, and the unused low window is not reported as free, so
  // the tile's list is empty.
  EXPECT_EQ(placed->free_ranges, (std::vector<std::vector<Range>>{{}}));
}

TEST(Placement, AnalysisAndTileErrorsComeBackUnchanged) {
  Program alias;
  alias.shard(16, 0, low::testing::alias(4));
  // Shard 4 does not exist, so the alias analysis fails.
  auto a = place(alias, kProvisional);
  ASSERT_FALSE(a);
  // The analysis error comes back as the same variant with the same shard number.
  EXPECT_EQ(a.error(), PlacementError::invalid_alias(4));
  Program big(3);
  // 600000 bytes exceeds both the 0x8000-byte low window and the 586960-byte high window (0xE7BB0
  // - 0x586E0).
  big.shard(600000, 2);
  auto b = place(big, kProvisional);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), PlacementError::out_of_memory(2, MemoryClass::Vyr21Standard, 600000));
}

// Many tiles with shards of assorted sizes, inputs, parameters, temporaries,
// bank conflicts and an iterated repeat input each.
Program busy_program(uint16_t tiles) {
  // Shard sizes vary with the tile: base = 1000 + 97 * (t % 13), so tile 14 gets base 1097,
  // repeating the pattern of tile 1.
  Program p(tiles);
  std::vector<uint32_t> outputs;
  for (uint16_t t = 0; t < tiles; ++t) {
    const uint32_t base = 1000 + 97u * (t % 13);
    const uint32_t in = p.shard(base, t), w = p.shard(base * 2, t), mid = p.shard(base + 64, t);
    const uint32_t out = p.shard(base / 2, t), scratch = p.shard(4096 + 32u * t, t);
    p.input(in);
    p.input(w, graph::InputKind::Parameter);
    p.kernel(t, {in, w}, {mid}, testing::gemm_kind(tensor::layout::Precision::f16()),
             {{kernel::binding::MemoryOperand::input(0), kernel::binding::MemoryOperand::output(0)}});
    p.copy(t, mid, scratch, 8, {8, 0}, {8, 16});
    const uint32_t it0 = p.shard(200, t), it1 = p.shard(200, t), arg = p.shard(200, t);
    BlockRepeatBinding binding;
    // it0 and it1 are bound in turn to arg across the repeat's iterations; this is the iterated
    // input that places them as a sequence.
    binding.iterated = {RepeatIterated{{BlockValueId(it0), BlockValueId(it1)}, BlockValueId(arg)}};
    p.repeat(t, binding, [&] { p.kernel(t, {arg, scratch}, {out}); });
    outputs.push_back(out);
  }
  for (uint32_t o : outputs) p.output(o);
  return p;
}

// The first successful placement becomes the reference; the runs with 2 and 8 threads must match
// it field for field, including the auxiliary allocations given to every third tile.
TEST(Placement, OneAndManyThreadsGiveTheSamePlacement) {
  const Program p = busy_program(96);
  std::vector<std::vector<AuxiliaryRequest>> aux(96);
  for (size_t t = 0; t < aux.size(); t += 3) aux[t] = {{"samples", 64, 4, 0, 0xFFFFFFFF}, {"rows", 512, 32, 2, 4}};
  std::optional<Placement> reference;
  for (const int threads : {1, 2, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto placed = place(p, kProvisional, aux);
    ASSERT_TRUE(placed) << placed.error().message();
    if (!reference) {
      reference = *placed;
      // One stride entry per tile and one address per shard of the graph.
      EXPECT_EQ(placed->strides.size(), 96u);
      EXPECT_EQ(placed->addresses.size(), p.graph().shards.size());
    } else {
      EXPECT_EQ(*placed, *reference) << threads;
    }
  }
}

TEST(Placement, FailingTilesGiveTheSameErrorWhateverTheThreadCount) {
  Program p = busy_program(64);
  // Three tiles each get a shard too large for any window, added in the order 40, 7, 55.
  for (const uint16_t t : {40, 7, 55}) p.shard(900000, t);
  for (const int threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // The error names tile 7, the lowest failing tile rather than the first one added, with 1
    // thread or with 8.
    EXPECT_EQ(outcome(place(p, kProvisional)), "tile 7 has insufficient Vyr21Standard SRAM for 900000 bytes");
  }
}

}  // namespace
}  // namespace vyr_codegen::place

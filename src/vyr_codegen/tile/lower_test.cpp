/*
 * Tests `TileProgramLowering` against small graphs built with the placement test helpers. They
 * cover the tile-count and exchange-table bounds checks in `make`, per-kind step lowering and its
 * error messages, and repeat pointer addressing. They also cover idle programs for unscheduled
 * tiles, result order and determinism under different TBB thread limits, and the message and debug
 * forms of each `TileLoweringError`.
 */
#include "vyr_codegen/tile/lower.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyr_codegen/place/testing.hpp"
#include "vyr_codegen/tile/testing.hpp"

namespace vyr_codegen::tile {
namespace {

using namespace testing;  // NOLINT
using low::TileOperation;
using low::graph::BlockValueId;
using low::graph::ExchangePhaseId;
using place::Placement;
using place::testing::Program;
using supervisor::ExchangePatch;
using supervisor::PlacedExchangeRow;
using supervisor::TileAddress;
using supervisor::TileProgram;
using supervisor::TileStep;

// Phases whose rows for every tile are [sync, return].
std::vector<PhysicalExchangePhase> idle_phases(uint32_t count, uint16_t tiles) {
  // Phase ids run from 0 to count - 1, matching the ids the graph's exchanges receive in creation
  // order.
  std::vector<PhysicalExchangePhase> phases;
  for (uint32_t id = 0; id < count; ++id) {
    phases.push_back(phase(id, std::vector<EncodedRow>(tiles, plain_row({boundary_sync, ret}))));
  }
  return phases;
}

// Builds a lowering with exchange base 0x60000 and diagnosis off, then lowers a single tile; a
// `make` failure is returned instead.
TileResult<TileProgram> lower(const low::LowGraph& low, const Placement& placement,
                              std::span<const PhysicalExchangePhase> phases, uint16_t tile, uint16_t tiles = 0) {
  // A `tiles` of 0 means exactly as many execution tiles as scheduled ones.
  const uint16_t execution = tiles == 0 ? low.graph->tiles : tiles;
  VYR_TRY_ASSIGN(lowering, TileProgramLowering::make(low, placement, phases, 0x60000, execution, false));
  return lowering.lower_tile(tile);
}

const TileStep::Compute& compute(const TileStep& step) { return std::get<TileStep::Compute>(step.value); }
const TileStep::Exchange& exchange_of(const TileStep& step) { return std::get<TileStep::Exchange>(step.value); }
const TileStep::Repeat& repeat_of(const TileStep& step) { return std::get<TileStep::Repeat>(step.value); }

TEST(TileProgramLowering, NeedsAnExecutionTileForEveryScheduledOne) {
  Program p(4);
  const low::LowGraph low = p.low();
  const Placement placement;
  // Three execution tiles against four scheduled ones must fail in `make`, before any tile is
  // lowered.
  auto fewer = TileProgramLowering::make(low, placement, {}, 0x60000, 3, false);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().message(), "execution has 3 tiles, fewer than the 4 scheduled tiles");
  EXPECT_EQ(vyr_support::debug(fewer.error()), "MissingExecutionTiles { scheduled: 4, execution: 3 }");
  EXPECT_TRUE(TileProgramLowering::make(low, placement, {}, 0x60000, 4, false));
}

TEST(TileProgramLowering, TileBeyondTheExecutionTiles) {
  Program p(2);
  const low::LowGraph low = p.low();
  const Placement placement;
  auto lowering = TileProgramLowering::make(low, placement, {}, 0x60000, 3, false);
  ASSERT_TRUE(lowering);
  // Tile 2 is executable but unscheduled, so it takes the idle path and succeeds.
  EXPECT_TRUE(lowering->lower_tile(2));
  auto beyond = lowering->lower_tile(3);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "execution has 3 tiles, fewer than the 4 scheduled tiles");
  // 65535 cannot be incremented within uint16_t, so the reported count saturates at 65535 instead
  // of wrapping to 0.
  auto last = lowering->lower_tile(65535);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "execution has 3 tiles, fewer than the 65535 scheduled tiles");
}

TEST(TileProgramLowering, ExchangeTableMustEndWithinExecutableSram) {
  Program p(1);
  const low::LowGraph low = p.low();
  const Placement placement;
  // Two words: the table ends exactly at the limit.
  const std::vector<PhysicalExchangePhase> eight{phase(0, {plain_row({boundary_sync, ret})})};
  // 0x7FFF8 plus 8 bytes ends at 0x80000, which the inclusive limit accepts.
  auto fits = TileProgramLowering::make(low, placement, eight, 0x7FFF8, 1, false);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->exchange_end(), 0x80000u);
  // A third word pushes the end to 0x80004, past the limit.
  const std::vector<PhysicalExchangePhase> twelve{phase(0, {plain_row({boundary_sync, 1, ret})})};
  auto beyond = TileProgramLowering::make(low, placement, twelve, 0x7FFF8, 1, false);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(),
            "exchange rows occupy 0x7fff8..0x80004, beyond executable tile SRAM at 0x80000");
  // 0xFFFFFFF8 plus 12 exceeds 32 bits, so the overflow check fires before the SRAM limit check.
  auto wraps = TileProgramLowering::make(low, placement, twelve, 0xFFFFFFF8, 1, false);
  ASSERT_FALSE(wraps);
  EXPECT_EQ(wraps.error().message(), "tile-program address arithmetic overflowed");
}

TEST(TileProgramLowering, TheTableIsSizedOverAllExecutionTiles) {
  // Tile 1 is not scheduled, so its idle row counts only if it is executed.
  Program p(1);
  const low::LowGraph low = p.low();
  const Placement placement;
  // Each phase has a row only for tile 0, and there is one execution tile.
  const std::vector<PhysicalExchangePhase> phases{phase(0, {plain_row({ret})}), phase(1, {plain_row({ret})})};
  auto one = TileProgramLowering::make(low, placement, phases, 0x60000, 1, false);
  ASSERT_TRUE(one);
  // The expected end is four bytes past the base.
  EXPECT_EQ(one->exchange_end(), 0x60004u);
}

TEST(TileProgramLowering, UnknownExchangePhase) {
  Program p(1);
  p.exchange({});
  p.exchange({});
  const low::LowGraph low = p.low();
  const Placement placement;
  const auto phases = idle_phases(1, 1);
  // The graph has two exchanges but only phase 0 is supplied, so the second exchange fails the
  // lookup.
  auto program = lower(low, placement, phases, 0);
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().message(), "tile schedule refers to an unknown exchange phase");
  EXPECT_TRUE(lower(low, placement, idle_phases(2, 1), 0));
}

TEST(TileProgramLowering, ExchangeStepTakesThePlacedRow) {
  Program p(2);
  p.exchange({});
  const low::LowGraph low = p.low();
  const Placement placement;
  std::vector<PhysicalExchangePhase> phases{
      phase(0, {plain_row({boundary_sync, ret}), plain_row({ret})}, {{ExchangeRowPatch{{1, 2}, 0}}, {}})};
  // Tile 1 is marked inactive; the step must carry that flag through.
  phases[0].active[1] = false;
  for (const uint16_t tile : {0, 1}) {
    auto program = lower(low, placement, phases, tile);
    ASSERT_TRUE(program);
    EXPECT_EQ(program->tile, tile);
    ASSERT_EQ(program->steps.size(), 1u);
    const auto& step = exchange_of(program->steps[0]);
    // Both tiles expect their row at the exchange base, because each tile's table starts there.
    EXPECT_EQ(step.row.address, 0x60000u);
    EXPECT_EQ(step.active, tile == 0);
    // The expected incoming bases, 0x100 for tile 0 and 0x200 for tile 1, are the values the
    // `phase` helper supplies per tile.
    EXPECT_EQ(step.incoming_base, 0x100u * (tile + 1));
    // Patches belong to repeat bodies only.
    EXPECT_TRUE(step.patches.empty());
    EXPECT_FALSE(step.outgoing_base);
  }
}

// A repeat on tile 0 over an iterated input whose argument is shard 3; its
// body copies from the argument and enters phase 0.
struct RepeatFixture {
  // A one-tile program. The shards are created in the order first, second, scratch, argument,
  // giving ids 0, 1, 2 and 3.
  Program p{1};
  uint32_t first, second, argument, scratch;
  Placement placement;

  explicit RepeatFixture(bool nested = false) {
    first = p.shard(64);
    second = p.shard(64);
    scratch = p.shard(64);
    argument = p.shard(64);
    p.exchange({});
    low::graph::BlockRepeatBinding binding;
    // The iterated input spans the blocks `first` and `second`, and `argument` is the value the
    // body sees.
    binding.iterated = {low::graph::RepeatIterated{{BlockValueId(first), BlockValueId(second)}, BlockValueId(argument)}};
    p.repeat(0, binding, [&] {
      // The body copies 64 bytes in 4-byte words from `argument`, starting 8 bytes in, into
      // `scratch`.
      p.copy(0, argument, scratch, 4);
      p.graph().copies.back().operation.bytes = 64;
      p.graph().copies.back().operation.source_offset = 8;
      p.exchange({});
      if (nested) p.repeat(0, {}, [] {});
    });
    // `argument` shares `first`'s address, and the 0x40 stride equals the gap from `first` at
    // 0x60100 to `second` at 0x60140.
    placement.addresses = {{BlockValueId(first), 0x60100},
                           {BlockValueId(second), 0x60140},
                           {BlockValueId(argument), 0x60100},
                           {BlockValueId(scratch), 0x60200}};
    placement.strides = {{BlockValueId(argument), 0x40}};
  }
};

TEST(TileProgramLowering, RepeatAddressesItsIteratedInputThroughAPointer) {
  RepeatFixture f;
  const low::LowGraph low = f.p.low();
  low::LowGraph counted = low;
  // A non-default count checks that `run.count` reaches the step.
  counted.repeats[0].count = 2;
  std::vector<PhysicalExchangePhase> phases = idle_phases(2, 1);
  // Phase 1 is the exchange inside the body, so its patches and outgoing base are legal there.
  phases[1].row_patches[0] = {ExchangeRowPatch{{5, 6, 7}, 0}};
  phases[1].outgoing_bases[0] = std::pair{BlockValueId(f.argument), 16u};
  auto program = lower(counted, f.placement, phases, 0);
  ASSERT_TRUE(program) << program.error().message();
  ASSERT_EQ(program->steps.size(), 2u);
  EXPECT_EQ(exchange_of(program->steps[0]).row.address, 0x60000u);
  const auto& repeat = repeat_of(program->steps[1]);
  EXPECT_EQ(repeat.count, 2u);
  // The pointer takes `argument`'s placed address and stride.
  EXPECT_EQ(repeat.pointers, (std::vector<supervisor::RepeatPointer>{{0x60100, 0x40}}));
  ASSERT_EQ(repeat.body.size(), 2u);
  const auto& copy = compute(repeat.body[0]);
  EXPECT_EQ(copy.symbol, "static_copy_u32");
  EXPECT_EQ(copy.address, TileAddress::absolute(0x60200));
  // The source offset of 8 stays as the offset from pointer 0; the destination, `scratch`, is not
  // overridden and stays absolute.
  EXPECT_EQ(copy.addresses, (std::vector{TileAddress::relative(0, 8)}));
  // The expected 16 equals 64 bytes over the 4-byte word width.
  EXPECT_EQ(copy.scalars, (std::vector<uint32_t>{16}));
  const auto& inner = exchange_of(repeat.body[1]);
  // The outgoing base on `argument` with offset 16 becomes relative to pointer 0 inside the body.
  EXPECT_EQ(inner.patches, (std::vector{ExchangePatch::arithmetic(5, 1, 0)}));
  EXPECT_EQ(inner.outgoing_base, TileAddress::relative(0, 16));
}

TEST(TileProgramLowering, OutgoingBaseOutsideARepeatIsInvalid) {
  Program p(1);
  const uint32_t s = p.shard(64);
  p.exchange({});
  const low::LowGraph low = p.low();
  Placement placement;
  placement.addresses = {{BlockValueId(s), 0x60100}};
  std::vector<PhysicalExchangePhase> phases = idle_phases(1, 1);
  phases[0].outgoing_bases[0] = std::pair{BlockValueId(s), 0u};
  // A placed shard resolves to an absolute address, which an outgoing base outside a repeat
  // rejects with `invalid_repeat`.
  auto absolute = lower(low, placement, phases, 0);
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error().message(), "repeat iterated input has no placed first block");
  placement.addresses.clear();
  // With no placement, address resolution fails first, and its error kind is `Address`.
  auto unplaced = lower(low, placement, phases, 0);
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().message(), "shard 0 has no assigned address");
  EXPECT_EQ(unplaced.error().kind(), TileLoweringError::Kind::Address);
}

// Losing either the argument's address or its stride gives the same `invalid_repeat` error.
TEST(TileProgramLowering, RepeatInputWithoutAddressOrStride) {
  for (const bool keep_address : {false, true}) {
    RepeatFixture f;
    const low::LowGraph low = f.p.low();
    if (keep_address) {
      f.placement.strides.clear();
    } else {
      f.placement.addresses.erase(BlockValueId(f.argument));
    }
    auto program = lower(low, f.placement, idle_phases(2, 1), 0);
    ASSERT_FALSE(program) << keep_address;
    EXPECT_EQ(program.error().message(), "repeat iterated input has no placed first block");
  }
}

// The fixture's body holds an empty inner repeat, which is enough to trigger `nested_repeat`.
TEST(TileProgramLowering, NestedRepeatIsRefused) {
  RepeatFixture f(true);
  const low::LowGraph low = f.p.low();
  auto program = lower(low, f.placement, idle_phases(2, 1), 0);
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().message(), "nested finalized repeats are not yet supported");
}

// The routine symbol for each pattern and word width comes from the copy run's `call`. Each case
// checks the symbol it yields and that the step keeps the call's scalars.
TEST(TileProgramLowering, CopyRoutineByPatternAndWordWidth) {
  struct Case {
    bool strided;
    uint32_t width;
    const char* symbol;
  };
  for (const Case c : {Case{false, 2, "static_copy_u16"}, Case{false, 4, "static_copy_u32"},
                       Case{false, 8, "copy_u64"}, Case{true, 4, "copy_strided_u32"},
                       Case{true, 8, "copy_strided_u64"}}) {
    Program p(1);
    const uint32_t source = p.shard(256);
    const uint32_t destination = p.shard(256);
    p.copy(0, source, destination, c.width);
    auto& op = p.graph().copies.back().operation;
    op.bytes = 64;
    // A destination offset of 4 moves the destination from 0x61000 to 0x61004; the source has no
    // offset and stays at 0x60000.
    op.destination_offset = 4;
    if (c.strided) op.pattern = low::copy::CopyPattern::strided(2, 32, 64, 96);
    const low::LowGraph low = p.low();
    Placement placement;
    placement.addresses = {{BlockValueId(source), 0x60000}, {BlockValueId(destination), 0x61000}};
    // No phases are needed because the graph has no exchanges.
    auto program = lower(low, placement, {}, 0);
    ASSERT_TRUE(program) << c.symbol;
    ASSERT_EQ(program->steps.size(), 1u);
    const auto& step = compute(program->steps[0]);
    EXPECT_EQ(step.symbol, c.symbol);
    EXPECT_EQ(step.address, TileAddress::absolute(0x61004));
    EXPECT_EQ(step.addresses, (std::vector{TileAddress::absolute(0x60000)}));
    // The scalars must match `call()` exactly, whatever the pattern adds to them.
    EXPECT_EQ(step.scalars, p.graph().copies.back().call().scalars);
    EXPECT_FALSE(step.sample_before || step.sample_after);
  }
}

// The source is shard 0 and the destination shard 1, so the shard named in the error shows which
// address was resolved first.
TEST(TileProgramLowering, CopyResolvesTheDestinationFirst) {
  Program p(1);
  const uint32_t source = p.shard(64);
  const uint32_t destination = p.shard(64);
  p.copy(0, source, destination, 4);
  const low::LowGraph low = p.low();
  Placement placement;
  auto neither = lower(low, placement, {}, 0);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "shard 1 has no assigned address");
  // Once the destination is placed, the unplaced source is reported next.
  placement.addresses = {{BlockValueId(destination), 0x60000}};
  auto no_source = lower(low, placement, {}, 0);
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().message(), "shard 0 has no assigned address");
}

// A kernel with no requirements fails materialization. The error keeps kind `Kernel`, with the
// `KernelError` reachable through `get`.
TEST(TileProgramLowering, KernelFailurePassesThrough) {
  Program p(1);
  const uint32_t in = p.shard(64);
  const uint32_t out = p.shard(64);
  p.kernel(0, {in}, {out});
  const low::LowGraph low = p.low();
  const Placement placement;
  auto program = lower(low, placement, {}, 0);
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().kind(), TileLoweringError::Kind::Kernel);
  ASSERT_NE(program.error().get<kernel::binding::KernelError>(), nullptr);
  // A kernel without requirements matches no device kernel; the kernel's
  // own message comes through unchanged.
  EXPECT_EQ(program.error().message(), "kernel requirements do not match the tile-kernel family");
}

TEST(TileProgramLowering, CheckpointStep) {
  Program p(1);
  // The test expects exactly one step, so the work list may hold only the checkpoint appended
  // below.
  p.graph().region.operations.clear();
  const low::LowGraph base = p.low();
  low::LowGraph low = base;
  // Breakpoint 1, operation 7; the step lists the operation before the breakpoint.
  low.tiles[0].steps.push_back({TileOperation::Checkpoint{1, graph::OperationId(7)}});
  const Placement placement;
  auto program = lower(low, placement, {}, 0);
  ASSERT_TRUE(program);
  ASSERT_EQ(program->steps.size(), 1u);
  EXPECT_EQ(program->steps[0], (TileStep{TileStep::Checkpoint{std::nullopt, std::nullopt, 7, 1}}));
}

// Tile 1 of two execution tiles is unscheduled, so it follows tile 0's list: the top-level
// exchange, the repeat with the copy dropped, and the checkpoint.
TEST(TileProgramLowering, UnscheduledTileKeepsPaceWithTheScheduledOnes) {
  RepeatFixture f;
  const low::LowGraph base = f.p.low();
  low::LowGraph low = base;
  low.tiles[0].steps.push_back({TileOperation::Checkpoint{0, graph::OperationId(3)}});
  std::vector<PhysicalExchangePhase> phases = idle_phases(2, 1);
  phases[1].row_patches[0] = {ExchangeRowPatch{{5, 6, 7}, 0}};
  phases[1].outgoing_bases[0] = std::pair{BlockValueId(f.argument), 16u};
  // Two execution tiles for one scheduled tile make tile 1 the idle one.
  auto program = lower(low, f.placement, phases, 1, 2);
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_EQ(program->tile, 1u);
  // Tile 1's row is the idle `ret` row at the exchange base. The body exchange keeps neither phase
  // 1's patches nor its outgoing base, and the repeat has no pointers.
  const PlacedExchangeRow idle{{ret}, 0x60000};
  TileStep::Exchange exchange;
  exchange.row = idle;
  TileStep::Repeat repeat;
  repeat.body = {TileStep{exchange}};
  repeat.count = 1;
  // The repeat keeps the default count of 1 because this graph was not changed.
  const std::vector<TileStep> expected{TileStep{exchange}, TileStep{repeat},
                                       TileStep{TileStep::Checkpoint{std::nullopt, std::nullopt, 3, 0}}};
  EXPECT_EQ(program->steps, expected);
}

// Two scheduled tiles with copies, exchanges and a repeat, and idle tiles.
struct Busy {
  // Eight scheduled tiles, each copying between two shards on its own tile; tests that use 12
  // execution tiles add four idle ones.
  Program p{8};
  Placement placement;
  std::vector<PhysicalExchangePhase> phases;

  Busy() {
    for (uint16_t t = 0; t < 8; ++t) {
      // Shards are numbered in creation order, so tile t owns source 2t and destination 2t + 1.
      const uint32_t a = p.shard(64, t);
      const uint32_t b = p.shard(64, t);
      placement.addresses[BlockValueId(a)] = 0x60000 + 0x100 * t;
      placement.addresses[BlockValueId(b)] = 0x61000 + 0x100 * t;
      p.copy(t, a, b, 4);
      // Tile t copies 16 * (t + 1) bytes, so each tile's scalars differ and reordering would show.
      p.graph().copies.back().operation.bytes = 16 * (t + 1);
    }
    p.exchange({});
    p.exchange({});
    // Each phase gets one send row per tile, addressed 0x40 * (t + id).
    for (uint32_t id = 0; id < 2; ++id) {
      std::vector<EncodedRow> rows;
      for (uint32_t t = 0; t < 8; ++t) rows.push_back(send_row(0x40 * (t + id)));
      phases.push_back(phase(id, rows));
    }
  }
};

// The same lowering runs under thread limits of 1, 2, 8 and 1 again, and every result must equal
// the first.
TEST(TileProgramLowering, SameProgramsTwiceAndWithOneOrManyThreads) {
  Busy b;
  const low::LowGraph low = b.p.low();
  auto lowering = TileProgramLowering::make(low, b.placement, b.phases, 0x60000, 12, false);
  ASSERT_TRUE(lowering);
  std::optional<std::vector<TileProgram>> reference;
  for (const int threads : {1, 2, 8, 1}) {
    // `global_control` caps TBB parallelism only while `limit` is alive, that is, for one loop
    // pass.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto programs = lowering->lower_all();
    ASSERT_TRUE(programs);
    ASSERT_EQ(programs->size(), 12u);
    if (!reference) {
      reference = *programs;
      for (uint16_t t = 0; t < 12; ++t) EXPECT_EQ((*programs)[t].tile, t);
      // Tile 3 copies 64 bytes in 4-byte words, giving 16.
      EXPECT_EQ(compute((*programs)[3].steps[0]).scalars, (std::vector<uint32_t>{16}));
      // Tile 10 is idle: its copy is dropped and only tile 0's two exchanges remain.
      EXPECT_EQ((*programs)[10].steps.size(), 2u);
    } else {
      EXPECT_EQ(*programs, *reference) << threads;
    }
  }
}

// Removes the destinations of tiles 5 (shard 11) and 3 (shard 7). Under either thread limit the
// error must come from tile 3, the lowest failing tile.
TEST(TileProgramLowering, ManyThreadsReportTheLowestFailingTile) {
  Busy b;
  b.placement.addresses.erase(BlockValueId(2 * 5 + 1));
  b.placement.addresses.erase(BlockValueId(2 * 3 + 1));
  const low::LowGraph low = b.p.low();
  auto lowering = TileProgramLowering::make(low, b.placement, b.phases, 0x60000, 8, false);
  ASSERT_TRUE(lowering);
  for (const int threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto programs = lowering->lower_all();
    ASSERT_FALSE(programs);
    // Shard 7 is tile 3's destination, which the copy resolves first.
    EXPECT_EQ(programs.error().message(), "shard 7 has no assigned address") << threads;
  }
}

// Diagnosis happens in `lower_tile`, not in `make`. The same phase passes without diagnosis, and
// also when the table starts at 0x64000, away from the transfer data.
TEST(TileProgramLowering, DiagnosisChecksTheRowsAtTheirFinalAddresses) {
  Program p(1);
  p.exchange({});
  const low::LowGraph low = p.low();
  const Placement placement;
  std::vector<PhysicalExchangePhase> phases{phase(0, {send_row(0x40)})};
  // Sizing the table never diagnoses; lowering checks the row where it
  // finally lies, in the element of the transfer's data or not.
  using exchange::ExchangeActivityKind::Send;
  // The transfer's data lies at 0x60020, near the row that sits at base 0x60000.
  phases[0].activities = {{exchange::ExchangeActivity{5, 0, 4, 4, 0x60020, 2, 1, Send, 0}}};
  auto diagnosing = TileProgramLowering::make(low, placement, phases, 0x60000, 1, true);
  ASSERT_TRUE(diagnosing) << diagnosing.error().message();
  auto refused = diagnosing->lower_tile(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "tile 0 phase ExchangePhaseId(0) exchange row at 0x60000 shares an SRAM element with transfer 5 Send data "
            "at 0x60020");
  auto plain = TileProgramLowering::make(low, placement, phases, 0x60000, 1, false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->lower_tile(0));
  // Moving the table base to 0x64000 puts the row away from the data, so diagnosis passes.
  auto elsewhere = TileProgramLowering::make(low, placement, phases, 0x64000, 1, true);
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->lower_tile(0));
}

// Checks the message and, where given, the debug form of every error constructor. Debug forms
// print addresses in decimal, where messages print them in hex.
TEST(TileLoweringError, MessagesAndDebugForms) {
  using E = TileLoweringError;
  const RowDataConflict conflict{3, ExchangePhaseId(5), 0x6a000, 9, exchange::ExchangeActivityKind::Receive, 0x6a008};
  struct Case {
    E error;
    const char* message;
    const char* debug;
  };
  const std::vector<Case> cases{
      {E::unknown_exchange(), "tile schedule refers to an unknown exchange phase", "UnknownExchange"},
      {E::missing_exchange_row(12), "exchange phase has no row for tile 12", "MissingExchangeRow(12)"},
      {E::nested_repeat(), "nested finalized repeats are not yet supported", "NestedRepeat"},
      {E::overflow(), "tile-program address arithmetic overflowed", "Overflow"},
      {E::invalid_repeat(), "repeat iterated input has no placed first block", "InvalidRepeat"},
      {E::missing_execution_tiles(5, 2), "execution has 2 tiles, fewer than the 5 scheduled tiles",
       "MissingExecutionTiles { scheduled: 5, execution: 2 }"},
      {E::exchange_code_memory(0x586E0, 0x80010, 0x80000),
       "exchange rows occupy 0x586e0..0x80010, beyond executable tile SRAM at 0x80000",
       "ExchangeCodeMemory { start: 362208, end: 524304, limit: 524288 }"},
      {E::exchange_row_data_conflict(conflict),
       "tile 3 phase ExchangePhaseId(5) exchange row at 0x6a000 shares an SRAM element with transfer 9 Receive data "
       "at 0x6a008",
       "ExchangeRowDataConflict { tile: 3, phase: ExchangePhaseId(5), row_address: 434176, transfer: 9, kind: "
       "Receive, data_address: 434184 }"},
      {E(low::storage::AddressError::unplaced_shard(4)), "shard 4 has no assigned address", nullptr},
      {E(low::storage::AddressError::overflow()), "storage address arithmetic overflowed", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    if (c.debug) {
      EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    }
    // None of these errors carries a cause, including the wrapped address errors.
    EXPECT_EQ(c.error.cause(), nullptr);
  }
  // A wrapped address error's debug form is its inner debug form inside `Address(...)`.
  EXPECT_EQ(vyr_support::debug(E(low::storage::AddressError::overflow())),
            "Address(" + vyr_support::debug(low::storage::AddressError::overflow()) + ")");
}

}  // namespace
}  // namespace vyr_codegen::tile

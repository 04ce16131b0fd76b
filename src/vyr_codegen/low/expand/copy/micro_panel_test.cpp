/*
 * Tests the micro-panel copy mapping. It checks when a copy between shards in panel storage keeps
 * whole panels (CopyOrder::Panels), when it must be cut into physical pieces
 * (CopyOrder::Physical), when it is refused (a success holding nullopt) and when it fails with an
 * ExpansionError. Shards and views come from the testing helpers, and expected results are
 * compared whole. Two seeded random tests check two things: physical pieces are whole aligned
 * words on both sides, as traversal_facts reports, and answers taken through the shared memos
 * equal fresh computations.
 */
#include <gtest/gtest.h>

#include <random>

#include "vyr_codegen/low/expand/copy/mapping.hpp"
#include "vyr_codegen/low/expand/copy/testing.hpp"

namespace {

using namespace vyr_codegen::low::expand::copy::testing;
using namespace vyr_codegen::low::expand::copy::mapping;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::storage::StorageError;
using Pairs = std::vector<ViewPair>;
using Result = vyr_codegen::low::expand::ExpansionResult<std::optional<OrderedPairs>>;
// A successful result with no mapping: the pair is not a micro-panel copy. This differs from an
// error result, which the tests compare against std::unexpected values.
const Result none{std::nullopt};

// Builds one source-to-destination pair, each side naming its shard by id.
ViewPair pair(uint32_t source, Extents source_extents, uint32_t destination, Extents destination_extents) {
  return {view(source, std::move(source_extents)), view(destination, std::move(destination_extents))};
}

// Shared element orders: block-major matrix and its transposed form, which the tests treat as
// different panel orientations.
const ElementOrder matrix = block_major(BlockMajorOrder::Kind::Matrix);
const ElementOrder transposed = block_major(BlockMajorOrder::Kind::TransposedMatrix);

// Both views are 16x16 blocks starting on multiples of 16 in shards with the same precision and
// order, so the pair is returned as given, in panel order.
TEST(MicroPanelMappings, AlignedPanelsComeBackUnchanged) {
  const std::vector<BlockValue> shards{shard(0, 0, {32, 32}, ranges({{0, 32}, {0, 32}}), Precision::f16(), matrix),
                                       shard(1, 0, {32, 32}, ranges({{0, 32}, {0, 32}}), Precision::f16(), matrix)};
  const Pairs pairs{pair(0, ranges({{0, 16}, {16, 32}}), 1, ranges({{16, 32}, {0, 16}}))};
  const auto result = micro_panel_mappings(shards, pairs);
  // Checks the expected holds a value first, printing the error message if not, then checks that
  // the optional is engaged.
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, (OrderedPairs{pairs, CopyOrder::Panels}));
}

TEST(MicroPanelMappings, RowPaddingComesFirst) {
  // 27 real rows of 32 stored: with the padding rows both views are whole
  // panels.
  const std::vector<BlockValue> shards{
      shard(0, 0, {27, 16}, boxes({{0, 27, 32}, {0, 16, 16}}), Precision::f16(), matrix),
      shard(1, 0, {27, 16}, boxes({{0, 27, 32}, {0, 16, 16}}), Precision::f16(),
            ElementOrder::amp(AmpOrder::TransposedLeft))};
  // The views end at the last real row 27, and the result widens both to physical end 32, the
  // stored padding. Panel order holds even though the destination is AMP transposed-left and the
  // source is block-major matrix.
  const auto result =
      micro_panel_mappings(shards, {pair(0, ranges({{0, 27}, {0, 16}}), 1, ranges({{0, 27}, {0, 16}}))});
  EXPECT_EQ(result,
            Result(OrderedPairs{{pair(0, boxes({{0, 27, 32}, {0, 16, 16}}), 1, boxes({{0, 27, 32}, {0, 16, 16}}))},
                                CopyOrder::Panels}));
}

TEST(MicroPanelMappings, NotAPanelCopy) {
  const Extents whole = ranges({{0, 32}, {0, 32}});
  // Each case breaks one condition of a panel copy: precision, panel storage, orientation, F8
  // against F16, or F8 scale. Every case must be refused with none, not reported as an error.
  const struct {
    const char* name;
    BlockValue source;
    BlockValue destination;
  } cases[] = {
      {"F32 source", shard(0, 0, {32, 32}, whole, Precision::f32(), matrix),
       shard(1, 0, {32, 32}, whole, Precision::f32(), matrix)},
      {"row-major destination", shard(0, 0, {32, 32}, whole, Precision::f16(), matrix),
       shard(1, 0, {32, 32}, whole, Precision::f16(), ElementOrder::row_major())},
      {"matrix against transposed matrix", shard(0, 0, {32, 32}, whole, Precision::f16(), matrix),
       shard(1, 0, {32, 32}, whole, Precision::f16(), transposed)},
      {"F8 against F16", shard(0, 0, {32, 32}, whole, Precision::f8f143(0), matrix),
       shard(1, 0, {32, 32}, whole, Precision::f16(), matrix)},
      {"F8 scales differ", shard(0, 0, {32, 32}, whole, Precision::f8f143(0), matrix),
       shard(1, 0, {32, 32}, whole, Precision::f8f143(1), matrix)},
  };
  // SCOPED_TRACE tags any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BlockValue> shards{c.source, c.destination};
    EXPECT_EQ(micro_panel_mappings(shards, {pair(0, whole, 1, whole)}), none);
  }
  // Same orientation across orders: block-major matrix and AMP transposed
  // left are both tall panels.
  const std::vector<BlockValue> tall{
      shard(0, 0, {32, 32}, whole, Precision::f16(), matrix),
      shard(1, 0, {32, 32}, whole, Precision::f16(), ElementOrder::amp(AmpOrder::TransposedLeft))};
  // The pair must come back engaged: a panel mapping, not a refusal.
  const auto result = micro_panel_mappings(tall, {pair(0, whole, 1, whole)});
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(MicroPanelMappings, EveryPanelBoundaryOfEitherSideIsACut) {
  // Source rows start 8 rows into a 16-row panel; the destination's are
  // panel aligned.
  const std::vector<BlockValue> shards{shard(0, 0, {32, 16}, ranges({{0, 32}, {0, 16}}), Precision::f16(), matrix),
                                       shard(1, 0, {16, 16}, ranges({{0, 16}, {0, 16}}), Precision::f16(), matrix)};
  // Source rows [8, 24) cross the source panel boundary at 16, so the pair is cut there. This
  // gives source [8, 16) to destination [0, 8) and source [16, 24) to destination [8, 16). Pieces
  // that are not whole panels make the order Physical.
  const auto result =
      micro_panel_mappings(shards, {pair(0, ranges({{8, 24}, {0, 16}}), 1, ranges({{0, 16}, {0, 16}}))});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, (OrderedPairs{{pair(0, ranges({{8, 16}, {0, 16}}), 1, ranges({{0, 8}, {0, 16}})),
                                     pair(0, ranges({{16, 24}, {0, 16}}), 1, ranges({{8, 16}, {0, 16}}))},
                                    CopyOrder::Physical}));
}

// The leading axes [2, 3] of the source and [6] of the destination both hold six elements. They
// are paired in row-major order, one piece per element, while the last two axes stay whole.
TEST(MicroPanelMappings, LeadingAxesPairElementByElement) {
  const std::vector<BlockValue> shards{
      shard(0, 0, {2, 3, 16, 16}, ranges({{0, 2}, {0, 3}, {0, 16}, {0, 16}}), Precision::f16(), matrix),
      shard(1, 0, {6, 16, 16}, ranges({{0, 6}, {0, 16}, {0, 16}}), Precision::f16(), matrix),
      shard(2, 0, {5, 16, 16}, ranges({{0, 5}, {0, 16}, {0, 16}}), Precision::f16(), matrix)};
  const auto result = micro_panel_mappings(
      shards, {pair(0, ranges({{0, 2}, {0, 3}, {0, 16}, {0, 16}}), 1, ranges({{0, 6}, {0, 16}, {0, 16}}))});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(*result);
  Pairs expected;
  for (uint32_t k = 0; k < 6; ++k) {
    // For k = 4 the source element is (4 / 3, 4 % 3) = (1, 1) and the destination element is 4.
    expected.push_back(pair(0, ranges({{k / 3, k / 3 + 1}, {k % 3, k % 3 + 1}, {0, 16}, {0, 16}}), 1,
                            ranges({{k, k + 1}, {0, 16}, {0, 16}})));
  }
  EXPECT_EQ(**result, (OrderedPairs{expected, CopyOrder::Physical}));
  // Shard 2 has only five leading elements against the source's six, so the mapping is an invalid
  // operator plan.
  EXPECT_EQ(micro_panel_mappings(
                shards, {pair(0, ranges({{0, 2}, {0, 3}, {0, 16}, {0, 16}}), 2, ranges({{0, 5}, {0, 16}, {0, 16}}))}),
            std::unexpected(ExpansionError::invalid_operator_plan()));
}

// Both shards pass the panel check, so each bad pair below reaches the later shape and storage
// checks and yields an error instead of none.
TEST(MicroPanelMappings, ShapeMismatchesAfterThePanelCheck) {
  const std::vector<BlockValue> shards{shard(0, 0, {32, 16}, ranges({{0, 32}, {0, 16}}), Precision::f16(), matrix),
                                       shard(1, 0, {16, 16}, ranges({{0, 16}, {0, 16}}), Precision::f16(), matrix)};
  // Different row counts.
  EXPECT_EQ(micro_panel_mappings(shards, {pair(0, ranges({{8, 32}, {0, 16}}), 1, ranges({{0, 16}, {0, 16}}))}),
            std::unexpected(ExpansionError::invalid_operator_plan()));
  // A view with one axis more than its shard.
  EXPECT_EQ(micro_panel_mappings(shards,
                                 {pair(0, ranges({{0, 1}, {8, 24}, {0, 16}}), 1, ranges({{0, 1}, {0, 16}, {0, 16}}))}),
            std::unexpected(ExpansionError::invalid_operator_plan()));
  // A view naming no shard.
  EXPECT_EQ(micro_panel_mappings(shards, {pair(0, ranges({{8, 24}, {0, 16}}), 4, ranges({{0, 16}, {0, 16}}))}),
            std::unexpected(ExpansionError::storage(StorageError::wrong_shard())));
  // A piece outside its shard fails its validation.
  EXPECT_EQ(micro_panel_mappings(shards, {pair(0, ranges({{24, 40}, {0, 16}}), 1, ranges({{0, 16}, {0, 16}}))}),
            std::unexpected(ExpansionError::storage(StorageError::invalid_view())));
}

// Source row 0 goes to destination row 16, each a single row of 16 F16 columns. Per the comment
// above this is 2-byte runs, not whole words, so the pair is refused.
TEST(MicroPanelMappings, PiecesThatAreNotWholeWords) {
  // Tall panels hold their columns whole: one F16 row is 2-byte runs.
  const std::vector<BlockValue> shards{shard(0, 0, {32, 16}, ranges({{0, 32}, {0, 16}}), Precision::f16(), matrix),
                                       shard(1, 0, {32, 16}, ranges({{0, 32}, {0, 16}}), Precision::f16(), matrix)};
  EXPECT_EQ(micro_panel_mappings(shards, {pair(0, ranges({{0, 1}, {0, 16}}), 1, ranges({{16, 17}, {0, 16}}))}), none);
  // Two rows are whole words.
  const auto words = micro_panel_mappings(shards, {pair(0, ranges({{0, 2}, {0, 16}}), 1, ranges({{16, 18}, {0, 16}}))});
  ASSERT_TRUE(words);
  ASSERT_TRUE(*words);
  EXPECT_EQ((*words)->order, CopyOrder::Physical);
  EXPECT_EQ((*words)->pairs.size(), 1u);
}

// Copy lowering sends physical micro pairs across tiles without looking at
// their sources again: every side of every such pair must be whole aligned
// words in physical order, as its traversal says.
TEST(MicroPanelMappings, PhysicalPiecesAreWholeWordsOnBothSides) {
  using vyr_codegen::storage::TensorStorage;
  using vyr_codegen::storage::geometry::traversal_facts;
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(1213);
  // Returns a uniform value in [0, n - 1]. Every call here passes n of at least 1.
  const auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // Orders per precision: block-major rows must hold whole 32-byte groups.
  using K = BlockMajorOrder::Kind;
  const ElementOrder f16_orders[] = {matrix, transposed, ElementOrder::amp(AmpOrder::TransposedLeft)};
  // The third entry repeats the first so that both order arrays have three entries, which pick(3)
  // can index.
  const ElementOrder f8_orders[] = {ElementOrder::block_major({K::Matrix, 32, 16}),
                                    ElementOrder::block_major({K::TransposedMatrix, 32, 16}),
                                    ElementOrder::block_major({K::Matrix, 32, 16})};
  const Precision precisions[] = {Precision::f16(), Precision::f8f143(0)};
  size_t physical = 0;
  size_t refused = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const bool f8 = pick(2) == 1;
    const Precision precision = precisions[f8 ? 1 : 0];
    const ElementOrder* orders = f8 ? f8_orders : f16_orders;
    // Shards of [64, 64] starting at a random row and column; a pair of
    // equal width and height inside both.
    std::vector<BlockValue> shards;
    // Each shard is a 64x64 window starting at a row and column in [0, 19] of an 84x84 tensor: 19
    // + 64 = 83 stays inside.
    for (uint32_t id = 0; id < 2; ++id) {
      const uint32_t row = pick(20);
      const uint32_t column = pick(20);
      shards.push_back(shard(id, 0, {84, 84}, ranges({{row, row + 64}, {column, column + 64}}), precision,
                             orders[pick(3)]));
    }
    // View height and width in [1, 64], shared by both sides so that the shapes match.
    const uint32_t rows = 1 + pick(64);
    const uint32_t columns = 1 + pick(64);
    const auto place = [&](const BlockValue& s, uint32_t h, uint32_t w) {
      // Offsets in [0, 64 - h] keep the view inside its shard's 64-row window. For h = 64 the
      // offset is always 0.
      const uint32_t row = s.extents[0].start + pick(64 - h + 1);
      const uint32_t column = s.extents[1].start + pick(64 - w + 1);
      return ranges({{row, row + h}, {column, column + w}});
    };
    const auto result = micro_panel_mappings(
        shards, {pair(0, place(shards[0], rows, columns), 1, place(shards[1], rows, columns))});
    // Views fit their shards and match in shape, so an error here is a failure. A refusal only
    // counts toward the refused total.
    ASSERT_TRUE(result) << result.error().message();
    if (!*result) {
      ++refused;
      continue;
    }
    // Only Physical pieces are checked for word alignment; panel-order results are skipped.
    if ((*result)->order != CopyOrder::Physical) continue;
    ++physical;
    for (const ViewPair& p : (*result)->pairs) {
      // Shard ids 0 and 1 equal their positions in shards, so index() picks the right BlockValue.
      const BlockValue& from = shards[p.source.shard.index()];
      const BlockValue& to = shards[p.destination.shard.index()];
      // Each side of a piece is traversed physically within its own shard's storage. Both sides
      // must be aligned and must move the same number of bytes.
      const auto source = traversal_facts(TensorStorage{from.tensor_type.format, from.extents}, p.source.extents,
                                          CopyOrder::Physical);
      const auto destination = traversal_facts(TensorStorage{to.tensor_type.format, to.extents},
                                               p.destination.extents, CopyOrder::Physical);
      ASSERT_TRUE(source && destination);
      EXPECT_FALSE(source->misaligned);
      EXPECT_FALSE(destination->misaligned);
      EXPECT_EQ(source->bytes, destination->bytes);
    }
  }
  // Both outcomes occur.
  EXPECT_GT(physical, 20u);
  EXPECT_GT(refused, 20u);
}

// Memos kept over many copies of equally shaped pairs, on shards at other
// places, answer as a fresh computation does; so do pairs whose pieces fail.
TEST(MicroPanelMappings, RememberedPairsAnswerAsFreshOnes) {
  std::mt19937 rng(4711);
  const auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  using K = BlockMajorOrder::Kind;
  // The last order is the F8 block-major layout and is used only for F8. F16 sides pick among the
  // first three orders.
  const ElementOrder orders[] = {matrix, transposed, ElementOrder::amp(AmpOrder::TransposedLeft),
                                 ElementOrder::block_major({K::Matrix, 32, 16})};
  FactsMemo facts;
  MicroPairMemo remembered;
  size_t physical = 0;
  size_t refused = 0;
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    const Precision precision = pick(2) == 0 ? Precision::f16() : Precision::f8f143(0);
    const ElementOrder& source_order = orders[precision.kind == Precision::Kind::F16 ? pick(3) : 3];
    const ElementOrder& destination_order = orders[precision.kind == Precision::Kind::F16 ? pick(3) : 3];
    const uint32_t rows = 1 + pick(48);
    const uint32_t columns = 1 + pick(48);
    // Shard start row and column per side in [0, 15]. The offsets below place each view inside its
    // side's 64x64 window.
    const uint32_t starts[2][2] = {{pick(16), pick(16)}, {pick(16), pick(16)}};
    const uint32_t offsets[2][2] = {{pick(64 - rows + 1), pick(64 - columns + 1)},
                                    {pick(64 - rows + 1), pick(64 - columns + 1)}};
    // The same relative pair on shards moved by a few places, twice each,
    // and now and then a pair reaching past its destination shard.
    for (int copy = 0; copy < 3; ++copy) {
      // The first copy is unmoved. Later copies shift both shard and view by 16 * pick(3) +
      // pick(2), for example 16 * 2 + 1 = 33, so the pair is unchanged relative to its shards.
      const uint32_t moved = copy == 0 ? 0 : 16 * pick(3) + pick(2);
      std::vector<BlockValue> shards;
      Pairs pairs;
      Extents sides[2];
      for (uint32_t id = 0; id < 2; ++id) {
        const uint32_t row = starts[id][0] + moved;
        const uint32_t column = starts[id][1] + moved;
        shards.push_back(shard(id, 0, {96, 96}, ranges({{row, row + 64}, {column, column + 64}}), precision,
                               id == 0 ? source_order : destination_order));
        const uint32_t r = row + offsets[id][0];
        const uint32_t c = column + offsets[id][1];
        sides[id] = ranges({{r, r + rows}, {c, c + columns}});
      }
      // Now and then, on the third copy, the destination view reaches one row past its shard's
      // physical end, so the pieces fail. The memoized answer must still equal the fresh error.
      if (copy == 2 && pick(8) == 0) sides[1][0].physical_end = shards[1].extents[0].physical_end + 1;
      pairs.push_back(pair(0, sides[0], 1, sides[1]));
      const Result fresh = micro_panel_mappings(shards, pairs);
      // Asked twice, so the second answer can come from the memo. Each ask works on its own copy
      // of the pairs because the call takes its argument.
      for (int ask = 0; ask < 2; ++ask) {
        Pairs taken = pairs;
        // facts and remembered persist across all rounds, so later rounds may be answered from
        // entries stored earlier.
        EXPECT_EQ(take_micro_panel_mappings(shards, taken, facts, remembered), fresh);
      }
      if (fresh && *fresh && (*fresh)->order == CopyOrder::Physical) ++physical;
      if (fresh && !*fresh) ++refused;
    }
  }
  // Both outcomes occur, and most cut pairs were answered from the memo.
  EXPECT_GT(physical, 80u);
  EXPECT_GT(refused, 500u);
  // Memo entries must exist, but fewer than half as many as physical answers, so most physical
  // pairs reused an entry.
  EXPECT_GT(remembered.size(), 25u);
  EXPECT_LT(2 * remembered.size(), physical);
}

// Taking the pairs answers as copying them does; a refusal gives them back
// as they were, also after their row padding grew.
TEST(MicroPanelMappings, TakingThePairsAnswersAsCopyingThem) {
  // Shard 1 stores rows from 6 to physical end 38, so its panels are counted from row 6. Shard 2
  // is row-major, with no panels, and shard 3 is AMP transposed-left.
  const std::vector<BlockValue> shards{
      shard(0, 0, {27, 16}, boxes({{0, 27, 32}, {0, 16, 16}}), Precision::f16(), matrix),
      shard(1, 0, {27, 16}, boxes({{6, 27, 38}, {0, 16, 16}}), Precision::f16(), matrix),
      shard(2, 0, {27, 16}, boxes({{0, 27, 32}, {0, 16, 16}}), Precision::f16(), ElementOrder::row_major()),
      shard(3, 0, {27, 16}, boxes({{0, 27, 32}, {0, 16, 16}}), Precision::f16(),
            ElementOrder::amp(AmpOrder::TransposedLeft))};
  struct Case {
    const char* name;
    Pairs pairs;
    bool answered;
  };
  // In the second case, source [0, 20) meets destination [6, 26). The source boundary 16 matches
  // destination row 22, which is also 6 + 16, a destination boundary, so that is where the pair is
  // cut.
  const Case cases[] = {
      {"panels line up after padding", {pair(0, ranges({{0, 27}, {0, 16}}), 3, ranges({{0, 27}, {0, 16}}))}, true},
      {"cut at panel boundaries", {pair(0, ranges({{0, 20}, {0, 16}}), 1, ranges({{6, 26}, {0, 16}}))}, true},
      {"no panel storage", {pair(0, ranges({{0, 27}, {0, 16}}), 2, ranges({{0, 27}, {0, 16}}))}, false},
      // Rows [9, 27) grow to 32 on both sides, then a 7-row piece is not
      // whole words; the first pair was cut already.
      {"refused after growing",
       {pair(0, ranges({{0, 20}, {0, 16}}), 1, ranges({{6, 26}, {0, 16}})),
        pair(0, ranges({{9, 27}, {0, 16}}), 1, ranges({{9, 27}, {0, 16}}))},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result copied = micro_panel_mappings(shards, c.pairs);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->has_value(), c.answered);
    // A fresh facts memo per case keeps the cases independent.
    FactsMemo memo;
    Pairs pairs = c.pairs;
    // take_micro_panel_mappings may rewrite pairs in place. A refusal must leave them equal to the
    // input, checked below.
    EXPECT_EQ(take_micro_panel_mappings(shards, pairs, memo), copied);
    if (!c.answered) {
      EXPECT_EQ(pairs, c.pairs);
    }
  }
}

TEST(MicroPanelMappings, NoPairs) {
  // No pairs is a success with an empty physical mapping, not a refusal.
  EXPECT_EQ(micro_panel_mappings({}, {}), Result(OrderedPairs{{}, CopyOrder::Physical}));
}

TEST(ExtendPanelRowPadding, UpToTheNextPanelAsFarAsBothHaveRoom) {
  // Both tensors have 27 rows: 5 short of a 16-row panel boundary.
  const BlockValue source = shard(0, 0, {27, 16}, boxes({{0, 27, 32}, {0, 16, 16}}), Precision::f16(), matrix);
  BlockValue destination = shard(1, 0, {27, 16}, boxes({{16, 27, 32}, {0, 16, 16}}), Precision::f16(), matrix);
  Extents s = boxes({{8, 27, 27}, {0, 16, 16}});
  Extents d = boxes({{16, 27, 27}, {0, 16, 16}});
  // Both views end at the last real row 27, and both shards store rows up to 32, so each view's
  // physical end grows from 27 to 32.
  extend_panel_row_padding(source, s, destination, d);
  EXPECT_EQ(s, boxes({{8, 27, 32}, {0, 16, 16}}));
  EXPECT_EQ(d, boxes({{16, 27, 32}, {0, 16, 16}}));
  extend_panel_row_padding(source, s, destination, d);  // idempotent
  EXPECT_EQ(s, boxes({{8, 27, 32}, {0, 16, 16}}));
  // Only 3 padding rows on the destination: both grow by 3.
  destination.extents[0].physical_end = 30;
  s = boxes({{8, 27, 27}, {0, 16, 16}});
  d = boxes({{16, 27, 27}, {0, 16, 16}});
  extend_panel_row_padding(source, s, destination, d);
  EXPECT_EQ(s, boxes({{8, 27, 30}, {0, 16, 16}}));
  EXPECT_EQ(d, boxes({{16, 27, 30}, {0, 16, 16}}));
  // A view that stops before the last row takes nothing.
  s = boxes({{8, 26, 26}, {0, 16, 16}});
  d = boxes({{16, 27, 27}, {0, 16, 16}});
  extend_panel_row_padding(source, s, destination, d);
  EXPECT_EQ(s, boxes({{8, 26, 26}, {0, 16, 16}}));
  EXPECT_EQ(d, boxes({{16, 27, 27}, {0, 16, 16}}));
  // Row-major storage has no panels.
  const BlockValue rows = shard(1, 0, {27, 16}, boxes({{16, 27, 32}, {0, 16, 16}}));
  // s is reset within the call. The destination is built without an order argument, is row-major
  // per the comment above, and nothing grows.
  extend_panel_row_padding(source, s = boxes({{8, 27, 27}, {0, 16, 16}}), rows, d);
  EXPECT_EQ(s, boxes({{8, 27, 27}, {0, 16, 16}}));
}

TEST(SplitMappingAtPanelBoundaries, CutsAtEitherSidesBoundaries) {
  using Pieces = std::vector<std::pair<ShardExtent, ShardExtent>>;
  const ShardExtent source{0, 8, 40, 40};
  const ShardExtent destination{1, 0, 32, 32};
  // With panels of 16 rows on both sides, cuts fall at source 16 and 32 and at source 24, which is
  // destination 16. The result is four pieces.
  EXPECT_EQ(split_mapping_at_panel_boundaries(source, 0, destination, 0, 16, 16),
            (Pieces{{{0, 8, 16, 16}, {1, 0, 8, 8}},
                    {{0, 16, 24, 24}, {1, 8, 16, 16}},
                    {{0, 24, 32, 32}, {1, 16, 24, 24}},
                    {{0, 32, 40, 40}, {1, 24, 32, 32}}}));
  // Panels counted from the shard start; a tail wholly in padding keeps
  // its logical end at its start.
  EXPECT_EQ(split_mapping_at_panel_boundaries({0, 4, 18, 36}, 4, {0, 0, 14, 32}, 0, 16, 32),
            (Pieces{{{0, 4, 18, 20}, {0, 0, 14, 16}}, {{0, 20, 20, 36}, {0, 16, 16, 32}}}));
  // Views of zero length give no pieces.
  EXPECT_EQ(split_mapping_at_panel_boundaries({0, 3, 3, 3}, 0, {0, 5, 5, 5}, 0, 16, 16), Pieces{});
}

TEST(SplitMappingAtPanelBoundaries, EachSideCountsPanelsFromItsOwnShardStart) {
  using Pieces = std::vector<std::pair<ShardExtent, ShardExtent>>;
  // The destination view starts at its shard's start (4), the source at 0:
  // both sides are panel aligned, so the cuts fall every 16 on both.
  EXPECT_EQ(split_mapping_at_panel_boundaries({0, 0, 32, 32}, 0, {1, 4, 36, 36}, 4, 16, 16),
            (Pieces{{{0, 0, 16, 16}, {1, 4, 20, 20}}, {{0, 16, 32, 32}, {1, 20, 36, 36}}}));
}

TEST(SplitMappingAtPanelBoundaries, Mismatches) {
  // Each call below breaks one rule and must be rejected.
  const auto invalid = std::unexpected(ExpansionError::invalid_operator_plan());
  // Logical lengths differ: 16 against 15.
  EXPECT_EQ(split_mapping_at_panel_boundaries({0, 0, 16, 16}, 0, {0, 0, 15, 16}, 0, 16, 16), invalid);
  // Physical lengths differ: 16 against 17.
  EXPECT_EQ(split_mapping_at_panel_boundaries({0, 0, 16, 16}, 0, {0, 0, 16, 17}, 0, 16, 16), invalid);
  // The source view starts at 4, before its shard start 5.
  EXPECT_EQ(split_mapping_at_panel_boundaries({0, 4, 20, 20}, 5, {0, 0, 16, 16}, 0, 16, 16), invalid);
  // The destination view starts at 4, before its shard start 5.
  EXPECT_EQ(split_mapping_at_panel_boundaries({0, 0, 16, 16}, 0, {0, 4, 20, 20}, 5, 16, 16), invalid);
  // The source start sits near the top of the uint32 range, so the next panel boundary would lie
  // past it. The call must still succeed with one piece.
  EXPECT_EQ(split_mapping_at_panel_boundaries({0, 0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFFFu}, 0, {0, 0, 15, 15}, 0, 16, 16)
                ->size(),
            1u);
}

}  // namespace

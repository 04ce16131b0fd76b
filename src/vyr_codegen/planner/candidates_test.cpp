/*
 * Checks the planner's candidate helpers through their observable results: which default layouts a
 * tensor of a given shape, precision and tile count may take, how Layout orders itself field by
 * field, how boundary values and whole boundaries compare and hash, how Candidate::inputs turns a
 * map of graph values into a fragment with inputs and bindings, and how deferred_parameters sizes
 * bound parameters. Expected layout lists are written in ascending Layout order, because listed
 * copies a std::set into a vector.
 */
#include "vyr_codegen/planner/candidates.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vyr_codegen/mid/testing.hpp"
#include "vyr_codegen/planner/testing.hpp"

namespace {

using vyr_codegen::planner::testing::linear;
using vyr_codegen::planner::testing::ok;
using namespace vyr_codegen::planner::candidates;
using vyr_codegen::graph::GraphError;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::InputKind;
using vyr_codegen::mid::MidInput;
using vyr_codegen::mid::MidValue;
using vyr_codegen::tensor::layout::AmpOrder;
using vyr_codegen::tensor::layout::AxisTiling;
using vyr_codegen::tensor::layout::BlockMajorOrder;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::MemoryClass;
using vyr_codegen::tensor::layout::Padding;
using vyr_codegen::tensor::layout::TensorAxis;
namespace testing = vyr_codegen::mid::testing;

// Copies the set in its iteration order, which is ascending by Layout's operator<, so every
// expected vector below must be sorted the same way; the right members in the wrong order still
// fail the comparison.
std::vector<Layout> listed(const std::set<Layout>& set) { return {set.begin(), set.end()}; }

// Shape [1, 64, 256] in F16 on 64 tiles: 16384 elements make 4096 granule blocks, and a single
// leading 1 also makes the matrix eligible for row sharding; row_sharded sorts before linear.
TEST(DefaultLayouts, RowsAndGranulesOfAMatrix) {
  // Blocks of 4 elements: 4096 blocks, 64 per tile; rows: 64 rows, one each.
  EXPECT_EQ(listed(default_layouts({1, 64, 256}, Precision::f16(), 64)),
            (std::vector<Layout>{Layout::row_sharded(64), linear(64, 4)}));
}

// 7 × 3 = 21 F32 elements; with the F32 granule of 2 that is ceil(21 / 2) = 11 blocks, one per
// tile, so only 11 of the 64 tiles are used and no row layout is offered.
TEST(DefaultLayouts, LastAxisNotAWholeNumberOfGranules) {
  // Rows of 12 bytes; 3 is not a multiple of the granule 2: 11 blocks of 2.
  EXPECT_EQ(listed(default_layouts({7, 3}, Precision::f32(), 64)), (std::vector<Layout>{linear(11, 2)}));
}

// A row of 3 F16 elements is 6 bytes, not a whole word: on two tiles no layout qualifies, while a
// single tile still gets the one granule-sized linear layout.
TEST(DefaultLayouts, SubWordRowsAreOnlyAllowedOnOneTile) {
  EXPECT_TRUE(default_layouts({8, 3}, Precision::f16(), 2).empty());
  EXPECT_EQ(listed(default_layouts({8, 3}, Precision::f16(), 1)), (std::vector<Layout>{linear(1, 4)}));
  // Rows of exactly one word, and rank 1, are fine on several tiles.
  EXPECT_EQ(default_layouts({8, 2}, Precision::f16(), 2).size(), 1u);
  // F8 rows of 4 elements are exactly one word and pass; rows of 5 are not, so the set is empty.
  EXPECT_EQ(default_layouts({8, 4}, Precision::f8f143(0), 2).size(), 1u);
  EXPECT_TRUE(default_layouts({8, 5}, Precision::f8f143(0), 2).empty());
  // Rank 1 has no rows to split: 3 elements fit one F16 block of 4, placed on one tile.
  EXPECT_EQ(listed(default_layouts({3}, Precision::f16(), 2)), (std::vector<Layout>{linear(1, 4)}));
}

// Granules are 8, 4 and 2 elements for F8, F16 and F32, for the F8 scale exponents tried here; 64
// F8 elements are 8 blocks of 8, spread over 8 of the 64 tiles.
TEST(DefaultLayouts, GranulePerPrecision) {
  EXPECT_EQ(element_granule(Precision::f8f143(-3)), 8u);
  EXPECT_EQ(element_granule(Precision::f16()), 4u);
  EXPECT_EQ(element_granule(Precision::f32()), 2u);
  EXPECT_EQ(listed(default_layouts({64}, Precision::f8f143(2), 64)), (std::vector<Layout>{linear(8, 8)}));
}

// Expected tile use follows ceil(blocks / ceil(blocks / tiles)): blocks are spread with the
// per-tile count rounded up, so some tiles can receive nothing.
TEST(DefaultLayouts, TilesThatReceiveData) {
  struct Case {
    uint32_t elements;
    uint16_t tiles;
    uint16_t used;
  };
  // F16: blocks of 4 elements.
  const Case cases[] = {
      {10, 4, 3},  // 3 blocks, one per tile
      {40, 4, 4},  // 10 blocks, 3 per tile: 4 tiles
      {36, 4, 3},  // 9 blocks, 3 per tile: 3 tiles
      {44, 4, 4},  // 11 blocks, 3 per tile
      {4, 4, 1},
  };
  // Each case must yield exactly one linear layout; the streamed message names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(listed(default_layouts({c.elements}, Precision::f16(), c.tiles)),
              (std::vector<Layout>{linear(c.used, 4)}))
        << c.elements << " elements on " << c.tiles;
  }
}

// A leading axis of 2 rules out row sharding; 128 elements give 32 granule blocks and 16 row
// blocks of 8, each placed on 4 tiles.
TEST(DefaultLayouts, LeadingAxesOtherThanOneKeepRowBlocksLinear) {
  // [2, 8, 8]: blocks of 4 and of 8 (a row), both linear: 32 and 16 blocks
  // over 4 tiles.
  EXPECT_EQ(listed(default_layouts({2, 8, 8}, Precision::f16(), 4)), (std::vector<Layout>{linear(4, 4), linear(4, 8)}));
  // Rows of a plain matrix are split by rows.
  EXPECT_EQ(listed(default_layouts({1, 1, 8, 8}, Precision::f16(), 4)),
            (std::vector<Layout>{Layout::row_sharded(4), linear(4, 4)}));
}

// A rank-0 shape is one element and so one F32 block on one tile, even with 8 tiles available.
TEST(DefaultLayouts, ScalarsEmptyAxesAndNoTiles) {
  EXPECT_EQ(listed(default_layouts({}, Precision::f32(), 8)), (std::vector<Layout>{linear(1, 2)}));
  // No row block of zero elements: only the granule.
  EXPECT_EQ(listed(default_layouts({4, 0}, Precision::f16(), 1)), (std::vector<Layout>{linear(1, 4)}));
  // Zero tiles allow no layout at all.
  EXPECT_TRUE(default_layouts({8, 8}, Precision::f16(), 0).empty());
}

// Each case builds two layouts from the same base, differing in one field, and checks that the
// comparison is strict in both directions and that a std::set puts the smaller first; together the
// cases fix the precedence of order, tiling and memory class and, inside an axis, of each field in
// turn.
TEST(LayoutOrder, ComparesFieldsInDeclaredOrder) {
  // The cases rely on this base: its first tiling axis counts from the end with a number below 3,
  // has no tile stride and rejects padding, and it has fewer than 5 tiles.
  const Layout base = Layout::row_sharded(4);
  struct Case {
    const char* what;
    std::function<void(Layout&)> smaller;
    std::function<void(Layout&)> larger;
  };
  // Returns a mutator that replaces the whole element order.
  const auto order = [](ElementOrder o) { return [o](Layout& l) { l.order = o; }; };
  const auto block = [](BlockMajorOrder::Kind k, uint16_t r, uint16_t c) {
    return ElementOrder::block_major({k, r, c});
  };
  // Returns a mutator applied to the first tiling axis only.
  const auto axis = [](std::function<void(AxisTiling&)> f) { return [f](Layout& l) { f(l.tiling.axes[0]); }; };
  // Leaves the base as is, for cases where the base itself is the smaller or the larger side.
  const auto none = [](Layout&) {};
  const Case cases[] = {
      {"row-major before block-major", none, order(block(BlockMajorOrder::Kind::Matrix, 16, 16))},
      {"block-major before amp", order(block(BlockMajorOrder::Kind::TransposedMatrix, 64, 64)),
       order(ElementOrder::amp(AmpOrder::Left))},
      {"matrix before transposed", order(block(BlockMajorOrder::Kind::Matrix, 64, 64)),
       order(block(BlockMajorOrder::Kind::TransposedMatrix, 16, 16))},
      {"row block", order(block(BlockMajorOrder::Kind::Matrix, 16, 64)),
       order(block(BlockMajorOrder::Kind::Matrix, 32, 16))},
      {"column block", order(block(BlockMajorOrder::Kind::Matrix, 16, 16)),
       order(block(BlockMajorOrder::Kind::Matrix, 16, 32))},
      {"left before transposed-left", order(ElementOrder::amp(AmpOrder::Left)),
       order(ElementOrder::amp(AmpOrder::TransposedLeft))},
      {"transposed-left before transposed-right", order(ElementOrder::amp(AmpOrder::TransposedLeft)),
       order(ElementOrder::amp(AmpOrder::TransposedRight))},
      {"order before tiling", [](Layout& l) { l.tiling.tile_count = 9; },
       order(ElementOrder::amp(AmpOrder::Left))},
      {"tile count", none, [](Layout& l) { l.tiling.tile_count = 5; }},
      {"replicas", [](Layout& l) { l.tiling.tile_count = 1; }, [](Layout& l) { l.tiling.replicas = 2; }},
      {"axis list prefix", none, [](Layout& l) { l.tiling.axes.push_back(l.tiling.axes[0]); }},
      {"from-start before from-end", axis([](AxisTiling& a) { a.axis = TensorAxis::from_start(7); }), none},
      {"from-end before linear", none, axis([](AxisTiling& a) { a.axis = TensorAxis::linear(); })},
      {"axis number", none, axis([](AxisTiling& a) { a.axis = TensorAxis::from_end(3); })},
      {"partitions", none, axis([](AxisTiling& a) { a.partitions = 5; })},
      {"padding groups", none, axis([](AxisTiling& a) { a.padding_groups = 2; })},
      {"block size", none, axis([](AxisTiling& a) { a.block_size = 2; })},
      {"padding multiple", none, axis([](AxisTiling& a) { a.padding_multiple = 2; })},
      {"shard padding multiple", none, axis([](AxisTiling& a) { a.shard_padding_multiple = 2; })},
      {"reject before zero", none, axis([](AxisTiling& a) { a.padding = Padding::Zero; })},
      {"no stride before a stride", none, axis([](AxisTiling& a) { a.tile_stride = 0; })},
      {"stride", axis([](AxisTiling& a) { a.tile_stride = 1; }), axis([](AxisTiling& a) { a.tile_stride = 2; })},
      {"standard before interleaved", none, [](Layout& l) { l.memory_class = MemoryClass::Vyr21Interleaved; }},
      {"tiling before memory class", [](Layout& l) { l.memory_class = MemoryClass::Vyr21Interleaved; },
       [](Layout& l) { l.tiling.replicas = 2; }},
  };
  for (const Case& c : cases) {
    Layout a = base;
    Layout b = base;
    c.smaller(a);
    c.larger(b);
    EXPECT_LT(a, b) << c.what;
    EXPECT_FALSE(b < a) << c.what;
    // A set built from {b, a} must iterate a first, showing that sorted containers agree with
    // operator<.
    EXPECT_EQ(listed({b, a}).front(), a) << c.what;
  }
}

// Each case differs from the plain value in one part of its type or owner map; equality must
// follow that difference exactly, and the fixed hash must agree with equality in every case,
// including differing for each unequal one.
TEST(BoundaryValue, EqualityAndHashCoverTypeAndOwners) {
  const TensorType t = testing::f16({8, 8}, Layout::row_sharded(2));
  const BoundaryValue plain{t, OwnerMap{}};
  const vyr_support::FixedHash<BoundaryValue> hash;
  struct Case {
    const char* what;
    BoundaryValue value;
    bool equal;
  };
  const Case cases[] = {
      {"same", BoundaryValue{t, OwnerMap{}}, true},
      {"shape", BoundaryValue{testing::f16({8, 16}, Layout::row_sharded(2)), OwnerMap{}}, false},
      {"precision", BoundaryValue{TensorType{t.shape, {Precision::f32(), t.format.layout}}, OwnerMap{}}, false},
      {"scale exponent",
       BoundaryValue{TensorType{t.shape, {Precision::f8f143(1), t.format.layout}}, OwnerMap{}}, false},
      {"layout", BoundaryValue{testing::f16({8, 8}, Layout::row_sharded(4)), OwnerMap{}}, false},
      {"rotation", BoundaryValue{t, OwnerMap{1, nullptr}}, false},
      {"explicit list", BoundaryValue{t, OwnerMap::from_tiles({0, 1})}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value == plain, c.equal) << c.what;
    EXPECT_EQ(hash(c.value) == hash(plain), c.equal) << c.what;
  }
  // Explicit lists compare by content.
  const BoundaryValue a{t, OwnerMap::from_tiles({3, 1})};
  const BoundaryValue b{t, OwnerMap::from_tiles({3, 1})};
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash(a), hash(b));
  EXPECT_NE(a, (BoundaryValue{t, OwnerMap::from_tiles({3, 1, 2})}));

  // contains finds b by equality, not identity; a value differing only in rotation, or an empty
  // list, yields false.
  const std::vector<BoundaryValue> list{a, plain};
  EXPECT_TRUE(contains(list, b));
  EXPECT_FALSE(contains(list, BoundaryValue{t, OwnerMap{2, nullptr}}));
  EXPECT_FALSE(contains({}, plain));
}

// Boundary hashes cover keys, values and the number of entries, and do not depend on the order the
// pairs are written in.
TEST(BoundaryHash, WholeMapsHashByContent) {
  const BoundaryValue x{testing::f16({8, 8}, Layout::row_sharded(2)), OwnerMap{}};
  const BoundaryValue y{testing::f16({8, 8}, Layout::row_sharded(4)), OwnerMap{}};
  const BoundaryHash hash;
  EXPECT_EQ(hash(Boundary{{ValueId(1), x}, {ValueId(2), y}}), hash(Boundary{{ValueId(2), y}, {ValueId(1), x}}));
  EXPECT_NE(hash(Boundary{{ValueId(1), x}}), hash(Boundary{{ValueId(1), y}}));
  EXPECT_NE(hash(Boundary{{ValueId(1), x}}), hash(Boundary{{ValueId(2), x}}));
  EXPECT_NE(hash(Boundary{{ValueId(1), x}}), hash(Boundary{{ValueId(1), x}, {ValueId(2), y}}));
  EXPECT_NE(hash(Boundary{}), hash(Boundary{{ValueId(1), x}}));
}

// With no boundary values the fragment is empty, its estimate is the default one, and the tile
// count and next operation number come straight from the third and fourth arguments.
TEST(CandidateInputs, EmptyMapGivesAnEmptyFragment) {
  HighGraph g;
  const Candidate c = Candidate::inputs(g, {}, 64, 3);
  EXPECT_TRUE(c.fragment.inputs.empty());
  EXPECT_TRUE(c.fragment.values.empty());
  EXPECT_TRUE(c.fragment.operations.empty());
  EXPECT_TRUE(c.fragment.outputs.empty());
  EXPECT_EQ(c.fragment.estimate, vyr_codegen::estimate::mid::MidEstimate{});
  EXPECT_EQ(c.fragment.tile_count, 64);
  EXPECT_EQ(c.next_operation, 3u);
  EXPECT_TRUE(c.bindings.empty());
}

// Inputs come out in ValueId order: host inputs and parameters keep their graph names and kinds,
// while h, the result of an add, is named value.N after its id and enters as a host input.
TEST(CandidateInputs, OneInputPerValueInValueOrder) {
  HighGraph g;
  const ValueId x = ok(g.host_input("x", {8, 8}));
  const ValueId w = ok(g.parameter("w", {8, 8}));
  const ValueId h = ok(g.add(x, w));
  const TensorType t = testing::f16({8, 8}, Layout::row_sharded(2));
  const OwnerMap rotated{1, nullptr};
  // w arrives with a rotated owner map, which must be kept on its mid value rather than replaced
  // by the plain one.
  const Candidate c = Candidate::inputs(g, {{h, {t, OwnerMap{}}}, {w, {t, rotated}}, {x, {t, OwnerMap{}}}}, 2, 1);
  const std::vector<MidInput> inputs{{"x", MidValueId(0), InputKind::HostInput},
                                     {"w", MidValueId(1), InputKind::Parameter},
                                     {fmt::format("value.{}", h.value), MidValueId(2), InputKind::HostInput}};
  EXPECT_EQ(c.fragment.inputs, inputs);
  // Each mid value is its own root, records its graph value as origin and takes the next id in
  // input order.
  const std::vector<MidValue> values{{MidValueId(0), OwnerMap{}, t, x, MidValueId(0)},
                                     {MidValueId(1), rotated, t, w, MidValueId(1)},
                                     {MidValueId(2), OwnerMap{}, t, h, MidValueId(2)}};
  EXPECT_EQ(c.fragment.values, values);
  // bindings maps every bound graph value to the mid value that now holds it.
  EXPECT_EQ(c.bindings, (std::map<ValueId, MidValueId>{{x, MidValueId(0)}, {w, MidValueId(1)}, {h, MidValueId(2)}}));
  EXPECT_TRUE(c.fragment.outputs.empty());
}

// Equality covers the fragment, including its estimate and tile count, and the bindings, but not
// next_operation: inputs built with next operations 1 and 5 compare equal.
TEST(CandidateEquality, FragmentAndBindingsButNotTheNextOperation) {
  HighGraph g;
  const ValueId x = ok(g.host_input("x", {8, 8}));
  const Boundary values{{x, {testing::f16({8, 8}, Layout::row_sharded(2)), OwnerMap{}}}};
  const Candidate a = Candidate::inputs(g, values, 2, 1);
  EXPECT_EQ(a, Candidate::inputs(g, values, 2, 5));
  // An extra binding, even for a graph value the fragment does not hold, makes the candidates
  // differ.
  Candidate rebound = a;
  rebound.bindings[ValueId(9)] = MidValueId(0);
  EXPECT_NE(a, rebound);
  Candidate costed = a;
  costed.fragment.estimate.cost.cycles = 1;
  EXPECT_NE(a, costed);
  EXPECT_NE(a, Candidate::inputs(g, values, 4, 1));
}

// Sizes are logical bytes, the shape product times the element size, ignoring layout: [3, 5] in
// F32 is 15 × 4 = 60, [7] in F8 is 7, and a product that overflows 64 bits saturates to the
// maximum.
TEST(DeferredParameters, LogicalSizesOfTheBoundValues) {
  HighGraph g;
  const ValueId w = ok(g.parameter("w", {3, 5}));
  // (2^32 − 1)² × 4 elements at 2 bytes each exceeds 2^64, so this parameter's size saturates.
  const ValueId v = ok(g.parameter("v", {0xFFFFFFFF, 0xFFFFFFFF, 4}));
  const ValueId u = ok(g.parameter("u", {7}));
  // Padding and tiling do not count: 15 elements of 4 bytes.
  const Candidate c = Candidate::inputs(
      g,
      {{w, {TensorType{{3, 5}, {Precision::f32(), Layout::row_sharded(2)}}, OwnerMap{}}},
       {v, {TensorType{{0xFFFFFFFF, 0xFFFFFFFF, 4}, {Precision::f16(), Layout::row_sharded(1)}}, OwnerMap{}}},
       {u, {TensorType{{7}, {Precision::f8f143(2), Layout::logical_linear(1, 8)}}, OwnerMap{}}}},
      2, 1);
  // Results follow the order of the requested ids, not the graph's, and an id with no bound value,
  // such as 40, gets no size.
  const std::vector<vyr_codegen::planner::budget::Deferred> expected{
      {w, 60}, {v, std::numeric_limits<uint64_t>::max()}, {u, 7}, {ValueId(40), std::nullopt}};
  EXPECT_EQ(deferred_parameters(c, {ValueId(40), u, w, v}), expected);
  // An empty request gives an empty list.
  EXPECT_TRUE(deferred_parameters(c, {}).empty());
}

}  // namespace

/*
 * Checks copy composition and the copy helpers. Chain builds four f16 values linked by three
 * staged copies, and compose runs compose_region on the graph and renders the operations that
 * survive. Each expectation therefore reads as the fused result, written as input→result, offsets
 * and policy. Each test changes one admission or chaining rule against that baseline. Case tables
 * then cover CoordinateMapping::compose, fits, default_copy_policy and independent_copy_prefix.
 */
#include "vyr_codegen/mid/copy.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/mid/testing.hpp"

namespace {

using namespace vyr_codegen::mid;
using namespace vyr_codegen::mid::testing;
using Kind = MidOperationKind;

// Each operation renders as "in->out", with offsets and policy added only for copies and " view"
// when the mapping has a view. Every operation must have at least one input and one result.
std::string operations_text(const std::vector<MidOperation>& ops) {
  std::string out;
  for (const MidOperation& op : ops) {
    const auto* c = op.kind.get_if<Kind::Copy>();
    out += fmt::format("{}->{}", op.inputs[0].value, op.results[0].value);
    if (c) out += fmt::format(" {} {}", vyr_support::debug(c->mapping.offsets), vyr_support::debug(c->policy));
    out += c && c->mapping.view ? " view; " : "; ";
  }
  return out;
}

// Staged copies a -> b -> c -> d: a [8, 8], b [7, 8], c [7, 6], d [4, 6].
struct Chain {
  GraphBuilder b;
  MidValueId va, vb, vc, vd;

  // Each copy's offsets place the destination box inside its source: b's [7, 8] at offset 1 in a's
  // [8, 8], c's [7, 6] at [0, 2] in b, d's [4, 6] at 3 in c.
  explicit Chain(std::vector<Layout> layouts = {row_major(), row_major(), row_major(), row_major()},
                 std::vector<CopyPolicy> policies = {CopyPolicy::Automatic, CopyPolicy::Automatic,
                                                     CopyPolicy::Automatic}) {
    va = b.input(f16({8, 8}, layouts[0]));
    vb = b.value(f16({7, 8}, layouts[1]));
    vc = b.value(f16({7, 6}, layouts[2]));
    vd = b.value(f16({4, 6}, layouts[3]));
    b.add(copy(va, vb, offsets({1}), policies[0]));
    b.add(copy(vb, vc, offsets({0, 2}), policies[1]));
    b.add(copy(vc, vd, offsets({3}), policies[2]));
    b.graph.outputs = {vd};
  }
  // The graph's outputs serve as the region's yields, so an output counts as one more read.
  std::string compose() {
    compose_region(b.graph.operations, b.graph.values, b.graph.outputs);
    return operations_text(b.graph.operations);
  }
};

TEST(ComposeRegion, FusesAChainOfStagedCopies) {
  Chain c;
  // Offsets accumulate: [1] then [0, 2] gives [1, 2], and adding [3] gives [4, 2].
  EXPECT_EQ(c.compose(), "0->3 [4, 2] Automatic; ");
  EXPECT_EQ(c.b.graph.operations[0].kind,
            (MidOperationKind{Kind::Copy{offsets({4, 2}), CopyPolicy::Automatic, PackingPolicy::Staged}}));
  // The fused values stay in the graph, defined by nothing.
  EXPECT_EQ(c.b.graph.values.size(), 4u);
}

TEST(ComposeRegion, AValueReadTwiceStopsTheChain) {
  Chain c;
  // b is now read by the second copy and as an output, so a→b stays; b→c and c→d still fuse,
  // giving [0, 2] + [3] = [3, 2].
  c.b.graph.outputs = {c.vb, c.vd};
  EXPECT_EQ(c.compose(), "0->1 [1] Automatic; 1->3 [3, 2] Automatic; ");
}

TEST(ComposeRegion, OtherOperationsInterruptChains) {
  Chain c;
  const MidValueId g = c.b.value(f16({4, 4}));
  // The GeLU at index 1 clears the producer map, so b→c finds no producer for b; c→d can still
  // absorb b→c.
  c.b.graph.operations.insert(c.b.graph.operations.begin() + 1, gelu(c.va, g));
  c.b.graph.outputs = {c.vd, g};
  // The copies around the GeLU do not fuse; the last two still do.
  EXPECT_EQ(c.compose(), "0->1 [1] Automatic; 0->4; 1->3 [3, 2] Automatic; ");
}

TEST(ComposeRegion, UnstagedCopiesNeverFuseAndClearTheProducers) {
  struct Case {
    const char* name;
    CopyPolicy policy;
    PackingPolicy packing;
  };
  const std::vector<Case> cases = {
      {"direct packing", CopyPolicy::Automatic, PackingPolicy::Direct},
      {"local kernel", CopyPolicy::LocalKernel, PackingPolicy::Staged},
      {"gather then multicast", CopyPolicy::GatherThenMulticast, PackingPolicy::Staged},
  };
  // The middle copy is not a staged copy, so it clears the map: it neither absorbs a→b nor becomes
  // a producer for c→d.
  for (const Case& k : cases) {
    Chain c;
    auto& middle = *c.b.graph.operations[1].kind.get_if<Kind::Copy>();
    middle.policy = k.policy;
    middle.packing = k.packing;
    EXPECT_EQ(c.compose(), fmt::format("0->1 [1] Automatic; 1->2 [0, 2] {}; 2->3 [3] Automatic; ",
                                       vyr_support::debug(k.policy)))
        << k.name;
  }
}

TEST(ComposeRegion, ACopyWithSeveralResultsIsLeftAlone) {
  Chain c;
  const MidValueId extra = c.b.value(f16({4, 6}));
  c.b.graph.operations[2].results.push_back(extra);
  // It keeps the producer map: nothing after it, so only the first two fuse.
  EXPECT_EQ(c.compose(), "0->2 [1, 2] Automatic; 2->3 [3] Automatic; ");
}

TEST(ComposeRegion, PolicyCombination) {
  // Automatic then DirectRetile combine to DirectRetile.
  Chain direct({row_major(), row_major(), row_major(), row_major()},
               {CopyPolicy::Automatic, CopyPolicy::DirectRetile, CopyPolicy::Automatic});
  // Automatic combined with DirectRetile is DirectRetile; the chain stays view-free and all four
  // layouts are row-major, so the DirectRetile check allows it.
  EXPECT_EQ(direct.compose(), "0->3 [4, 2] DirectRetile; ");

  // StageLogicalThenTransform wins over DirectRetile.
  Chain staged({row_major(), row_major(), row_major(), row_major()},
               {CopyPolicy::DirectRetile, CopyPolicy::StageLogicalThenTransform, CopyPolicy::Automatic});
  EXPECT_EQ(staged.compose(), "0->3 [4, 2] StageLogicalThenTransform; ");

  // DirectRetile needs equal source and destination orders.
  const Layout blocked = with_order(row_major(), block_matrix());
  Chain orders({row_major(), blocked, blocked, blocked},
               {CopyPolicy::Automatic, CopyPolicy::DirectRetile, CopyPolicy::DirectRetile});
  // Trace: fusing a→b into b→c would give DirectRetile from row-major a to blocked c, whose orders
  // differ, so it stops. c→d then absorbs b→c, where b and d are both blocked, giving [3, 2].
  EXPECT_EQ(orders.compose(), "0->1 [1] Automatic; 1->3 [3, 2] DirectRetile; ");
}

TEST(ComposeRegion, DirectRetileRefusesAComposedView) {
  GraphBuilder b;
  const MidValueId u = b.input(f16({2, 8, 12}));
  const MidValueId v = b.value(f16({8, 8, 3}));
  const MidValueId r = b.value(f16({8, 8, 3}));
  // The expected shapes show view(2, 0, 4) dividing axis 2 (12 → 3) by 4 and multiplying axis 0 (2
  // → 8) by 4.
  b.add(copy(u, v, CoordinateMapping{{}, view(2, 0, 4)}));
  b.add(copy(v, r, {}, CopyPolicy::DirectRetile));
  compose_region(b.graph.operations, b.graph.values, std::vector{r});
  // The composed mapping would carry the first copy's view, which a DirectRetile result may not
  // have.
  EXPECT_EQ(operations_text(b.graph.operations), "0->1 [] Automatic view; 1->2 [] DirectRetile; ");

  // With Automatic policies the view is carried over.
  b.graph.operations[1] = copy(v, r);
  compose_region(b.graph.operations, b.graph.values, std::vector{r});
  EXPECT_EQ(operations_text(b.graph.operations), "0->2 [] Automatic view; ");
}

TEST(ComposeRegion, OrientationRule) {
  const Layout blocked = with_order(row_major(), block_matrix());
  const Layout amp_left = with_order(row_major(), ElementOrder::amp(AmpOrder::Left));
  const Layout amp_transposed = with_order(row_major(), ElementOrder::amp(AmpOrder::TransposedLeft));
  // Matrix (set) through RowMajor to Amp Left (clear): refused.
  Chain flipped({blocked, row_major(), amp_left, amp_left});
  EXPECT_EQ(flipped.compose(), "0->1 [1] Automatic; 1->3 [3, 2] Automatic; ");
  // Ending in Amp TransposedLeft (set): fused.
  Chain kept({blocked, row_major(), amp_transposed, amp_transposed});
  EXPECT_EQ(kept.compose(), "0->3 [4, 2] Automatic; ");
}

TEST(ComposeRegion, PrecisionRule) {
  GraphBuilder b;
  // The scales differ, so U and R have unequal precision and admitted refuses the fusion.
  const auto f8 = [](int8_t scale) { return TensorType::make({8}, Precision::f8f143(scale), row_major()); };
  const MidValueId u = b.input(f8(1));
  const MidValueId v = b.value(f8(1));
  const MidValueId r = b.value(f8(2));
  b.add(copy(u, v));
  b.add(copy(v, r));
  compose_region(b.graph.operations, b.graph.values, std::vector{r});
  EXPECT_EQ(b.graph.operations.size(), 2u);
}

TEST(ComposeRegion, ReplicaRule) {
  // Destination with more replicas than the intermediate.
  const Layout replicated = row_major(1, 2);
  Chain plain({row_major(), row_major(), row_major(), replicated});
  // Without a view and with equal orders the producer may still fuse.
  EXPECT_EQ(plain.compose(), "0->3 [4, 2] Automatic; ");

  GraphBuilder b;
  const MidValueId u = b.input(f16({2, 8, 12}));
  const MidValueId v = b.value(f16({8, 8, 3}));
  const MidValueId r = b.value(f16({8, 8, 3}, replicated));
  b.add(copy(u, v, CoordinateMapping{{}, view(2, 0, 4)}));
  b.add(copy(v, r));
  compose_region(b.graph.operations, b.graph.values, std::vector{r});
  // The producer's view alone blocks fusion into the more-replicated destination.
  EXPECT_EQ(b.graph.operations.size(), 2u);

  // Different orders of U and V: fused only when both are oriented alike.
  const Layout blocked = with_order(row_major(), block_matrix(16, 16));
  const Layout other_block = with_order(row_major(), block_matrix(32, 16));
  Chain alike({blocked, other_block, other_block, with_order(replicated, block_matrix(32, 16))});
  // U and V have different block_matrix orders, but both are f16, non-row-major and of Matrix
  // orientation, so the storage-kind clause admits the fusion.
  EXPECT_EQ(alike.compose(), "0->3 [4, 2] Automatic; ");
  Chain row_source({row_major(), other_block, other_block, with_order(replicated, block_matrix(32, 16))});
  // a→b fuses into b→c since c has no extra replicas. Fusing a→c into c→d then fails the replica
  // rule: row-major a neither equals c's order nor matches its storage kind.
  EXPECT_EQ(row_source.compose(), "0->2 [1, 2] Automatic; 2->3 [3] Automatic; ");
}

// The builder numbers values in creation order, so arg is 1 and end is 3 in the rendered body.
TEST(ComposeRegion, RecursesIntoRepeatBodies) {
  GraphBuilder b;
  const MidValueId x = b.input(f16({8, 8}));
  const MidValueId arg = b.value(f16({8, 8}));
  const MidValueId mid = b.value(f16({7, 8}));
  const MidValueId end = b.value(f16({7, 6}));
  const MidValueId out = b.value(f16({7, 6}));
  MidRepeat r;
  r.count = 1;
  r.carried_inputs = 1;
  r.body.arguments = {arg};
  r.body.operations = {copy(arg, mid, offsets({1})), copy(mid, end, offsets({0, 2}))};
  r.body.yields = {end};
  b.add(operation({Kind::Repeat{r}}, {x}, {out}));
  compose_region(b.graph.operations, b.graph.values, std::vector{out});
  const MidRegion& body = b.graph.operations[0].kind.get_if<Kind::Repeat>()->repeat.body;
  // The body's yield counts as a read of end, and mid is read only by the second copy, so the two
  // body copies fuse into arg→end with offsets [1, 2].
  EXPECT_EQ(operations_text(body.operations), "1->3 [1, 2] Automatic; ");
}

TEST(ComposeRegion, IteratedInputsCountAsReads) {
  GraphBuilder b;
  const MidValueId x = b.input(f16({8}));
  const MidValueId y = b.value(f16({8}));
  const MidValueId z = b.value(f16({8}));
  const MidValueId arg = b.value(f16({8}));
  const MidValueId out = b.value(f16({8}));
  b.add(copy(x, y));
  b.add(copy(y, z));
  MidRepeat r;
  r.count = 1;
  // y is read by copy y→z and by the repeat's iterated inputs, so its count is 2 and x→y cannot be
  // absorbed.
  r.iterated_inputs = {{y}};
  r.body.arguments = {arg};
  b.add(operation({Kind::Repeat{r}}, {}, {}));
  b.graph.outputs = {z, out};
  compose_region(b.graph.operations, b.graph.values, b.graph.outputs);
  EXPECT_EQ(b.graph.operations.size(), 3u);
}

TEST(CoordinateMappingCompose, OffsetsAndViews) {
  using M = CoordinateMapping;
  const TensorShape s3{2, 8, 12};
  struct Case {
    const char* name;
    M first;
    M second;
    TensorShape u, v, r;
    std::optional<M> expected;
  };
  // In "views with a merge offset" the first copy has offset 1 on the merge axis, which rejects
  // two views. In "views on different axes" the merge axes differ. In "second view needs equal
  // split extents" U's axis 2 is 13 where V's is 12.
  const std::vector<Case> cases = {
      {"zero offsets vanish", offsets({0, 0, 0}), M{}, s3, s3, s3, M{}},
      {"offsets add", offsets({1}), offsets({0, 2}), {8, 8}, {7, 8}, {7, 6}, offsets({1, 2})},
      {"second view scales the merge offset", offsets({1}), M{{}, view(2, 0, 4)}, {3, 8, 12}, s3, {8, 8, 3},
       M{{4}, view(2, 0, 4)}},
      {"second view with offsets", M{}, M{{1, 0, 1}, view(2, 0, 4)}, s3, s3, {7, 8, 2},
       M{{1, 0, 1}, view(2, 0, 4)}},
      {"second view needs equal split extents", offsets({0, 0, 1}), M{{}, view(2, 0, 4)}, {2, 8, 13}, s3,
       {8, 8, 3}, std::nullopt},
      {"first view is kept", M{{}, view(2, 0, 4)}, offsets({1}), s3, {8, 8, 3}, {7, 8, 3},
       M{{1}, view(2, 0, 4)}},
      {"reversed first view without a second view", M{{}, view(2, 0, 4, true)}, M{}, {8, 8, 3}, s3, s3,
       M{{}, view(2, 0, 4, true)}},
      {"views multiply", M{{}, view(2, 0, 2)}, M{{}, view(2, 0, 2)}, {1, 8, 12}, {2, 8, 6}, {4, 8, 3},
       M{{}, view(2, 0, 4)}},
      {"views on different axes", M{{}, view(2, 0, 2)}, M{{}, view(2, 1, 2)}, {1, 8, 12}, {2, 8, 6}, {2, 16, 3},
       std::nullopt},
      {"views with a merge offset", M{{1}, view(2, 0, 2)}, M{{}, view(2, 0, 2)}, {2, 8, 12}, {2, 8, 6},
       {4, 8, 3}, std::nullopt},
      {"reversed second view", M{}, M{{}, view(2, 0, 4, true)}, {8, 8, 3}, {8, 8, 3}, s3, std::nullopt},
      {"reversed first view under a second view", M{{}, view(0, 2, 2, true)}, M{{}, view(2, 0, 2)}, {4, 8, 6},
       {2, 8, 12}, {4, 8, 6}, std::nullopt},
      {"first does not fit", offsets({2}), M{}, {8}, {7}, {7}, std::nullopt},
      {"rank of R differs", M{}, M{}, {8, 8}, {8, 8}, {8}, std::nullopt},
      {"second has too many offsets", M{}, offsets({0, 0, 1}), {8, 8}, {8, 8}, {8, 7}, std::nullopt},
      {"second offset overflows", M{}, offsets({0xFFFFFFFF}), {8}, {8}, {1}, std::nullopt},
      // The second copy reads beyond V: only a whole first copy composes.
      {"second beyond a whole first", M{}, offsets({4}), {8}, {8}, {8}, offsets({4})},
      {"second beyond a partial first", offsets({1}), offsets({4}), {9}, {8}, {8}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CoordinateMapping::compose(c.first, c.second, c.u, c.v, c.r), c.expected) << c.name;
  }
}

TEST(Fits, DestinationBoxInsideTheViewedSource) {
  const std::vector<uint32_t> box{4, 6};
  // Offsets [4, 2] and box [4, 6] end at 8 and 8 in [8, 8]; offset 5 would end at 9.
  EXPECT_TRUE(fits(offsets({4, 2}), {8, 8}, box));
  EXPECT_FALSE(fits(offsets({5}), {8, 8}, box));
  EXPECT_FALSE(fits(offsets({0, 0, 0}), {8, 8}, box));     // more offsets than axes
  EXPECT_FALSE(fits(offsets({}), {8, 8, 1}, box));         // rank differs
  EXPECT_FALSE(fits(offsets({0xFFFFFFFE}), {8, 8}, box));  // overflow
  // Through view(1, 0, 2) the source [2, 12] is seen as [4, 6], which holds the box exactly; with
  // factor 5 the check fails.
  EXPECT_TRUE(fits(CoordinateMapping{{}, view(1, 0, 2)}, {2, 12}, std::vector<uint32_t>{4, 6}));
  EXPECT_FALSE(fits(CoordinateMapping{{}, view(1, 0, 5)}, {2, 12}, std::vector<uint32_t>{4, 6}));
}

TEST(DefaultCopyPolicy, ComparesElementOrders) {
  const Layout b16 = with_order(row_major(), block_matrix(16, 16));
  const Layout b32 = with_order(row_major(), block_matrix(32, 16));
  EXPECT_EQ(default_copy_policy(b16, b32), CopyPolicy::StageLogicalThenTransform);
  // Only element orders are compared, so equal block_matrix orders under different tilings still
  // give DirectRetile.
  EXPECT_EQ(default_copy_policy(b16, with_order(row_major(4), block_matrix(16, 16))), CopyPolicy::DirectRetile);
  EXPECT_EQ(default_copy_policy(row_major(1), row_major(4)), CopyPolicy::DirectRetile);
  EXPECT_EQ(default_copy_policy(with_order(row_major(), ElementOrder::amp(AmpOrder::Left)),
                                with_order(row_major(), ElementOrder::amp(AmpOrder::TransposedLeft))),
            CopyPolicy::StageLogicalThenTransform);
  EXPECT_EQ(default_copy_policy(row_major(), b16), CopyPolicy::StageLogicalThenTransform);
}

TEST(IndependentCopyPrefix, Batches) {
  // Keys: each value its own root, except value 4 which shares root 1.
  const std::vector<uint32_t> keys{0, 1, 2, 3, 1};
  const MidValueId x = id(0), y = id(1), z = id(2), w = id(3), y_alias = id(4);
  struct Case {
    const char* name;
    std::vector<MidOperation> ops;
    bool same_source;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, 0},
      {"first is not a copy", {gelu(x, y), copy(x, z)}, false, 0},
      {"second reads the first's result", {copy(x, y), copy(y, z)}, false, 1},
      {"both read one source", {copy(x, y), copy(x, z)}, false, 2},
      {"second writes the first's source", {copy(x, y), copy(z, x)}, false, 1},
      {"second writes into the first's storage", {copy(x, y), copy(z, y_alias)}, false, 1},
      {"stops at a non-copy", {copy(x, y), gelu(x, z), copy(x, w)}, false, 1},
      {"sources ignored", {copy(x, y, {}, CopyPolicy::Automatic, PackingPolicy::Direct, OperationId(1)), copy(x, z)},
       false, 2},
      {"absent source after a present one",
       {copy(x, y, {}, CopyPolicy::Automatic, PackingPolicy::Direct, OperationId(1)), copy(x, z)}, true, 1},
      {"equal sources",
       {copy(x, y, {}, CopyPolicy::Automatic, PackingPolicy::Direct, OperationId(1)),
        copy(x, z, {}, CopyPolicy::LocalKernel, PackingPolicy::Direct, OperationId(1))},
       true, 2},
      {"both absent", {copy(x, y), copy(x, z), copy(x, w)}, true, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(independent_copy_prefix(c.ops, c.same_source, keys), c.expected) << c.name;
  }
}

TEST(IndependentCopyPrefixDeathTest, ValueWithoutAKeyStops) {
  const std::vector<MidOperation> ops{copy(id(0), id(5))};
  const std::vector<uint32_t> keys{0, 1};
  // Identifier 5 has no key among two entries, so the call aborts through fatal.
  EXPECT_DEATH(independent_copy_prefix(ops, false, keys), "without a key");
}

}  // namespace

/*
 * Tests for the host bindings of a compiled graph. Each test builds a small program with the
 * testing `Program`, adds F16 or other shards on logical tiles, places some of them at chosen
 * addresses and then checks the resulting `Binding`s: name, element type, shape and the region
 * slices. A `RegionSlice` is read here as physical tile, tile address, byte offset in the host
 * buffer and byte length; for example 4 F16 elements on physical tile 7 at 0x60000 give `{7,
 * 0x60000, 0, 8}`. `PackageBindings::make` is tested for its input/weight/output split and its
 * profiling bindings, `binding` for its layout rules and the order of its checks, and
 * `cycle_binding` for its per-tile words.
 */
#include "vyr_codegen/package/bindings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vyr_codegen/low/testing.hpp"
#include "vyr_codegen/package/support.hpp"
#include "vyr_codegen/place/testing.hpp"

namespace vyr_codegen::package::bindings {
namespace {

using low::graph::BlockValueId;
using low::graph::ShardView;
using place::Placement;
using place::testing::Program;
using tensor::layout::Precision;
using vyr_package::Binding;
using vyr_package::RegionSlice;
using vyr_target::vyr21::fabric::Topology;

// Entry i is the physical id of logical tile i, so `topology({40, 9})` puts logical tile 1 on
// physical tile 9; the list must be one that `Topology::make` accepts.
Topology topology(std::vector<uint16_t> physical) { return *Topology::make(std::move(physical)); }

// Adds an F16 shard of `widths` (physical widths; logical ends `logical`) on `tile`.
uint32_t f16_shard(Program& p, std::vector<uint32_t> widths, uint16_t tile = 0, std::vector<uint32_t> logical = {}) {
  // Dense extents make each axis's logical end equal its physical width until the loop below
  // lowers the logical ends of the first `logical.size()` axes.
  auto extents = low::testing::dense(widths);
  for (size_t i = 0; i < logical.size(); ++i) extents[i].logical_end = logical[i];
  // The id is the shard table's size before the push, so shards get ids 0, 1, 2, ... in call order
  // and the id doubles as the index used by `views`.
  const auto id = static_cast<uint32_t>(p.graph().shards.size());
  p.graph().shards.push_back(low::testing::shard(id, std::move(extents), low::testing::owned(), tile));
  return id;
}

// Whole-shard views, in the order the ids are given, which is also the order of the resulting
// slices.
std::vector<ShardView> views(const Program& p, std::vector<uint32_t> shards) {
  std::vector<ShardView> out;
  for (uint32_t s : shards) out.push_back(low::testing::whole(p.graph().shards[s]));
  return out;
}

// Each shard's byte length is its F16 element count times 2: x has 4 elements (8 bytes), w 8 (16)
// and y 2 (4). The parameter input lands in `weights`, the other input in `inputs`.
TEST(PackageBindings, InputsWeightsAndOutputs) {
  Program p(1);
  const uint32_t x = f16_shard(p, {4});
  const uint32_t w = f16_shard(p, {8});
  const uint32_t y = f16_shard(p, {2});
  p.input(x);
  p.input(w, graph::InputKind::Parameter);
  p.graph().inputs[0].name = "x";
  p.graph().inputs[1].name = "w";
  p.output(y);
  const low::LowGraph low = p.low();
  Placement placement;
  placement.addresses = {{BlockValueId(x), 0x60000}, {BlockValueId(w), 0x60100}, {BlockValueId(y), 0x60200}};
  // An empty physical-to-logical table and no cycle samples mean no profiling bindings are
  // appended.
  auto bindings = PackageBindings::make(low, placement, topology({7}), {}, std::nullopt);
  ASSERT_TRUE(bindings) << bindings.error().message();
  EXPECT_EQ(bindings->inputs, (std::vector{Binding{"x", "f16", {4}, {RegionSlice{7, 0x60000, 0, 8}}}}));
  EXPECT_EQ(bindings->weights, (std::vector{Binding{"w", "f16", {8}, {RegionSlice{7, 0x60100, 0, 16}}}}));
  EXPECT_EQ(bindings->outputs, (std::vector{Binding{"output.0", "f16", {2}, {RegionSlice{7, 0x60200, 0, 4}}}}));
}

// The input x is placed but the output y is not, so the build fails when y's binding is made and
// returns that error.
TEST(PackageBindings, FirstFailureEndsTheBuild) {
  Program p(1);
  const uint32_t x = f16_shard(p, {4});
  const uint32_t y = f16_shard(p, {2});
  p.input(x);
  p.output(y);
  const low::LowGraph low = p.low();
  Placement placement;
  placement.addresses = {{BlockValueId(x), 0x60000}};
  auto bindings = PackageBindings::make(low, placement, topology({7}), {}, std::nullopt);
  ASSERT_FALSE(bindings);
  EXPECT_EQ(bindings.error().message(), "invalid package build: binding shard is not placed");
}

// Two 512-element F16 shards of 1024 bytes each: the second slice starts at host offset 1024 and
// each slice carries the physical id of its shard's logical tile (0 to 40, 1 to 9).
TEST(Binding, TensorOverTwoShardsOnTheirPhysicalTiles) {
  Program p(2);
  const uint32_t a = f16_shard(p, {512}, 0);
  const uint32_t b = f16_shard(p, {512}, 1);
  const low::LowGraph low = p.low();
  Placement placement;
  placement.addresses = {{BlockValueId(a), 0x60000}, {BlockValueId(b), 0x70000}};
  auto out = binding(low, placement, topology({40, 9}), "t", views(p, {a, b}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->slices, (std::vector{RegionSlice{40, 0x60000, 0, 1024}, RegionSlice{9, 0x70000, 1024, 1024}}));
}

// Shard a holds 2x10 logical elements inside 3x16 physical ones; its slice covers all 48 physical
// elements (96 bytes), so b's offset is 96, and the expected shape is a's physical widths rather
// than its logical ends.
TEST(Binding, PaddingCountsInLengthAndLaterOffsets) {
  Program p(1);
  const uint32_t a = f16_shard(p, {3, 16}, 0, {2, 10});
  const uint32_t b = f16_shard(p, {4}, 0);
  const low::LowGraph low = p.low();
  Placement placement;
  placement.addresses = {{BlockValueId(a), 0x60000}, {BlockValueId(b), 0x61000}};
  auto out = binding(low, placement, topology({0}), "t", views(p, {a, b}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->slices, (std::vector{RegionSlice{0, 0x60000, 0, 96}, RegionSlice{0, 0x61000, 96, 8}}));
  EXPECT_EQ(out->shape, (std::vector<uint32_t>{3, 16}));
}

// Each case fails one check. An empty view list and a view of the unknown shard 99 give the same
// error, as no shard remains. The `part` view covers 4 of the shard's 8 elements. `huge` is
// 0x80000000 F16 elements, that is 2^32 bytes. `far` lies on logical tile 1 but the topology has
// one tile. `a` is the only shard left without an address.
TEST(Binding, Failures) {
  Program p(2);
  const uint32_t a = f16_shard(p, {8}, 0);
  const uint32_t far = f16_shard(p, {8}, 1);
  const uint32_t huge = f16_shard(p, {0x80000000u}, 0);
  const uint32_t edge = f16_shard(p, {0x7FFFFFFFu}, 0);
  const low::LowGraph low = p.low();
  Placement placement;
  // Shard a is left out on purpose so that only the placement check can fail for it.
  placement.addresses = {{BlockValueId(far), 0x60000}, {BlockValueId(huge), 0x60000}, {BlockValueId(edge), 0x60000}};
  const Topology one = topology({3});
  ShardView part = low::testing::whole(p.graph().shards[a]);
  part.extents[0].physical_end = 4;
  part.extents[0].logical_end = 4;
  ShardView unknown{BlockValueId(99), {}};
  struct Case {
    std::vector<ShardView> views;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "invalid package build: binding has no shards"},
      {{unknown}, "invalid package build: binding has no shards"},
      {{part}, "invalid package build: host binding requires canonical whole-buffer storage"},
      {views(p, {huge}), "storage layout failed: tensor storage size overflowed"},
      {views(p, {far}), vyr_target::vyr21::fabric::TopologyError::tile(1).message()},
      {views(p, {a}), "invalid package build: binding shard is not placed"},
  };
  for (const Case& c : cases) {
    auto out = binding(low, placement, one, "t", c.views);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
  }
  // 2^32 bytes overflow; one element fewer still fits.
  auto fits = binding(low, placement, one, "t", views(p, {edge}));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->slices[0].length, 0xFFFFFFFEu);
}

// Parameters and host inputs are split into two lists that each keep the graph's input order: x, z
// are inputs and w, v weights. Outputs are named by position only.
TEST(PackageBindings, InputsKeepGraphOrderAndOutputsAreNumbered) {
  Program p(1);
  const uint32_t x = f16_shard(p, {1});
  const uint32_t w = f16_shard(p, {2});
  const uint32_t z = f16_shard(p, {3});
  const uint32_t v = f16_shard(p, {4});
  const uint32_t y0 = f16_shard(p, {5});
  const uint32_t y1 = f16_shard(p, {6});
  p.input(x);
  p.input(w, graph::InputKind::Parameter);
  p.input(z);
  p.input(v, graph::InputKind::Parameter);
  const std::vector<std::string> names{"x", "w", "z", "v"};
  for (size_t i = 0; i < names.size(); ++i) p.graph().inputs[i].name = names[i];
  p.output(y0);
  p.output(y1);
  const low::LowGraph low = p.low();
  Placement placement;
  // Every shard's address is 0x60000 plus 0x100 times its id, so y1 (id 5) sits at 0x60500 and its
  // 6 F16 elements give a 12-byte slice.
  for (uint32_t s : {x, w, z, v, y0, y1}) placement.addresses.emplace(BlockValueId(s), 0x60000 + 0x100 * s);
  auto bindings = PackageBindings::make(low, placement, topology({7}), {}, std::nullopt);
  ASSERT_TRUE(bindings) << bindings.error().message();
  const auto names_of = [](const std::vector<Binding>& list) {
    std::vector<std::string> out;
    for (const Binding& b : list) out.push_back(b.name);
    return out;
  };
  EXPECT_EQ(names_of(bindings->inputs), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(names_of(bindings->weights), (std::vector<std::string>{"w", "v"}));
  EXPECT_EQ(names_of(bindings->outputs), (std::vector<std::string>{"output.0", "output.1"}));
  EXPECT_EQ(bindings->outputs[1].slices, (std::vector{RegionSlice{7, 0x60000 + 0x100 * y1, 0, 12}}));
}

// The byte length follows the precision's element size: 4 elements take 4 bytes as f8f143, 8 as
// f16 and 16 as f32, and the second shard's offset equals the first's length.
TEST(Binding, ElementTypeAndSizeFollowThePrecision) {
  struct Case {
    Precision precision;
    const char* element_type;
    uint64_t length;  // of 4 elements
  };
  for (const Case& c : {Case{Precision::f8f143(0), "f8f143", 4}, Case{Precision::f16(), "f16", 8},
                        Case{Precision::f32(), "f32", 16}}) {
    Program p(1);
    // Shards are pushed directly with ids 0 and 1 so that they can carry an explicit format.
    p.graph().shards.push_back(low::testing::shard(0, low::testing::dense({2, 2}), low::testing::owned(), 0,
                                                   low::testing::format(c.precision)));
    p.graph().shards.push_back(low::testing::shard(1, low::testing::dense({2, 2}), low::testing::owned(), 0,
                                                   low::testing::format(c.precision)));
    const low::LowGraph low = p.low();
    Placement placement;
    placement.addresses = {{BlockValueId(0), 0x60000}, {BlockValueId(1), 0x61000}};
    auto out = binding(low, placement, topology({5}), "t", views(p, {0, 1}));
    ASSERT_TRUE(out) << c.element_type;
    EXPECT_EQ(*out, (Binding{"t", c.element_type, {2, 2}, {{5, 0x60000, 0, c.length}, {5, 0x61000, c.length, c.length}}}))
        << c.element_type;
  }
}

// Shard a's view must match its extents in axis, start, logical end, physical end and axis count;
// any one change is rejected with the same error, while the unchanged whole view passes.
TEST(Binding, AViewMustEqualItsShardInEveryField) {
  Program p(1);
  const uint32_t a = f16_shard(p, {4, 8}, 0, {3, 6});
  const low::LowGraph low = p.low();
  Placement placement;
  placement.addresses = {{BlockValueId(a), 0x60000}};
  const ShardView whole = low::testing::whole(p.graph().shards[a]);
  struct Case {
    const char* name;
    std::function<void(ShardView&)> change;
  };
  const std::vector<Case> cases{
      {"axis", [](ShardView& v) { v.extents[1].axis = 2; }},
      {"start", [](ShardView& v) { v.extents[1].start = 1; }},
      {"logical end", [](ShardView& v) { v.extents[1].logical_end = 7; }},
      {"physical end", [](ShardView& v) { v.extents[0].physical_end = 3; }},
      {"missing axis", [](ShardView& v) { v.extents.pop_back(); }},
      {"extra axis", [](ShardView& v) { v.extents.push_back({2, 0, 1, 1}); }},
  };
  for (const Case& c : cases) {
    ShardView view = whole;
    c.change(view);
    auto out = binding(low, placement, topology({0}), "t", std::vector{view});
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), "invalid package build: host binding requires canonical whole-buffer storage")
        << c.name;
  }
  EXPECT_TRUE(binding(low, placement, topology({0}), "t", std::vector{whole}));
}

// The checks of one shard run as storage size, then topology, then placement. `huge_far_unplaced`
// has 0x10000 x 0x8000 = 2^31 elements, 2^32 bytes, and would also fail the other two checks;
// `far_unplaced` is small, so its topology error comes before its missing address.
TEST(Binding, ChecksOfOneShardInTheirOrder) {
  // Each shard fails every check from the one named on; the first decides.
  Program p(2);
  const uint32_t huge_far_unplaced = f16_shard(p, {0x10000, 0x8000}, 1);
  const uint32_t far_unplaced = f16_shard(p, {8}, 1);
  const uint32_t fits = f16_shard(p, {0xFFFF, 0x8000}, 0);
  const low::LowGraph low = p.low();
  Placement placement;
  placement.addresses = {{BlockValueId(fits), 0x60000}};
  const Topology one = topology({3});
  auto storage = binding(low, placement, one, "t", views(p, {huge_far_unplaced}));
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().message(), "storage layout failed: tensor storage size overflowed");
  auto topology_first = binding(low, placement, one, "t", views(p, {far_unplaced}));
  ASSERT_FALSE(topology_first);
  EXPECT_EQ(topology_first.error().message(), vyr_target::vyr21::fabric::TopologyError::tile(1).message());
  // Two axes whose product stays below 2^32 bytes.
  auto fitting = binding(low, placement, one, "t", views(p, {fits}));
  ASSERT_TRUE(fitting) << fitting.error().message();
  EXPECT_EQ(fitting->slices[0].length, 0xFFFF0000u);
}

// Logical tile 2 of the k537 board is physical tile 64 here, and its word sits at host offset 2 x
// 4 = 8; every slice shares the one address. With zero tiles no slice is made.
TEST(CycleBinding, OneWordPerTileInLogicalOrder) {
  const Binding b = cycle_binding("profile.start-cycle", 0x58004, 64, Topology::k537());
  EXPECT_EQ(b.element_type, "u32");
  EXPECT_EQ(b.shape, (std::vector<uint32_t>{64}));
  ASSERT_EQ(b.slices.size(), 64u);
  EXPECT_EQ(b.slices[2], (RegionSlice{64, 0x58004, 8, 4}));
  for (const RegionSlice& s : b.slices) EXPECT_EQ(s.length, 4u);
  EXPECT_TRUE(cycle_binding("none", 0x58008, 0, Topology::k537()).slices.empty());
}

// 64 scheduled tiles on the k537 board, each entering one exchange phase,
// with one output shard on tile 0.
struct ProfiledGraph {
  // Sixty-four scheduled tiles, of which only tile 0 holds the output shard.
  Program p{64};
  uint32_t y = 0;
  Placement placement;
  std::vector<uint16_t> physical_to_logical;
  std::vector<uint32_t> samples;

  ProfiledGraph() {
    y = f16_shard(p, {2});
    p.output(y);
    // Puts every scheduled tile through one exchange phase, which gives every physical tile
    // exactly one profiled step.
    p.exchange({});
    placement.addresses = {{BlockValueId(y), 0x60000}};
    // One sample-buffer address per logical tile, 16 bytes apart from 0x70000; the loop runs over
    // all 1472 tiles of the board, matching the 1472 slices the cycles binding is expected to
    // have.
    physical_to_logical = *support::physical_to_logical(Topology::k537());
    for (uint32_t t = 0; t < 1472; ++t) samples.push_back(0x70000 + 16 * t);
  }
};

// Without cycle samples the only output binding is the graph's single output.
TEST(PackageBindings, WithoutProfilingThereAreNoCycleBindings) {
  ProfiledGraph g;
  auto bindings = PackageBindings::make(g.p.low(), g.placement, Topology::k537(), g.physical_to_logical, std::nullopt);
  ASSERT_TRUE(bindings) << bindings.error().message();
  ASSERT_EQ(bindings->outputs.size(), 1u);
  EXPECT_EQ(bindings->outputs[0].name, "output.0");
}

// With samples the outputs become the graph output followed by start cycles, cycles and end
// cycles. Start and end hold one u32 per scheduled tile, at 0x58004 and 0x58008 on each tile.
TEST(PackageBindings, ProfilingAppendsStartCyclesAndEndBindings) {
  ProfiledGraph g;
  auto bindings =
      PackageBindings::make(g.p.low(), g.placement, Topology::k537(), g.physical_to_logical, std::span(g.samples));
  ASSERT_TRUE(bindings) << bindings.error().message();
  const auto& outputs = bindings->outputs;
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0].name, "output.0");
  const Binding& start = outputs[1];
  EXPECT_EQ(start.name, "profile.start-cycle");
  EXPECT_EQ(start.element_type, "u32");
  EXPECT_EQ(start.shape, (std::vector<uint32_t>{64}));
  ASSERT_EQ(start.slices.size(), 64u);
  EXPECT_EQ(start.slices[2], (RegionSlice{64, 0x58004, 8, 4}));
  const Binding& end = outputs[3];
  EXPECT_EQ(end.name, "profile.end-cycle");
  EXPECT_EQ(end.shape, (std::vector<uint32_t>{64}));
  ASSERT_EQ(end.slices.size(), 64u);
  EXPECT_EQ(end.slices[2], (RegionSlice{64, 0x58008, 8, 4}));
  // Every physical tile has one step (its exchange, or the idle mirror of
  // it) and so two samples, in physical order.
  const Binding& cycles = outputs[2];
  EXPECT_EQ(cycles.name, "profile.cycles");
  EXPECT_EQ(cycles.element_type, "u32");
  EXPECT_EQ(cycles.shape, (std::vector<uint32_t>{2 * 1472}));
  ASSERT_EQ(cycles.slices.size(), 1472u);
  EXPECT_EQ(cycles.slices[64], (RegionSlice{64, 0x70000 + 16 * 2, 64 * 8, 8}));
  // Slices run in physical order, each reading the sample buffer of the logical tile mapped to
  // that physical tile.
  for (uint32_t p = 0; p < 1472; ++p) {
    EXPECT_EQ(cycles.slices[p].tile, p);
    EXPECT_EQ(cycles.slices[p].address, g.samples[g.physical_to_logical[p]]);
  }
}

}  // namespace
}  // namespace vyr_codegen::package::bindings

/*
 * Tests the diagnostic records of a placed tile graph. A fixture builds a two-tile graph with
 * three mid values, four shards and three placed addresses, and tests edit it before calling
 * `diagnostic_tensor`, `package_inputs`, `package_outputs`, `package_checkpoints`,
 * `package_precisions` or `package_multiply_precisions`. They check shard order, names, origins
 * and precisions, the skipping of unknown shards, which failure wins, the dropping of unplaced
 * operations with their alternating breakpoints and the debug events logged, and which precision
 * wins when an origin or operation repeats.
 */
#include "vyr_codegen/package/diagnostic.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/passes/testing.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_codegen;
using namespace vyr_codegen::low::testing;
using package::DiagnosticTensor;
using vyr_target::vyr21::fabric::Topology;

// A mid value whose root is itself; `origin` is the graph value id that records report as `value`.
mid::MidValue mid_value(uint32_t id, uint32_t origin, Precision precision, std::vector<uint32_t> dims = {4, 8}) {
  mid::MidValue v;
  v.id = mid::MidValueId(id);
  v.origin = graph::ValueId(origin);
  v.root = v.id;
  v.tensor_type = TensorType{tensor::TensorShape(std::move(dims)), format(precision)};
  return v;
}

// Three mid values over four shards on two tiles (physical ids 5 and 9):
// value 0 has shards 0 and 1, value 1 shard 2, value 2 none.
struct Fixture {
  low::LowGraph low;
  place::Placement placement;
  // Logical tile 0 is physical tile 5 and logical tile 1 is physical tile 9.
  Topology topology = *Topology::make({5, 9});
  std::shared_ptr<low::graph::TileGraph> graph = std::make_shared<low::graph::TileGraph>();

  Fixture() {
    graph->tiles = 2;
    // Shards 0 and 1 are F16 2x8 on tiles 0 and 1, shard 2 is F32 of 4 on tile 1, and shard 3 on
    // tile 0 has neither a view nor an address until a test gives it both.
    graph->shards = {shard(0, dense({2, 8}), owned(0), 0), shard(1, dense({2, 8}), owned(0), 1),
                     shard(2, dense({4}), owned(1), 1, format(Precision::f32())),
                     shard(3, dense({4}), owned(1), 0)};
    // Origins 7, 3 and 4 let the tests tell the graph value apart from the mid value id.
    graph->values = {mid_value(0, 7, Precision::f16()), mid_value(1, 3, Precision::f32(), {4}),
                     mid_value(2, 4, Precision::f8f143(-2), {16})};
    // Value 0 lists its second shard first: the views' order is kept.
    graph->views = {{whole(graph->shards[1]), whole(graph->shards[0])}, {whole(graph->shards[2])}, {}};
    // The inputs name value 0 "weights" and value 1 "input"; the outputs list value 1 before value
    // 0, so output order differs from input order.
    graph->inputs = {{"weights", mid::MidValueId(0), mid::InputKind::Parameter},
                     {"input", mid::MidValueId(1), mid::InputKind::HostInput}};
    graph->outputs = {mid::MidValueId(1), mid::MidValueId(0)};
    placement.addresses = {{BlockValueId(0), 0x60000}, {BlockValueId(1), 0x60100}, {BlockValueId(2), 0x586E0}};
    sync();
  }
  // Points the low graph at the fixture's tile graph.
  void sync() { low.graph = graph; }
};

std::string message(const package::PackageBuildError& e) { return e.message(); }

// Value 0's first view is shard 1, so the first record carries shard 1's address 0x60100 and
// physical tile 9; shard 0 follows with 0x60000 and tile 5.
TEST(DiagnosticTensor, ShardsFollowTheViewsWithAddressAndPhysicalTile) {
  Fixture f;
  const auto t = package::diagnostic_tensor(f.low, f.placement, f.topology, mid::MidValueId(0), "x");
  ASSERT_TRUE(t) << message(t.error());
  EXPECT_EQ(t->shape, (std::vector<uint32_t>{4, 8}));
  EXPECT_EQ(t->name, std::optional<std::string>("x"));
  EXPECT_EQ(t->value, graph::ValueId(7));
  EXPECT_EQ(t->precision, Precision::f16());
  ASSERT_EQ(t->shards.size(), 2u);
  EXPECT_EQ(t->shards[0].shard, f.graph->shards[1]);
  EXPECT_EQ(t->shards[0].view, whole(f.graph->shards[1]));
  EXPECT_EQ(t->shards[0].address, 0x60100u);
  EXPECT_EQ(t->shards[0].physical_tile, 9u);
  EXPECT_EQ(t->shards[1].shard.id, BlockValueId(0));
  EXPECT_EQ(t->shards[1].address, 0x60000u);
  EXPECT_EQ(t->shards[1].physical_tile, 5u);
}

// A window starting at element 1 of shard 2 is kept as given while the record still holds shard
// 2's full dense extents.
TEST(DiagnosticTensor, ViewWindowIsCopiedNotTheWholeShard) {
  Fixture f;
  ShardView window{BlockValueId(2), {{0, 1, 3, 3}}};
  f.graph->views[1] = {window};
  f.sync();
  const auto t = package::diagnostic_tensor(f.low, f.placement, f.topology, mid::MidValueId(1), std::nullopt);
  ASSERT_TRUE(t) << message(t.error());
  ASSERT_EQ(t->shards.size(), 1u);
  EXPECT_EQ(t->shards[0].view, window);
  EXPECT_EQ(t->shards[0].shard.extents, dense({4}));
  EXPECT_EQ(t->name, std::nullopt);
  EXPECT_EQ(t->precision, Precision::f32());
}

// Value 2 has no views, yet shape {16} and its f8f143 precision still come from the mid value.
TEST(DiagnosticTensor, ValueWithoutShardsHasNoShards) {
  Fixture f;
  const auto t = package::diagnostic_tensor(f.low, f.placement, f.topology, mid::MidValueId(2), std::nullopt);
  ASSERT_TRUE(t) << message(t.error());
  EXPECT_TRUE(t->shards.empty());
  EXPECT_EQ(t->shape, (std::vector<uint32_t>{16}));
  EXPECT_EQ(t->precision, Precision::f8f143(-2));
}

// With four shards in the table, ids 4 and 90 are both skipped and only shard 3 remains; once
// given an address it is the one record.
TEST(DiagnosticTensor, ViewsOfMissingShardsAreSkipped) {
  Fixture f;
  // Shard 4 is one past the table: skipped, as is a view far beyond it.
  f.graph->views[0] = {ShardView{BlockValueId(4), {}}, whole(f.graph->shards[3]), ShardView{BlockValueId(90), {}}};
  f.placement.addresses[BlockValueId(3)] = 0x70000;
  f.sync();
  const auto t = package::diagnostic_tensor(f.low, f.placement, f.topology, mid::MidValueId(0), std::nullopt);
  ASSERT_TRUE(t) << message(t.error());
  ASSERT_EQ(t->shards.size(), 1u);
  EXPECT_EQ(t->shards[0].shard.id, BlockValueId(3));

  // A value whose only view is skipped has no shards and is not an error.
  f.graph->views[0] = {ShardView{BlockValueId(4), {}}};
  f.sync();
  const auto none = package::diagnostic_tensor(f.low, f.placement, f.topology, mid::MidValueId(0), std::nullopt);
  ASSERT_TRUE(none) << message(none.error());
  EXPECT_TRUE(none->shards.empty());
}

// Value 3 is one past the three values. Erasing shard 0's address fails at value 0's second view.
// A one-tile topology fails at value 0's first view, shard 1 on logical tile 1.
TEST(DiagnosticTensor, Failures) {
  struct Case {
    const char* name;
    void (*change)(Fixture&);
    uint32_t value;
    const char* text;
  };
  const Case cases[] = {
      {"value one past the last", [](Fixture&) {}, 3, "invalid package build: diagnostic mid-level value is missing"},
      {"shard without an address", [](Fixture& f) { f.placement.addresses.erase(BlockValueId(0)); }, 0,
       "invalid package build: diagnostic shard placement is missing"},
      {"shard on the tile one past the topology",
       [](Fixture& f) { f.topology = *Topology::make({5}); }, 0, "logical tile 1 is out of range"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.change(f);
    const auto t = package::diagnostic_tensor(f.low, f.placement, f.topology, mid::MidValueId(c.value), "x");
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().message(), c.text) << c.name;
  }
}

// Shard 2 of value 1 is on tile 1, which the one-tile topology lacks; the error keeps its topology
// kind rather than becoming a generic invalid build.
TEST(DiagnosticTensor, TopologyErrorKeepsItsKind) {
  Fixture f;
  f.topology = *Topology::make({5});
  const auto t = package::diagnostic_tensor(f.low, f.placement, f.topology, mid::MidValueId(1), std::nullopt);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), package::PackageBuildError::Kind::Topology);
  // Value 1 lives on tile 1 only; value 0's first view too. A tile-0-only
  // value passes with the one-tile topology.
  f.graph->views[1] = {whole(f.graph->shards[3])};
  f.placement.addresses[BlockValueId(3)] = 0x70000;
  f.sync();
  const auto ok = package::diagnostic_tensor(f.low, f.placement, f.topology, mid::MidValueId(1), std::nullopt);
  ASSERT_TRUE(ok) << message(ok.error());
  EXPECT_EQ(ok->shards[0].physical_tile, 5u);
}

// Input records take the input names and the origins 7 and 3; output records take "output.i" names
// in output order, so output 0 is value 1 (origin 3).
TEST(PackageInputsAndOutputs, NamedByInputAndByOutputPosition) {
  Fixture f;
  const auto inputs = package::package_inputs(f.low, f.placement, f.topology);
  ASSERT_TRUE(inputs) << message(inputs.error());
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0].name, std::optional<std::string>("weights"));
  EXPECT_EQ((*inputs)[0].value, graph::ValueId(7));
  EXPECT_EQ((*inputs)[1].name, std::optional<std::string>("input"));
  EXPECT_EQ((*inputs)[1].value, graph::ValueId(3));

  const auto outputs = package::package_outputs(f.low, f.placement, f.topology);
  ASSERT_TRUE(outputs) << message(outputs.error());
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].name, std::optional<std::string>("output.0"));
  EXPECT_EQ((*outputs)[0].value, graph::ValueId(3));
  EXPECT_EQ((*outputs)[1].name, std::optional<std::string>("output.1"));
  EXPECT_EQ((*outputs)[1].value, graph::ValueId(7));
}

TEST(PackageInputsAndOutputs, NoOutputsGiveAnEmptyList) {
  Fixture f;
  f.graph->outputs.clear();
  f.sync();
  const auto outputs = package::package_outputs(f.low, f.placement, f.topology);
  ASSERT_TRUE(outputs);
  EXPECT_TRUE(outputs->empty());
}

// Output value 1 passes, value 9 is missing, so that error is returned before value 0's placement
// error is reached.
TEST(PackageInputsAndOutputs, FirstFailingTensorEndsTheList) {
  Fixture f;
  f.graph->outputs = {mid::MidValueId(1), mid::MidValueId(9), mid::MidValueId(0)};
  f.placement.addresses.erase(BlockValueId(0));
  f.sync();
  const auto outputs = package::package_outputs(f.low, f.placement, f.topology);
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().message(), "invalid package build: diagnostic mid-level value is missing");
  // The first input, value 0, already fails on the erased address, so the changed value of the
  // second input is never reached.
  f.graph->inputs[1].value = mid::MidValueId(5);
  f.sync();
  const auto inputs = package::package_inputs(f.low, f.placement, f.topology);
  ASSERT_FALSE(inputs);
  EXPECT_EQ(inputs.error().message(), "invalid package build: diagnostic shard placement is missing");
}

// Operations 10 and 12 produce only the shardless value 2 and are dropped; 11 is kept because
// value 1 has a shard, with both of its tensors. The recorded 11, 13 and 14 get breakpoints 0, 1
// and 0.
TEST(PackageCheckpoints, UnplacedOperationsAreDroppedAndBreakpointsAlternateOverRecorded) {
  Fixture f;
  using graph::OperationId;
  f.graph->provenance = {{OperationId(10), {mid::MidValueId(2)}},
                         {OperationId(11), {mid::MidValueId(2), mid::MidValueId(1)}},
                         {OperationId(12), {mid::MidValueId(2)}},
                         {OperationId(13), {mid::MidValueId(0)}},
                         {OperationId(14), {mid::MidValueId(1)}}};
  f.sync();
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  const auto checkpoints = package::package_checkpoints(f.low, f.placement, f.topology);
  ASSERT_TRUE(checkpoints) << message(checkpoints.error());
  ASSERT_EQ(checkpoints->size(), 3u);
  EXPECT_EQ((*checkpoints)[0].operation, OperationId(11));
  EXPECT_EQ((*checkpoints)[0].breakpoint, 0);
  ASSERT_EQ((*checkpoints)[0].tensors.size(), 2u);
  EXPECT_TRUE((*checkpoints)[0].tensors[0].shards.empty());
  EXPECT_EQ((*checkpoints)[0].tensors[1].name, std::nullopt);
  EXPECT_EQ((*checkpoints)[1].operation, OperationId(13));
  EXPECT_EQ((*checkpoints)[1].breakpoint, 1);
  EXPECT_EQ((*checkpoints)[2].operation, OperationId(14));
  EXPECT_EQ((*checkpoints)[2].breakpoint, 0);

  // One debug event per kept tensor: two for operation 11 and one each for 13 and 14. The first
  // reports origin 4 of value 2 with no shards and empty order, memory class and extents.
  const auto events = capture.find("recorded diagnostic tensor");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target, "vyr_codegen");
  EXPECT_EQ(events[0].level, vyr_support::log::Level::Debug);
  EXPECT_EQ(events[0].field_text("operation"), "11");
  EXPECT_EQ(events[0].field_text("value"), "4");
  EXPECT_EQ(events[0].field_text("shards"), "0");
  EXPECT_EQ(events[0].field_text("shape"), "[16]");
  EXPECT_EQ(events[0].field_text("order"), "None");
  EXPECT_EQ(events[0].field_text("memory_class"), "None");
  EXPECT_EQ(events[0].field_text("first_extents"), "None");
  EXPECT_EQ(events[1].field_text("value"), "3");
  EXPECT_EQ(events[1].field_text("shards"), "1");
  EXPECT_EQ(events[1].field_text("precision"), vyr_support::debug(Precision::f32()));
  EXPECT_EQ(events[2].field_text("operation"), "13");
  EXPECT_EQ(events[2].field_text("shards"), "2");
  EXPECT_EQ(events[2].field_text("shape"), "[4, 8]");
  // The first shard of value 0 is shard 1 (its first view).
  EXPECT_EQ(events[2].field_text("order"), "Some(" + vyr_support::debug(ElementOrder::row_major()) + ")");
  EXPECT_EQ(events[2].field_text("memory_class"), "Some(Vyr21Standard)");
  EXPECT_EQ(events[2].field_text("first_extents"), "Some(" + vyr_support::debug(dense({2, 8})) + ")");
}

// Value 0's first view is shard 1, whose erased address fails the only operation.
TEST(PackageCheckpoints, FailureEndsTheList) {
  Fixture f;
  f.graph->provenance = {{graph::OperationId(1), {mid::MidValueId(0)}}};
  f.placement.addresses.erase(BlockValueId(1));
  f.sync();
  const auto checkpoints = package::package_checkpoints(f.low, f.placement, f.topology);
  ASSERT_FALSE(checkpoints);
  EXPECT_EQ(checkpoints.error().message(), "invalid package build: diagnostic shard placement is missing");
}

// Origin 5 appears twice; its first value's f16 is kept and the later f8f143 is ignored.
TEST(PackagePrecisions, FirstMidValueOfAnOriginWins) {
  const std::vector<mid::MidValue> values = {mid_value(0, 5, Precision::f16()), mid_value(1, 2, Precision::f32()),
                                             mid_value(2, 5, Precision::f8f143(1))};
  const auto precisions = package::package_precisions(values);
  const package::ValuePrecisions expected = {{graph::ValueId(2), Precision::f32()},
                                             {graph::ValueId(5), Precision::f16()}};
  EXPECT_EQ(precisions, expected);
}

// Copies the kernel run's metadata into a new object before setting the operation, so each run
// carries its own provenance; without `operation` the run has none.
low::graph::KernelRun gemm_run(std::optional<uint32_t> operation, Precision multiply) {
  mid::MidOperationKind::Gemm gemm{};
  gemm.multiply = multiply;
  auto run = kernel_run(gemm, {}, {});
  auto metadata = std::make_shared<low::graph::KernelRunMetadata>(*run.metadata);
  if (operation) metadata->provenance.operation = graph::OperationId(*operation);
  run.metadata = metadata;
  return run;
}

// The run without an operation and the non-multiply run for operation 8 are skipped; operation 3's
// second run replaces f16 with f8f143, and operation 1 keeps f32.
TEST(PackageMultiplyPrecisions, LastGemmRunOfAnOperationWins) {
  auto gelu = kernel_run(mid::MidOperationKind::Gelu{}, {}, {});
  auto gelu_metadata = std::make_shared<low::graph::KernelRunMetadata>(*gelu.metadata);
  gelu_metadata->provenance.operation = graph::OperationId(8);
  gelu.metadata = gelu_metadata;
  const std::vector<low::graph::KernelRun> runs = {
      gemm_run(3, Precision::f16()), gemm_run(std::nullopt, Precision::f32()), gelu,
      gemm_run(3, Precision::f8f143(0)), gemm_run(1, Precision::f32())};
  const package::MultiplyPrecisions expected = {{graph::OperationId(1), Precision::f32()},
                                                {graph::OperationId(3), Precision::f8f143(0)}};
  EXPECT_EQ(package::package_multiply_precisions(runs), expected);
}

}  // namespace

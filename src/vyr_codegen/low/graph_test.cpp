#include "vyr_codegen/low/graph.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/low/testing.hpp"

namespace {

using namespace vyr_codegen::low::graph;

TEST(ShardView, DebugForm) {
  const ShardView view{BlockValueId(12), {{0, 4, 6, 8}}};
  EXPECT_EQ(vyr_support::debug(view),
            "ShardView { shard: BlockValueId(12), extents: [ShardExtent { axis: 0, start: 4, logical_end: 6, "
            "physical_end: 8 }] }");
  EXPECT_EQ(view, (ShardView{BlockValueId(12), {{0, 4, 6, 8}}}));
  EXPECT_NE(view, (ShardView{BlockValueId(11), {{0, 4, 6, 8}}}));
}

}  // namespace

namespace {

using vyr_codegen::kernel::binding::KernelCall;
using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::kernel::binding::MemoryOperand;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::ShardExtent;
using vyr_codegen::tensor::layout::TensorFormat;
using vyr_codegen::tensor::layout::TensorType;

TEST(ShardDefinition, DebugFormsAndSources) {
  const struct {
    ShardDefinition definition;
    const char* debug;
    std::optional<BlockValueId> source;
  } cases[] = {
      {{ShardDefinition::Value{MidValueId(3)}}, "Value(MidValueId(3))", std::nullopt},
      {{ShardDefinition::Staging{}}, "Staging", std::nullopt},
      {{ShardDefinition::Alias{BlockValueId(1)}}, "Alias(BlockValueId(1))", BlockValueId(1)},
      {{ShardDefinition::WritableAlias{BlockValueId(2)}}, "WritableAlias(BlockValueId(2))", BlockValueId(2)},
      {{ShardDefinition::ShiftedAlias{BlockValueId(4), -16}},
       "ShiftedAlias { source: BlockValueId(4), offset: -16 }",
       BlockValueId(4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vyr_support::debug(c.definition), c.debug);
    EXPECT_EQ(c.definition.source(), c.source);
    EXPECT_EQ(c.definition.is_root(), !c.source.has_value());
  }
}

TEST(BlockValue, DebugForm) {
  const BlockValue shard{BlockValueId(2),
                         5,
                         TensorType::make({8}, Precision::f16(), Layout::logical_linear(1, 4)),
                         {{0, 0, 8, 8}},
                         {ShardDefinition::Staging{}}};
  const std::string text = vyr_support::debug(shard);
  EXPECT_TRUE(text.starts_with("BlockValue { id: BlockValueId(2), tile: 5, tensor_type: TensorType {")) << text;
  EXPECT_TRUE(text.ends_with(
      "extents: [ShardExtent { axis: 0, start: 0, logical_end: 8, physical_end: 8 }], definition: Staging }"))
      << text;
}

TEST(WorkProvenance, DebugForm) {
  const WorkProvenance provenance{vyr_codegen::graph::OperationId(7), std::nullopt, WorkReason::LayoutRearrangement};
  EXPECT_EQ(vyr_support::debug(provenance),
            "WorkProvenance { operation: Some(OperationId(7)), value: None, reason: LayoutRearrangement }");
  const WorkReason reasons[] = {WorkReason::OperatorKernel, WorkReason::OperatorInputs, WorkReason::PrecisionCast,
                                WorkReason::Repeat};
  const char* names[] = {"OperatorKernel", "OperatorInputs", "PrecisionCast", "Repeat"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(vyr_support::debug(reasons[i]), names[i]);
}

KernelRun fill_run(std::vector<ShardView> outputs, std::vector<TensorFormat> formats,
                   std::vector<std::vector<MemoryOperand>> groups = {}) {
  auto metadata = std::make_shared<KernelRunMetadata>(
      KernelRunMetadata{{{}, std::move(formats), std::move(groups)},
                        MidOperationKind{MidOperationKind::FillZero{{0, 64, 1, 64}, false}},
                        {}});
  return {std::nullopt, {}, std::move(outputs), std::move(metadata)};
}

TEST(KernelRunCall, PairsViewsWithTheRequirementFormats) {
  const TensorFormat f16{Precision::f16(), Layout::logical_linear(1, 4)};
  const ShardView out{BlockValueId(0), {{0, 0, 32, 32}}};
  const auto call = fill_run({out}, {f16}, {{MemoryOperand::output(0)}}).call(nullptr);
  EXPECT_EQ(call, KernelCall::make("fill_zero_u64", {1, 2}, 246));
}

TEST(KernelRunCall, RequirementMismatches) {
  const TensorFormat f16{Precision::f16(), Layout::logical_linear(1, 4)};
  const ShardView out{BlockValueId(0), {{0, 0, 32, 32}}};
  const auto mismatch = std::unexpected(KernelError::requirement_mismatch());
  // More views than formats, or fewer.
  EXPECT_EQ(fill_run({out, out}, {f16}).call(nullptr), mismatch);
  EXPECT_EQ(fill_run({out}, {f16, f16}).call(nullptr), mismatch);
  // A group member that names no view.
  EXPECT_EQ(fill_run({out}, {f16}, {{MemoryOperand::output(1)}}).call(nullptr), mismatch);
  EXPECT_EQ(fill_run({out}, {f16}, {{MemoryOperand::output(0), MemoryOperand::input(0)}}).call(nullptr), mismatch);
}

}  // namespace

namespace {

using vyr_codegen::low::testing::dense;
using vyr_codegen::low::testing::format;
using vyr_codegen::low::testing::owned;
using vyr_codegen::storage::movement::CopyOrder;

TEST(SpanOrder, FollowsTheMarkAndTheDestinationsElementOrders) {
  const auto block = vyr_codegen::tensor::layout::ElementOrder::block_major(
      {vyr_codegen::tensor::layout::BlockMajorOrder::Kind::Matrix, 16, 16});
  const std::vector<BlockValue> shards{
      vyr_codegen::low::testing::shard(0, dense({16, 16}), owned()),
      vyr_codegen::low::testing::shard(1, dense({16, 16}), owned(), 1),
      vyr_codegen::low::testing::shard(2, dense({16, 16}), owned(), 2, format(Precision::f16(), block)),
      vyr_codegen::low::testing::shard(3, dense({16, 16}), owned(), 3),
  };
  const auto exchange = [](CopyOrder order, std::vector<uint32_t> destinations) {
    LogicalExchange e{ShardView{BlockValueId(0), dense({16, 16})}, {}, order};
    for (uint32_t d : destinations) e.destinations.push_back(ShardView{BlockValueId(d), dense({16, 16})});
    return e;
  };
  const struct {
    CopyOrder order;
    std::vector<uint32_t> destinations;
    CopyOrder expected;
  } cases[] = {
      {CopyOrder::Semantic, {1, 2}, CopyOrder::Semantic},
      {CopyOrder::Semantic, {2}, CopyOrder::Semantic},
      {CopyOrder::Semantic, {1, 3}, CopyOrder::Physical},
      {CopyOrder::Semantic, {}, CopyOrder::Physical},
      {CopyOrder::Physical, {2}, CopyOrder::Physical},
      {CopyOrder::Panels, {1}, CopyOrder::Panels},
      {CopyOrder::Panels, {}, CopyOrder::Panels},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.order, c.destinations).span_order(shards), c.expected)
        << vyr_support::debug(c.order) << " " << c.destinations.size();
  }
}

TEST(BoundShards, CarriedThenInvariantWithoutIterated) {
  const auto id = [](uint32_t n) { return BlockValueId(n); };
  const BlockRepeatBinding binding{{RepeatCarried{id(1), id(2), id(3), id(4)}},
                                   {RepeatInvariant{id(5), id(6)}},
                                   {RepeatIterated{{id(7), id(8)}, id(9)}},
                                   2};
  EXPECT_EQ(binding.bound_shards(), (std::vector<BlockValueId>{id(1), id(2), id(3), id(4), id(5), id(6)}));
  EXPECT_TRUE(BlockRepeatBinding{}.bound_shards().empty());
}

TEST(KernelRunEquality, ComparesMetadataByContent) {
  const TensorFormat f16{Precision::f16(), Layout::logical_linear(1, 4)};
  const ShardView out{BlockValueId(0), {{0, 0, 32, 32}}};
  const KernelRun a = fill_run({out}, {f16});
  const KernelRun b = fill_run({out}, {f16});
  EXPECT_NE(a.metadata, b.metadata);
  EXPECT_EQ(a, b);
  const TensorFormat f32{Precision::f32(), Layout::logical_linear(1, 4)};
  EXPECT_NE(a, fill_run({out}, {f32}));
  KernelRun c = b;
  c.flops = std::make_pair(uint64_t{1}, uint64_t{2});
  EXPECT_NE(a, c);
}

}  // namespace

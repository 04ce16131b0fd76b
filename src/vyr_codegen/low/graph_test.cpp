/*
 * Checks the debug text, equality and small accessors of the low tile-graph value types and
 * expansion errors, and how a kernel run's views are paired with its requirements when it is
 * turned into a kernel call. Each test builds values directly and compares them against literal
 * strings or results, so changing a debug format or error message means updating the matching
 * literal here. The fill_run helper assembles a minimal fill-zero run whose output views, formats
 * and operand groups can be varied one at a time to exercise the requirement checks in call.
 */
#include "vyr_codegen/low/graph.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyr_codegen::low::graph;

TEST(ShardView, DebugForm) {
  // The extent brace list is axis, start, logical_end, physical_end, in the order the debug text
  // below spells out.
  const ShardView view{BlockValueId(12), {{0, 4, 6, 8}}};
  EXPECT_EQ(vyr_support::debug(view),
            "ShardView { shard: BlockValueId(12), extents: [ShardExtent { axis: 0, start: 4, logical_end: 6, "
            "physical_end: 8 }] }");
  EXPECT_EQ(view, (ShardView{BlockValueId(12), {{0, 4, 6, 8}}}));
  // Equality includes the shard id: identical extents on BlockValueId(11) instead of 12 compare
  // unequal.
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
  // Each case pairs a definition with its expected debug text and the block value it reads from,
  // if any.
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
    // Value and Staging report no source; each alias kind, the shifted one included, reports the
    // shard it aliases.
    EXPECT_EQ(c.definition.source(), c.source);
    // A definition is a root exactly when it has no source, which ties is_root to source for all
    // five kinds listed.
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
  // Only the prefix and suffix are checked, so the TensorType rendering in the middle can change
  // without breaking this test.
  EXPECT_TRUE(text.starts_with("BlockValue { id: BlockValueId(2), tile: 5, tensor_type: TensorType {")) << text;
  EXPECT_TRUE(text.ends_with(
      "extents: [ShardExtent { axis: 0, start: 0, logical_end: 8, physical_end: 8 }], definition: Staging }"))
      << text;
}

TEST(WorkProvenance, DebugForm) {
  // An empty optional prints as None and a set one as Some(...).
  const WorkProvenance provenance{vyr_codegen::graph::OperationId(7), std::nullopt, WorkReason::LayoutRearrangement};
  EXPECT_EQ(vyr_support::debug(provenance),
            "WorkProvenance { operation: Some(OperationId(7)), value: None, reason: LayoutRearrangement }");
  const WorkReason reasons[] = {WorkReason::OperatorKernel, WorkReason::OperatorInputs, WorkReason::PrecisionCast,
                                WorkReason::Repeat};
  const char* names[] = {"OperatorKernel", "OperatorInputs", "PrecisionCast", "Repeat"};
  // The loop bound of four must match the length of both arrays.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(vyr_support::debug(reasons[i]), names[i]);
}

// Builds a fill-zero run around the given output views; the metadata's requirements carry the
// formats and operand groups, and the metadata is shared through a shared_ptr so copies of the run
// point at one record.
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
  // One output view, one format and a group naming output 0 line up, so call succeeds; it is given
  // a null pointer here.
  const auto call = fill_run({out}, {f16}, {{MemoryOperand::output(0)}}).call(nullptr);
  EXPECT_EQ(call, KernelCall::make("fill_zero_u64", {1, 2}, 246));
}

TEST(KernelRunCall, RequirementMismatches) {
  const TensorFormat f16{Precision::f16(), Layout::logical_linear(1, 4)};
  const ShardView out{BlockValueId(0), {{0, 0, 32, 32}}};
  // Every malformed case below must produce this same requirement-mismatch error rather than a
  // call.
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

using vyr_codegen::kernel::binding::KernelError;
using vyr_codegen::low::expand::ExpansionError;
using vyr_codegen::mid::MidValueId;
using vyr_codegen::storage::StorageError;

TEST(ExpansionError, MessagesDebugFormsAndCauses) {
  // Each case lists a constructor, its user-facing message and its debug text.
  const struct {
    ExpansionError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {ExpansionError::empty_tile_group(), "tile expansion requires a nonzero tile count", "EmptyTileGroup"},
      {ExpansionError::unknown_value(MidValueId(12)), "value MidValueId(12) does not exist",
       "UnknownValue(MidValueId(12))"},
      {ExpansionError::result_arity(), "operation must have exactly one result", "ResultArity"},
      {ExpansionError::invalid_operator_plan(), "operator plan is incompatible with its values or block dimensions",
       "InvalidOperatorPlan"},
      {ExpansionError::invalid_copy_plan(), "copy policy is incompatible with its mapping or bindings",
       "InvalidCopyPlan"},
      {ExpansionError::invalid_repeat(),
       "repeat structure is inconsistent with its inputs, arguments, yields, or results", "InvalidRepeat"},
      {ExpansionError::repeat_requires_in_place(2), "repeat carried value 2 cannot alias its body argument",
       "RepeatRequiresInPlace(2)"},
      {ExpansionError::id_overflow(), "too many logical shards or exchange phases", "IdOverflow"},
      {ExpansionError::storage(StorageError::overflow()), "invalid tensor storage view: tensor storage size overflowed",
       "Storage(Overflow)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // Among these cases only the storage wrapper carries a nested cause; the plain kinds report a
    // null cause.
    EXPECT_EQ(c.error.cause() != nullptr, c.error.kind() == ExpansionError::Kind::Storage);
  }
  // A wrapped kernel error prefixes its own message to the inner one and keeps the inner error
  // reachable through cause.
  const ExpansionError kernel = ExpansionError::kernel(KernelError::requirement_mismatch());
  EXPECT_EQ(kernel.message(), "invalid kernel binding: kernel requirements do not match the tile-kernel family");
  ASSERT_NE(kernel.cause(), nullptr);
  EXPECT_EQ(kernel.cause()->message(), "kernel requirements do not match the tile-kernel family");
  // Errors with a payload compare by it, so RepeatRequiresInPlace with indices 2 and 3 are
  // unequal.
  EXPECT_NE(ExpansionError::repeat_requires_in_place(2), ExpansionError::repeat_requires_in_place(3));
  const auto layout_error = vyr_codegen::tensor::layout::LayoutError::tile_capacity(8, 4);
  const ExpansionError layout = ExpansionError::layout(layout_error);
  // Layout errors follow the same wrapping, checked against the wrapped error's own message and
  // debug text rather than fixed literals.
  EXPECT_EQ(layout.message(), "invalid tensor layout: " + layout_error.message());
  EXPECT_EQ(vyr_support::debug(layout), "Layout(" + vyr_support::debug(layout_error) + ")");
  ASSERT_NE(layout.cause(), nullptr);
  EXPECT_EQ(layout.cause()->message(), layout_error.message());
}

}  // namespace

/*
 * Checks `MidGraph::validate` by building small graphs with `GraphBuilder` and comparing the debug
 * form of the first error it reports. Most tests build one valid graph, copy it, break a single
 * field in each copy and expect one exact message. `RepeatFixture` and `ComputeCase` hold the
 * shared setup. Each test changes a fresh fixture before `graph()` or `compute_outcome` builds the
 * operation, so every change must come before that call. An operation given an id is named
 * `Some(OperationId(n))` in errors, and one built without an id is named `None`.
 */
#include "vyr_codegen/mid/validate.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vyr_codegen/mid/testing.hpp"

namespace {

using namespace vyr_codegen::mid;
using namespace vyr_codegen::mid::testing;
using Kind = MidOperationKind;
using vyr_codegen::tensor::layout::LayoutError;

// "ok" or the debug form of the error.
std::string outcome(const MidGraph& g) {
  // `validate` returns an expected-like result: it converts to true on success and holds the
  // `ProgramError` otherwise.
  auto r = g.validate();
  return r ? "ok" : vyr_support::debug(r.error());
}

// `message()` gives the same text as the debug form, because the error has no separate message.
TEST(ProgramError, ShowsItsDebugForm) {
  const ProgramError invalid = ProgramError::invalid("invalid value binding MidValueId(5)");
  EXPECT_EQ(vyr_support::debug(invalid), "Invalid(\"invalid value binding MidValueId(5)\")");
  EXPECT_EQ(invalid.message(), "Invalid(\"invalid value binding MidValueId(5)\")");
  EXPECT_EQ(*invalid.invalid_message(), "invalid value binding MidValueId(5)");
  const ProgramError layout = ProgramError::layout(LayoutError::tile_capacity(8, 4));
  EXPECT_EQ(layout.message(), "Layout(TileCapacity { declared: 8, available: 4 })");
  EXPECT_EQ(*layout.layout_error(), LayoutError::tile_capacity(8, 4));
  // A `ProgramError` has no underlying cause.
  EXPECT_EQ(layout.cause(), nullptr);
  // Equality compares the stored alternative, so a structural error never equals a layout error.
  EXPECT_NE(invalid, layout);
}

// A default graph has no values, operations or outputs, so it passes every check.
TEST(Validate, EmptyGraphIsValid) { EXPECT_EQ(outcome(MidGraph{}), "ok"); }

TEST(Validate, ValueBindings) {
  // The 4 is the tile count that layouts are checked against, as the `available: 4` in the
  // capacity error below shows.
  GraphBuilder b(4);
  for (int i = 0; i < 5; ++i) b.value(f16({4, 8}));
  EXPECT_EQ(outcome(b.graph), "ok");

  MidGraph wrong_id = b.graph;
  // The error names the stored id (5), not the index (4) at which the value sits.
  wrong_id.values[4].id = id(5);
  EXPECT_EQ(outcome(wrong_id), "Invalid(\"invalid value binding MidValueId(5)\")");

  MidGraph wrong_root = b.graph;
  // With five values only roots 0 to 4 exist, and the error names the value whose root is bad (2),
  // not the root.
  wrong_root.values[2].root = id(5);
  EXPECT_EQ(outcome(wrong_root), "Invalid(\"invalid value binding MidValueId(2)\")");
  // A root may name a later value, as long as it is in range.
  wrong_root.values[2].root = id(4);
  EXPECT_EQ(outcome(wrong_root), "ok");
}

TEST(Validate, LayoutsMustFitTheGraph) {
  GraphBuilder b(4);
  const MidValueId v = b.value(f16({4, 8}, row_major(4)));
  EXPECT_EQ(outcome(b.graph), "ok");

  MidGraph empty = b.graph;
  // Zero tiles in the tiling gives `EmptyTileGroup`, whatever else is wrong with the value.
  empty.values[v.index()].tensor_type.format.layout.tiling.tile_count = 0;
  // The owner map would fail too; the tile group is checked first.
  empty.values[v.index()].owners.rotation = 9;
  EXPECT_EQ(outcome(empty), "Layout(EmptyTileGroup)");

  MidGraph large = b.graph;
  // `row_major(8)` declares 8 tiles against the graph's 4, which gives `TileCapacity { declared:
  // 8, available: 4 }`.
  large.values[v.index()].tensor_type = f16({4, 8}, row_major(8));
  EXPECT_EQ(outcome(large), "Layout(TileCapacity { declared: 8, available: 4 })");

  MidGraph rotated = b.graph;
  // A rotation equal to the tile count is rejected, while rotations below it pass in the base
  // graph.
  rotated.values[v.index()].owners.rotation = 4;
  EXPECT_EQ(outcome(rotated), "Layout(InvalidOwnerMap { owners: 4, tiles: 4 })");
}

TEST(Validate, ValuesAreDefinedOnce) {
  GraphBuilder b;
  const MidValueId x = b.input(f16({8}));
  // Binding value 0 to a second input defines it twice.
  b.graph.inputs.push_back(MidInput{"again", x, InputKind::HostInput});
  EXPECT_EQ(outcome(b.graph), "Invalid(\"invalid or multiply defined value MidValueId(0)\")");

  GraphBuilder r;
  const MidValueId a = r.input(f16({8}));
  // `gelu(a, a)` writes its result into `a`, which the input already defines.
  r.add(gelu(a, a));
  EXPECT_EQ(outcome(r.graph), "Invalid(\"invalid or multiply defined value MidValueId(0)\")");

  GraphBuilder out_of_range;
  out_of_range.input(f16({8}));
  // An id past the last value gets the same message as a duplicate definition.
  out_of_range.graph.inputs.push_back(MidInput{"missing", id(3), InputKind::Parameter});
  EXPECT_EQ(outcome(out_of_range.graph), "Invalid(\"invalid or multiply defined value MidValueId(3)\")");
}

// A repeat of `count` iterations over carried x with one iterated sequence
// [s0, s1]: body (c, e) -> add(c, e) -> y.
struct RepeatFixture {
  // Value ids follow creation order: x=0, s0=1, s1=2, c=3, e=4, y=5, result=6. Later tests rely on
  // these numbers in their expected messages.
  GraphBuilder b;
  MidValueId x, s0, s1, c, e, y, result;
  MidRepeat repeat;

  RepeatFixture() {
    x = b.input(f16({4, 8}));
    s0 = b.input(f16({4, 8}), "s0");
    s1 = b.input(f16({4, 8}), "s1");
    c = b.value(f16({4, 8}));
    e = b.value(f16({4, 8}));
    y = b.value(f16({4, 8}));
    result = b.value(f16({4, 8}));
    // A count of 2 matches the length of the one sequence [s0, s1]. With one carried input and one
    // iterated sequence, the body takes two arguments (c, e) and yields one value, which matches
    // the single result.
    repeat.count = 2;
    repeat.carried_inputs = 1;
    repeat.invariant_inputs = 0;
    repeat.iterated_inputs = {{s0, s1}};
    repeat.body.arguments = {c, e};
    // The body operation has id 3, so errors inside the body name it, while errors on the Repeat
    // itself name id 4.
    repeat.body.operations = {operation({Kind::Add{}}, {c, e}, {y}, OperationId(3))};
    repeat.body.yields = {y};
  }
  // `graph()` copies the builder's graph, so a fixture changed after construction is still turned
  // into a whole graph with the Repeat as the last operation.
  MidGraph graph() const {
    MidGraph g = b.graph;
    g.operations.push_back(operation({Kind::Repeat{repeat}}, {x}, {result}, OperationId(4)));
    g.outputs = {result};
    return g;
  }
};

TEST(Validate, RepeatIsValid) {
  RepeatFixture f;
  EXPECT_EQ(outcome(f.graph()), "ok");
}

TEST(Validate, ReadsMustBeAvailable) {
  GraphBuilder b;
  const MidValueId x = b.input(f16({8}));
  const MidValueId y = b.value(f16({8}));
  const MidValueId z = b.value(f16({8}));
  // The first gelu reads y before the second gelu defines it, so availability follows operation
  // order. The builder adds no ids, hence `None`.
  b.add(gelu(y, z));
  b.add(gelu(x, y));
  EXPECT_EQ(outcome(b.graph), "Invalid(\"operation None reads unavailable value MidValueId(1)\")");

  // The body sees the enclosing region's values only through its arguments.
  RepeatFixture f;
  // x is a graph input, but the body may read only its own arguments and the values it defines.
  f.repeat.body.operations[0].inputs = {f.c, f.x};
  EXPECT_EQ(outcome(f.graph()), "Invalid(\"operation Some(OperationId(3)) reads unavailable value MidValueId(0)\")");

  // Iterated sequences are read by the Repeat operation itself.
  RepeatFixture later;
  // `late` gets id 7, but no input or operation defines it. The Repeat (id 4) reads it as part of
  // its sequence.
  const MidValueId late = later.b.value(f16({4, 8}));
  later.repeat.iterated_inputs = {{later.s0, late}};
  EXPECT_EQ(outcome(later.graph()),
            "Invalid(\"operation Some(OperationId(4)) reads unavailable value MidValueId(7)\")");
}

TEST(Validate, BodyArgumentsAreDefinitions) {
  RepeatFixture f;
  // A body argument counts as a definition, so reusing the graph input x as an argument defines
  // value 0 twice.
  f.repeat.body.arguments = {f.x, f.e};
  f.repeat.body.operations[0].inputs = {f.x, f.e};
  EXPECT_EQ(outcome(f.graph()), "Invalid(\"invalid or multiply defined value MidValueId(0)\")");
}

// Each change breaks one count or shape rule of the Repeat. All of them are reported against the
// Repeat operation (id 4), not against its body.
TEST(Validate, RepeatShapeRules) {
  struct Case {
    const char* name;
    std::function<void(RepeatFixture&)> change;
  };
  const std::vector<Case> cases = {
      {"body yields one value fewer", [](RepeatFixture& f) { f.repeat.body.yields.clear(); }},
      {"count 0",
       [](RepeatFixture& f) {
         // The sequence is emptied to match, so the error comes from the zero count alone.
         f.repeat.count = 0;
         f.repeat.iterated_inputs = {{}};
       }},
      {"carried count differs from results", [](RepeatFixture& f) { f.repeat.carried_inputs = 0; f.repeat.invariant_inputs = 1; }},
      {"input counts do not add up", [](RepeatFixture& f) { f.repeat.invariant_inputs = 1; }},
      {"too few body arguments", [](RepeatFixture& f) { f.repeat.body.arguments.pop_back(); f.repeat.body.operations[0].inputs = {f.c, f.c}; }},
      {"short sequence", [](RepeatFixture& f) { f.repeat.iterated_inputs = {{f.s0}}; }},
  };
  for (const Case& c : cases) {
    RepeatFixture f;
    c.change(f);
    EXPECT_EQ(outcome(f.graph()), "Invalid(\"invalid executable operation Some(OperationId(4))\")") << c.name;
  }
}

TEST(Validate, BodyErrorsAreReturnedUnchanged) {
  RepeatFixture f;
  // An error found inside the body comes back as is, not wrapped as an invalid Repeat.
  f.repeat.body.yields = {f.x};
  EXPECT_EQ(outcome(f.graph()), "Invalid(\"region yields unavailable value MidValueId(0)\")");
}

TEST(Validate, RegionMayYieldItsArgument) {
  GraphBuilder b;
  const MidValueId x = b.input(f16({8}));
  // An output may name a graph input directly.
  b.graph.outputs = {x};
  EXPECT_EQ(outcome(b.graph), "ok");
  // id(1) refers to a value that is added next but never defined, so yielding it fails.
  b.graph.outputs = {x, id(1)};
  b.value(f16({8}));
  EXPECT_EQ(outcome(b.graph), "Invalid(\"region yields unavailable value MidValueId(1)\")");
}

// One compute operation over inputs of the given shapes into results of the
// given shapes.
struct ComputeCase {
  const char* name;
  std::vector<std::vector<uint32_t>> inputs;
  std::vector<std::vector<uint32_t>> results;
  MidOperationKind kind;
  std::vector<OperandIndexing> operands;
  std::vector<std::pair<uint64_t, uint64_t>> aliases;
  std::vector<OperandWindow> windows;
  bool valid;
};

std::string compute_outcome(const ComputeCase& c) {
  GraphBuilder b;
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  for (const auto& shape : c.inputs) inputs.push_back(b.input(f16(shape)));
  for (const auto& shape : c.results) results.push_back(b.value(f16(shape)));
  // Id 9 is fixed, so every failure reads `Some(OperationId(9))`.
  MidOperation op = operation(c.kind, inputs, results, OperationId(9));
  op.operands = c.operands;
  op.output_aliases = c.aliases;
  op.output_windows = c.windows;
  b.add(std::move(op));
  return outcome(b.graph);
}

// Shown by the cases: an elementwise operand may have a lower rank or size-1 dimensions against
// its result, but not other sizes or a higher rank. `elementwise(i)` must name an existing result.
// Window entries must name an axis below the rank and have start below end, but the end is not
// checked against the dimension size. Alias pairs are (result, input) indices. A GEMM needs two
// inputs, one result, and a non-zero inner block and output column count.
TEST(Validate, ComputeKindRules) {
  using OI = OperandIndexing;
  const MidOperationKind gelu_kind{Kind::Gelu{}};
  const MidOperationKind add_kind{Kind::Add{}};
  Kind::Gemm gemm{};
  gemm.inner_block = 16;
  gemm.output_columns = 64;
  Kind::Gemm no_block = gemm;
  no_block.inner_block = 0;
  Kind::Gemm no_columns = gemm;
  no_columns.output_columns = 0;
  const std::vector<ComputeCase> cases = {
      {"elementwise [1, 8] into [4, 8]", {{4, 8}, {1, 8}}, {{4, 8}}, add_kind, {OI::elementwise(0), OI::elementwise(0)}, {}, {}, true},
      {"elementwise [2, 8] into [4, 8]", {{4, 8}, {2, 8}}, {{4, 8}}, add_kind, {OI::elementwise(0), OI::elementwise(0)}, {}, {}, false},
      {"elementwise [8] into [4, 8]", {{4, 8}, {8}}, {{4, 8}}, add_kind, {OI::elementwise(0), OI::elementwise(0)}, {}, {}, true},
      {"elementwise [3, 4, 8] into [4, 8]", {{4, 8}, {3, 4, 8}}, {{4, 8}}, add_kind, {OI::elementwise(0), OI::elementwise(0)}, {}, {}, false},
      {"elementwise of a missing result", {{4, 8}}, {{4, 8}}, gelu_kind, {OI::elementwise(1)}, {}, {}, false},
      {"gelu without results", {{8}}, {}, gelu_kind, {}, {}, {}, false},
      {"gelu with two inputs and no operands", {{8}, {8}}, {{8}}, gelu_kind, {}, {}, {}, true},
      {"more operands than inputs", {{8}}, {{8}}, gelu_kind, {OI::elementwise(0), OI::elementwise(0)}, {}, {}, false},
      {"more output windows than results", {{8}}, {{8}}, gelu_kind, {}, {}, {OperandWindow{}, OperandWindow{}}, false},
      {"output window start equal to end", {{8}}, {{8}}, gelu_kind, {}, {}, {OperandWindow{{{0, 3, 3}}}}, false},
      {"output window beyond the rank", {{8}}, {{8}}, gelu_kind, {}, {}, {OperandWindow{{{1, 0, 3}}}}, false},
      {"output window within the rank", {{8}}, {{8}}, gelu_kind, {}, {}, {OperandWindow{{{0, 0, 300}}}}, true},
      {"local window beyond the rank", {{8}}, {{8}}, gelu_kind, {OI::local(OperandWindow{{{1, 0, 2}}})}, {}, {}, false},
      {"local window empty entry", {{8}}, {{8}}, gelu_kind, {OI::local(OperandWindow{{{0, 2, 1}}})}, {}, {}, false},
      {"fragment window beyond the rank", {{8}}, {{8}}, gelu_kind, {OI::fragment(OperandWindow{{{2, 0, 2}}})}, {}, {}, false},
      {"fragment window", {{8, 8}}, {{8}}, gelu_kind, {OI::fragment(OperandWindow{{{1, 0, 99}}})}, {}, {}, true},
      {"alias (0, 2) with two inputs", {{8}, {8}}, {{8}}, add_kind, {}, {{0, 2}}, {}, false},
      {"alias (1, 0) with one result", {{8}, {8}}, {{8}}, add_kind, {}, {{1, 0}}, {}, false},
      {"alias (0, 1)", {{8}, {8}}, {{8}}, add_kind, {}, {{0, 1}}, {}, true},
      {"gemm", {{4, 8}, {8, 4}}, {{4, 4}}, {gemm}, {}, {}, {}, true},
      {"gemm with one input", {{4, 8}}, {{4, 4}}, {gemm}, {}, {}, {}, false},
      {"gemm with two results", {{4, 8}, {8, 4}}, {{4, 4}, {4, 4}}, {gemm}, {}, {}, {}, false},
      {"gemm with inner block 0", {{4, 8}, {8, 4}}, {{4, 4}}, {no_block}, {}, {}, {}, false},
      {"gemm with output columns 0", {{4, 8}, {8, 4}}, {{4, 4}}, {no_columns}, {}, {}, {}, false},
  };
  for (const ComputeCase& c : cases) {
    EXPECT_EQ(compute_outcome(c), c.valid ? "ok" : "Invalid(\"invalid executable operation Some(OperationId(9))\")")
        << c.name;
  }
}

TEST(Validate, CastRules) {
  struct Case {
    const char* name;
    Precision input;
    Precision result;
    std::vector<uint32_t> result_shape;
    size_t operands;
    Kind::Cast cast;
    bool valid;
  };
  // The cast's source precision includes its scale, so only an input of exactly `f8f143(2)`
  // matches.
  const Kind::Cast from_f8{Precision::f8f143(2), Precision::f16()};
  const std::vector<Case> cases = {
      {"matching cast", Precision::f8f143(2), Precision::f16(), {4, 8}, 1, from_f8, true},
      {"input scale 3 against scale 2", Precision::f8f143(3), Precision::f16(), {4, 8}, 1, from_f8, false},
      {"result precision differs", Precision::f8f143(2), Precision::f32(), {4, 8}, 1, from_f8, false},
      {"shapes differ", Precision::f8f143(2), Precision::f16(), {8, 4}, 1, from_f8, false},
      {"no operands entry", Precision::f8f143(2), Precision::f16(), {4, 8}, 0, from_f8, false},
  };
  // A cast passes only when the input matches the cast's source precision, the result matches its
  // target precision, the shapes are equal, and there is one operands entry.
  for (const Case& c : cases) {
    GraphBuilder b;
    const MidValueId x = b.input(TensorType::make({4, 8}, c.input, row_major()));
    const MidValueId y = b.value(TensorType::make(c.result_shape, c.result, row_major()));
    MidOperation op = operation({c.cast}, {x}, {y});
    op.operands.assign(c.operands, OperandIndexing::elementwise(0));
    b.add(std::move(op));
    EXPECT_EQ(outcome(b.graph), c.valid ? "ok" : "Invalid(\"invalid executable operation None\")") << c.name;
  }
}

TEST(Validate, CopyRules) {
  GraphBuilder b;
  const MidValueId x = b.input(TensorType::make({8}, Precision::f8f143(1), row_major()));
  const MidValueId y = b.value(TensorType::make({4}, Precision::f8f143(1), row_major()));
  const MidValueId z = b.value(TensorType::make({4}, Precision::f8f143(2), row_major()));
  // Shapes and mappings are not checked.
  MidGraph same = b.graph;
  // An [8] source copied into a [4] result at offset 100 passes, because copy checks only
  // precision and result count.
  same.operations = {copy(x, y, offsets({100}))};
  EXPECT_EQ(outcome(same), "ok");

  MidGraph scale = b.graph;
  // Precisions that differ only in scale (1 against 2) make the copy invalid.
  scale.operations = {copy(x, z, {}, CopyPolicy::Automatic, PackingPolicy::Staged, OperationId(1))};
  EXPECT_EQ(outcome(scale), "Invalid(\"invalid executable operation Some(OperationId(1))\")");

  MidGraph two = b.graph;
  // A copy with two results is rejected.
  two.operations = {operation({Kind::Copy{}}, {x}, {y, z})};
  EXPECT_EQ(outcome(two), "Invalid(\"invalid executable operation None\")");
}

}  // namespace

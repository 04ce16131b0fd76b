/*
 * Tests value sequences, repeat and RegionBuilder against HighGraph by checking exact identifier
 * numbering, the order in which errors are reported, and graph state. Most tests snapshot the
 * graph or its counters before a call and compare afterwards, showing which failures leave
 * everything unchanged and which leave identifiers consumed. Mlp builds a graph whose body
 * multiplies by an up weight, applies GELU and multiplies by a down weight; other tests build
 * small graphs inline. Death tests cover broken Repeat records, the sequence counter's limit and a
 * region with mismatched parameter lists.
 */
#include "vyr_codegen/graph/repeat.hpp"

#include <gtest/gtest.h>

#include "vyr_codegen/graph/graph.hpp"

namespace {

using namespace vyr_codegen::graph;
using Ids = std::vector<ValueId>;
using Yields = std::expected<Ids, GraphError>;

// Records a failed call as a nonfatal test failure and still returns a ValueId, so the test can go
// on.
ValueId ok(std::expected<ValueId, GraphError> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return r.value_or(ValueId(0xFFFFFFFF));
}

// A body that must not run.
Yields never(RegionBuilder&, const RepeatArguments&) {
  ADD_FAILURE() << "the body ran";
  return Ids{};
}

// Yields its carried parameters unchanged.
Yields identity(RegionBuilder&, const RepeatArguments& args) { return args.carried; }

// The MLP block: hidden [4, 8] carried, up [8, 16] and down [16, 8] weights.
struct Mlp {
  HighGraph g;
  ValueId hidden;
  ValueSequenceId up, down;

  Mlp(size_t layers = 3) {
    g.host_input("pad", {1});  // so that identifiers and indexes differ
    // pad took ValueId(0), so hidden is ValueId(1), which the failing-body cases below rely on.
    hidden = ok(g.host_input("hidden", {4, 8}));
    Ids ups, downs;
    // Ups and downs interleave, so with three layers the up entries are ValueIds 2, 4, 6 and the
    // down entries 3, 5, 7.
    for (size_t i = 0; i < layers; ++i) {
      ups.push_back(ok(g.parameter("up", {8, 16})));
      downs.push_back(ok(g.parameter("down", {16, 8})));
    }
    // up becomes ValueSequenceId(0) and down ValueSequenceId(1).
    up = *g.value_sequence("up", ups);
    down = *g.value_sequence("down", downs);
  }

  // Shapes run [4,8]·[8,16] → [4,16], GELU keeps [4,16], then [4,16]·[16,8] → [4,8], which matches
  // the carried hidden value, so the single yield passes repeat's shape check.
  static Yields body(RegionBuilder& region, const RepeatArguments& args) {
    auto h = region.gemm(args.carried[0], args.sequences[0]);
    if (!h) return std::unexpected(h.error());
    auto a = region.gelu(*h);
    if (!a) return std::unexpected(a.error());
    auto y = region.gemm(*a, args.sequences[1]);
    if (!y) return std::unexpected(y.error());
    return Ids{*y};
  }
};

TEST(ValueSequence, Registers) {
  HighGraph g;
  ValueId a = ok(g.parameter("a", {4, 8}));
  ValueId b = ok(g.parameter("b", {4, 8}));
  const uint64_t next_value = g.next_value.next();
  // Sequence identifiers count from 0 per graph; a repeated entry and an empty list are both
  // accepted.
  EXPECT_EQ(g.value_sequence("w", {a, b, a}), ValueSequenceId(0));
  EXPECT_EQ(g.value_sequence("empty", {}), ValueSequenceId(1));
  ASSERT_EQ(g.sequences.size(), 2u);
  EXPECT_EQ(g.sequences[0], (ValueSequence{"w", {a, b, a}, ValueSequenceId(0)}));
  EXPECT_EQ(vyr_support::debug(g.sequences[1]), "ValueSequence { name: \"empty\", entries: [], id: ValueSequenceId(1) }");
  // Registering sequences used no value identifiers.
  EXPECT_EQ(g.next_value.next(), next_value);
}

TEST(ValueSequence, ChecksChangeNothing) {
  HighGraph g;
  ValueId a = ok(g.parameter("a", {4, 8}));
  ValueId b = ok(g.parameter("b", {4, 8}));
  ValueId c = ok(g.parameter("c", {8, 4}));
  const HighGraph before = g;
  struct Case {
    const char* name;
    Ids values;
    GraphError error;
  };
  // c has shape [8,4] unlike a and b, so the first differing index is reported: 2 for {a, b, c}, 1
  // for {c, a}.
  const Case cases[] = {
      {"w", {a, b, c}, GraphError::sequence_shape(2)},
      {"w", {c, a}, GraphError::sequence_shape(1)},
      // The name is checked before the values.
      {"", {a, ValueId(9), c}, GraphError::empty_name()},
      {"w", {a, ValueId(9), c}, GraphError::unknown_value(ValueId(9))},
      // Existence of every value comes before the shapes.
      {"w", {a, c, ValueId(9)}, GraphError::unknown_value(ValueId(9))},
  };
  // Every case fails, and the comparison with the copy shows that no sequence was appended and no
  // counter moved.
  for (const Case& k : cases) {
    auto r = g.value_sequence(k.name, k.values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
    EXPECT_EQ(g, before);
  }
  EXPECT_EQ(GraphError::sequence_shape(2).message(), "value sequence entry 2 has a different shape from its first entry");
}

TEST(Repeat, AppendsTheBodyAndItsRecord) {
  Mlp m;
  // n is the first value identifier the repeat will take.
  const uint32_t n = m.g.next_value.next();
  const OperationId first_op(m.g.next_operation.next());
  auto results = m.g.repeat(2, {m.hidden}, {}, {m.up, m.down}, Mlp::body);
  ASSERT_TRUE(results) << results.error().message();

  // Parameters first, then the body's values, then the result.
  const ValueId p(n), up(n + 1), down(n + 2);
  // Values run p=n, up=n+1, down=n+2, gemm n+3, gelu n+4, gemm n+5, then the Repeat result n+6,
  // seven in all.
  EXPECT_EQ(*results, Ids{ValueId(n + 6)});
  EXPECT_EQ(m.g.next_value.next(), n + 7);
  // The three body operations take first_op to first_op+2, and the Repeat itself takes first_op+3.
  EXPECT_EQ(m.g.next_operation.next(), first_op.value + 4);

  // The graph's list holds only the Repeat; its body operations live in its Region.
  ASSERT_EQ(m.g.operations.size(), 1u);
  const Operation& op = m.g.operations[0];
  // Sequences are not operands, so only the carried value is an input.
  EXPECT_EQ(op.inputs, Ids{m.hidden});
  EXPECT_EQ(op.outputs, *results);
  EXPECT_EQ(op.id, OperationId(first_op.value + 3));
  const auto* repeat = op.kind.get<OperationKind::Repeat>();
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->sequences, (std::vector<ValueSequenceId>{m.up, m.down}));
  EXPECT_EQ(repeat->carried_count, 1u);
  EXPECT_EQ(repeat->invariant_count, 0u);
  EXPECT_EQ(repeat->count, 2u);

  const Region& body = repeat->body;
  EXPECT_EQ(body.parameters, (Ids{p, up, down}));
  EXPECT_EQ(body.yields, Ids{ValueId(n + 5)});
  const std::vector<Operation> expected_ops = {
      {{p, up}, {ValueId(n + 3)}, OperationKind::Gemm{}, first_op},
      {{ValueId(n + 3)}, {ValueId(n + 4)}, OperationKind::Gelu{}, OperationId(first_op.value + 1)},
      {{ValueId(n + 4), down}, {ValueId(n + 5)}, OperationKind::Gemm{}, OperationId(first_op.value + 2)},
  };
  EXPECT_EQ(body.operations, expected_ops);
  const ShapeMap expected_shapes = {
      {p, {4, 8}},
      {up, {8, 16}},
      {down, {16, 8}},
      {ValueId(n + 3), {4, 16}},
      {ValueId(n + 4), {4, 16}},
      {ValueId(n + 5), {4, 8}},
  };
  EXPECT_EQ(body.shapes, expected_shapes);

  // Only the result enters the graph's map; body values stay in the region.
  EXPECT_EQ(m.g.value_shape((*results)[0]), (TensorShape{4, 8}));
  EXPECT_EQ(m.g.value_shape(ValueId(n + 3)), std::nullopt);
  EXPECT_EQ(m.g.value_shape(p), std::nullopt);
}

TEST(Repeat, InvariantsAndSeveralCarriedValues) {
  HighGraph g;
  ValueId a = ok(g.host_input("a", {2, 3}));
  ValueId b = ok(g.host_input("b", {5}));
  ValueId bias = ok(g.parameter("bias", {3}));
  ValueId w = ok(g.parameter("w", {3}));
  ValueSequenceId s = *g.value_sequence("w", {w});
  RepeatArguments seen;
  auto body = [&](RegionBuilder& region, const RepeatArguments& args) -> Yields {
    seen = args;
    auto x = region.add(args.carried[0], args.invariants[0]);
    if (!x) return std::unexpected(x.error());
    // The sequence entry w [3] and bias [3] both match the last-axis width 3 of x [2,3], as
    // layer_norm requires.
    auto y = region.layer_norm(*x, args.sequences[0], args.invariants[0]);
    if (!y) return std::unexpected(y.error());
    // Yielding a parameter unchanged is allowed: it has a shape in the region, and carried[1] has
    // b's shape [5].
    return Ids{*y, args.carried[1]};
  };
  // Graph values are a=0, b=1, bias=2, w=3, so the parameters are 4 and 5 (carried), 6 (invariant)
  // and 7 (sequence entry); add gives 8, layer_norm 9, and the results take 10 and 11.
  auto results = g.repeat(1, {a, b}, {bias}, {s}, body);
  ASSERT_TRUE(results) << results.error().message();
  EXPECT_EQ(seen.carried, (Ids{ValueId(4), ValueId(5)}));
  EXPECT_EQ(seen.invariants, Ids{ValueId(6)});
  EXPECT_EQ(seen.sequences, Ids{ValueId(7)});
  EXPECT_EQ(*results, (Ids{ValueId(10), ValueId(11)}));
  const Operation& op = g.operations.back();
  // Inputs are carried then invariants; the sequence is held in the kind.
  EXPECT_EQ(op.inputs, (Ids{a, b, bias}));
  const auto& repeat = *op.kind.get<OperationKind::Repeat>();
  EXPECT_EQ(repeat.carried_count, 2u);
  EXPECT_EQ(repeat.invariant_count, 1u);
  EXPECT_EQ(repeat.body.shapes.at(ValueId(6)), TensorShape{3});
  EXPECT_EQ(repeat.body.yields, (Ids{ValueId(9), ValueId(5)}));
  EXPECT_EQ(g.value_shape(ValueId(11)), TensorShape{5});
}

TEST(Repeat, EarlyChecksChangeNothing) {
  Mlp m;
  ValueId other = ok(m.g.host_input("other", {4, 8}));
  const HighGraph before = m.g;
  struct Case {
    const char* what;
    uint32_t count;
    Ids carried, invariants;
    std::vector<ValueSequenceId> sequences;
    GraphError error;
  };
  // The cases fix the check order: count before values, carried before invariants, values before
  // sequences, and sequences in list order, where the first failing sequence is reported whether
  // unknown or short; m.up has three entries, so count 4 is short.
  const Case cases[] = {
      {"count 0 before unknown values", 0, {ValueId(99)}, {}, {m.up}, GraphError::empty_repeat()},
      {"unknown carried", 1, {m.hidden, ValueId(98)}, {ValueId(99)}, {}, GraphError::unknown_value(ValueId(98))},
      {"unknown invariant", 1, {m.hidden}, {other, ValueId(99)}, {}, GraphError::unknown_value(ValueId(99))},
      {"values before sequences", 1, {ValueId(99)}, {}, {ValueSequenceId(7)}, GraphError::unknown_value(ValueId(99))},
      {"invariants before unknown sequences", 1, {m.hidden}, {ValueId(99)}, {ValueSequenceId(7)},
       GraphError::unknown_value(ValueId(99))},
      {"invariants before short sequences", 4, {m.hidden}, {other, ValueId(97)}, {m.up},
       GraphError::unknown_value(ValueId(97))},
      {"unknown sequence", 1, {m.hidden}, {}, {m.up, ValueSequenceId(7)},
       GraphError::unknown_sequence(ValueSequenceId(7))},
      {"short sequence", 4, {m.hidden}, {}, {m.up, m.down}, GraphError::short_sequence(m.up, 3, 4)},
      {"sequences in order", 4, {m.hidden}, {}, {ValueSequenceId(7), m.up}, GraphError::unknown_sequence(ValueSequenceId(7))},
  };
  // Every case fails before allocating, so the graph, counters included, equals the snapshot, and
  // `never` reports a failure if the body is called.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = m.g.repeat(c.count, c.carried, c.invariants, c.sequences, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(m.g, before);
  }
}

TEST(Repeat, ShortSequenceMessage) {
  HighGraph g;
  ValueId x = ok(g.host_input("x", {2}));
  for (const char* name : {"s0", "s1", "s2"}) ASSERT_TRUE(g.value_sequence(name, {x, x, x}));
  // ValueSequenceId(2) has 3 entries, so 4 iterations fail before the body runs or anything is
  // allocated.
  auto r = g.repeat(4, {x}, {}, {ValueSequenceId(2)}, never);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GraphError::short_sequence(ValueSequenceId(2), 3, 4));
  EXPECT_EQ(r.error().message(), "value sequence ValueSequenceId(2) has 3 entries for 4 iterations");
  // x took ValueId(0), and the failed repeat allocated nothing, so the next value is still 1.
  EXPECT_EQ(g.next_value.next(), 1u);

  // An empty sequence is accepted, but no repeat can use it.
  ASSERT_EQ(g.value_sequence("none", {}), ValueSequenceId(3));
  EXPECT_EQ(g.repeat(1, {x}, {}, {ValueSequenceId(3)}, never).error(), GraphError::short_sequence(ValueSequenceId(3), 0, 1));
}

TEST(Repeat, FailedBodyLeavesIdentifiersUsed) {
  struct Case {
    const char* what;
    RepeatBody body;
    GraphError error;
    uint32_t values_used;      // three parameters and the body's results
    uint32_t operations_used;  // the body's operations
  };
  // Mlp's hidden value is ValueId(1): a top-level value the body cannot see.
  const Case cases[] = {
      {"body names a top-level value",
       [](RegionBuilder& region, const RepeatArguments& args) -> Yields {
         // ValueId(1) is a graph value missing from the region's map, so gemm fails and its error
         // is returned; only the three parameters were allocated.
         auto r = region.gemm(ValueId(1), args.sequences[0]);
         if (!r) return std::unexpected(r.error());
         return Ids{*r};
       },
       GraphError::unknown_value(ValueId(1)), 3, 0},
      {"body error passes through unchanged",
       [](RegionBuilder& region, const RepeatArguments& args) -> Yields {
         // gelu succeeds here, using one value and one operation, before the body returns its own
         // error, which repeat passes on unchanged.
         if (!region.gelu(args.carried[0])) return Ids{};
         return std::unexpected(GraphError::invalid_shape("body gave up"));
       },
       GraphError::invalid_shape("body gave up"), 4, 1},
      {"two yields for one carried value",
       [](RegionBuilder&, const RepeatArguments& args) -> Yields { return Ids{args.carried[0], args.carried[0]}; },
       GraphError::yield_arity(1, 2), 3, 0},
      {"no yields", [](RegionBuilder&, const RepeatArguments&) -> Yields { return Ids{}; },
       GraphError::yield_arity(1, 0), 3, 0},
      {"yield of another shape",
       [](RegionBuilder& region, const RepeatArguments& args) -> Yields {
         // [4,8]·[8,16] gives [4,16], unlike the carried [4,8], so the yield check fails after the
         // gemm used one value and one operation.
         auto r = region.gemm(args.carried[0], args.sequences[0]);
         if (!r) return std::unexpected(r.error());
         return Ids{*r};
       },
       GraphError::yield_shape(0), 4, 1},
      {"yield unknown to the region",
       [](RegionBuilder&, const RepeatArguments&) -> Yields { return Ids{ValueId(1)}; }, GraphError::yield_shape(0), 3,
       0},
  };
  // Failures after allocation are not rolled back: each case expects the counters to have advanced
  // by the three parameters plus whatever the body appended before failing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Mlp per case gives every case the same starting counters.
    Mlp m;
    HighGraph before = m.g;
    const uint64_t next_value = m.g.next_value.next();
    const uint64_t next_operation = m.g.next_operation.next();
    auto r = m.g.repeat(2, {m.hidden}, {}, {m.up, m.down}, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(m.g.next_value.next(), next_value + c.values_used);
    EXPECT_EQ(m.g.next_operation.next(), next_operation + c.operations_used);
    // The lists and the map are as before; only the counters moved.
    before.next_value = m.g.next_value;
    before.next_operation = m.g.next_operation;
    EXPECT_EQ(m.g, before);
    // Later identifiers skip the ones the failed repeat used.
    ValueId later = ok(m.g.gelu(m.hidden));
    EXPECT_EQ(later.value, next_value + c.values_used);
    EXPECT_EQ(m.g.operations.back().id.value, next_operation + c.operations_used);
  }
  EXPECT_EQ(GraphError::yield_arity(1, 2).message(), "repeat body yielded 2 values for 1 carried values");
  EXPECT_EQ(GraphError::yield_shape(0).message(), "repeat yield 0 does not have the shape of carried value 0");
}

TEST(Repeat, RegionBuilderFinish) {
  // values starts at 10 after issuing ten and operations at 0, so the region's results are
  // numbered from those points.
  IdCounter operations, values = IdCounter::with_limit(100);
  values.issue("values", 10);
  RegionBuilder region({ValueId(3), ValueId(4)}, {TensorShape{2, 3}, TensorShape{3}}, operations, values);
  // [2,3] + [3] broadcasts to [2,3], and the result takes ValueId(10).
  auto sum = region.add(ValueId(3), ValueId(4));
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, ValueId(10));
  // append_operation takes the given shapes as they are: a Gelu with two result shapes gets
  // ValueIds 11 and 12 with shapes [7] and [8].
  auto appended = region.append_operation(OperationKind::Gelu{}, {*sum}, {TensorShape{7}, TensorShape{8}});
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended, (Ids{ValueId(11), ValueId(12)}));
  EXPECT_EQ(region.shapes().at(ValueId(12)), TensorShape{8});
  // ValueId(0) is not in this region's map, so the call fails.
  EXPECT_EQ(region.append_operation(OperationKind::Gelu{}, {ValueId(0)}, {TensorShape{1}}).error(),
            GraphError::unknown_value(ValueId(0)));
  // The failed append used no identifiers: two operations, and values up to 12.
  EXPECT_EQ(operations.next(), 2u);
  EXPECT_EQ(values.next(), 13u);

  // bad shares the same counters; finish reports ValueId(5), the first yield without a shape, so
  // ValueId(6) is never reached.
  auto bad = RegionBuilder({ValueId(3)}, {TensorShape{2}}, operations, values);
  EXPECT_EQ(std::move(bad).finish({ValueId(3), ValueId(5), ValueId(6)}).error(), GraphError::unknown_value(ValueId(5)));

  auto region_done = std::move(region).finish({ValueId(11)});
  ASSERT_TRUE(region_done);
  EXPECT_EQ(region_done->parameters, (Ids{ValueId(3), ValueId(4)}));
  EXPECT_EQ(region_done->yields, Ids{ValueId(11)});
  EXPECT_EQ(region_done->operations.size(), 2u);
  // Two parameters plus three results give five shapes.
  EXPECT_EQ(region_done->shapes.size(), 5u);
}

TEST(Repeat, RegionOperatorsMatchTheGraphs) {
  // The attention block body: split the channels into heads, project, attend.
  HighGraph g;
  ValueId x = ok(g.host_input("x", {2, 8, 12}));
  ValueId wq = ok(g.parameter("wq", {12, 36}));
  ValueSequenceId s = *g.value_sequence("qkv", {wq});
  auto body = [](RegionBuilder& region, const RepeatArguments& args) -> Yields {
    // [2,8,12]·[12,36] gives [2,8,36]: batch [2] broadcast against no batch, 8 rows, 36 columns.
    auto qkv = region.gemm(args.carried[0], args.sequences[0]);
    if (!qkv) return std::unexpected(qkv.error());
    std::vector<ValueId> heads;
    for (uint32_t part = 0; part < 3; ++part) {
      // Slices of 12 channels at offsets 0, 12 and 24 on axis 2 give the query, key and value
      // parts.
      auto slice = region.slice(*qkv, 2, part * 12, 12);
      if (!slice) return std::unexpected(slice.error());
      auto split = region.split_heads(*slice, 4);
      if (!split) return std::unexpected(split.error());
      heads.push_back(*split);
    }
    auto attention = region.flash_attention(heads[0], heads[1], heads[2]);
    if (!attention) return std::unexpected(attention.error());
    auto merged = region.view(*attention, {.split_axis = 2, .merge_axis = 0, .factor = 4, .reversed = true});
    if (!merged) return std::unexpected(merged.error());
    // 36 channels do not split into 5 heads, so the call must fail with the view error; being a
    // failed call, it adds no operation.
    if (auto bad = region.split_heads(*qkv, 5); bad || bad.error().shape_message() !=
                                                           "view axes, factor, or output dimensions are invalid") {
      ADD_FAILURE() << "split_heads by 5 of 36 channels";
    }
    return Ids{*merged};
  };
  auto r = g.repeat(1, {x}, {}, {s}, body);
  ASSERT_TRUE(r) << r.error().message();
  const Region& region = g.operations.back().kind.get<OperationKind::Repeat>()->body;
  // gemm, three slices, three split_heads, flash_attention and view make nine operations; index 7
  // is the flash_attention result.
  EXPECT_EQ(region.operations.size(), 9u);
  EXPECT_EQ(region.shapes.at(region.operations[7].outputs[0]), (TensorShape{8, 8, 3}));
}

TEST(Repeat, CopiesAreDeep) {
  Mlp m;
  ASSERT_TRUE(m.g.repeat(2, {m.hidden}, {}, {m.up, m.down}, Mlp::body));
  const HighGraph copy = m.g;
  EXPECT_EQ(copy, m.g);
  // Changing a nested body operation in the original must leave the copy's Region unchanged.
  auto& body = std::get<OperationKind::Repeat>(m.g.operations[0].kind.value).body;
  body.operations[1].kind = OperationKind::Add{};
  EXPECT_NE(copy, m.g);
  EXPECT_EQ(copy.operations[0].kind.get<OperationKind::Repeat>()->body.operations[1].kind,
            OperationKind(OperationKind::Gelu{}));
}

TEST(Repeat, OperationInputs) {
  // Five layers give sequences of five entries, but count 2 reads only the first two of each.
  Mlp m(5);
  ValueId scale = ok(m.g.parameter("scale", {8}));
  auto r = m.g.repeat(2, {m.hidden}, {scale}, {m.down, m.up}, [](RegionBuilder&, const RepeatArguments& args) -> Yields {
    return args.carried;
  });
  ASSERT_TRUE(r);
  const std::vector<ValueId>& up = m.g.sequences[m.up.index()].entries;
  const std::vector<ValueId>& down = m.g.sequences[m.down.index()].entries;
  // Carried, invariant, then the sequences in the order passed to repeat, here down before up.
  EXPECT_EQ(m.g.operation_inputs(m.g.operations.back()), (Ids{m.hidden, scale, down[0], down[1], up[0], up[1]}));

  ValueId y = ok(m.g.gelu((*r)[0]));
  // An operation that is not a Repeat reports only its own inputs.
  EXPECT_EQ(m.g.operation_inputs(m.g.operations.back()), Ids{(*r)[0]});
  (void)y;
}

TEST(RepeatDeathTest, BrokenInvariantsAndLimits) {
  Mlp m;
  ASSERT_TRUE(m.g.repeat(2, {m.hidden}, {}, {m.up}, identity));
  Operation op = m.g.operations.back();
  // ValueSequenceId(9) is not held by this graph.
  std::get<OperationKind::Repeat>(op.kind.value).sequences = {ValueSequenceId(9)};
  EXPECT_DEATH(m.g.operation_inputs(op), "value sequence");
  // count 4 exceeds up's three entries.
  std::get<OperationKind::Repeat>(op.kind.value) = {{m.up}, {}, 1, 0, 4};
  EXPECT_DEATH(m.g.operation_inputs(op), "value sequence");

  HighGraph g;
  // A limit of one lets the first sequence be issued and makes the second fatal.
  g.next_sequence = IdCounter::with_limit(1);
  ValueId x = ok(g.host_input("x", {2}));
  ASSERT_TRUE(g.value_sequence("a", {x}));
  EXPECT_DEATH((void)g.value_sequence("b", {x}), "too many value sequences");

  // One parameter and no shapes.
  EXPECT_DEATH(RegionBuilder({ValueId(0)}, {}, g.next_operation, g.next_value), "shape");
}

}  // namespace

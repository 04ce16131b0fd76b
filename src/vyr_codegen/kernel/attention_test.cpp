/*
 * Tests the attention binders through `call` and the public helpers. Small operand builders
 * produce valid FlashAttention, softmax and merge operands, which tests copy and change one field
 * at a time. Each acceptance test checks the symbol, the scalars and a cycle count traced through
 * the cost formulas. Each rejection table checks the exact error and that no compilation unit was
 * registered. Separate tests cover the cycle models at zero rows, at ties and at saturation, and
 * `RowWorkspace` on its own.
 */
#include "vyr_codegen/kernel/attention.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "vyr_codegen/kernel/family_testing.hpp"

namespace {

using namespace vyr_codegen::kernel::family_testing;
using namespace vyr_codegen::kernel::attention;
using vyr_codegen::graph::AttentionOptions;
using vyr_codegen::graph::AttentionScale;
using vyr_codegen::kernel::gemm::AccumulationPrecision;
using Kind = MidOperationKind;

// Cycle value reported for the split softmax form where it does not exist.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Kind flash_kind(AttentionScale scale = AttentionScale::inverse_sqrt_query_width(), bool causal = false,
                AccumulationPrecision accumulate = AccumulationPrecision::F32) {
  return Kind{Kind::FlashAttention{AttentionOptions{causal, scale}, accumulate}};
}

// Query, key and value of the given widths with an FP32 result.
struct FlashOperands {
  std::vector<Operand> inputs;
  std::vector<Operand> outputs;

  // All three inputs share one precision. The output copies the query's widths, which has the rank
  // and last width `flash_attention` accepts.
  FlashOperands(const std::vector<uint32_t>& q, const std::vector<uint32_t>& k, const std::vector<uint32_t>& v,
                Precision input = Precision::f16(), Precision output = Precision::f32())
      : inputs{{format(input), dense(q)}, {format(input), dense(k)}, {format(input), dense(v)}},
        outputs{{format(output), dense(q)}} {}
};

// Without `objects` the bind only computes the call; with it, the registered units can be
// inspected.
KernelResult<KernelCall> bind_call(const Kind& kind, const std::vector<Operand>& inputs,
                              const std::vector<Operand>& outputs, KernelObjects* objects = nullptr) {
  const auto in = storages(inputs);
  const auto out = storages(outputs);
  return call(kind, in, out, objects);
}

TEST(FlashAttention, RankTwoWithInverseSqrtScale) {
  const FlashOperands ops({16, 64}, {16, 64}, {16, 64});
  KernelObjects objects;
  const auto result = bind_call(flash_kind(), ops.inputs, ops.outputs, &objects);
  ASSERT_TRUE(result) << result.error().message();
  // The key ends with the bits of 1 / sqrt(64) = 0.125 in 8 hex digits.
  const std::string key = "m1_q16_k16_d64_v64_3e000000";
  // ceil(4 x 1 x 16 x 16 x 128 / 6) + 11.
  EXPECT_EQ(*result, KernelCall::make("flash_attention_online_f16_" + key, {}, 21857));
  const std::string symbol = result->symbol;
  const std::string vertex = "FlashAttentionOnlineF16_" + key;
  // One vertex registration yields two units, the codelet and the worker wrapper. The wrapper's
  // register list comes from the binder's fixed registers 3, 4, 5 and 2.
  EXPECT_EQ(objects.units,
            (std::vector<KernelCompilation>{
                {"flash_attention_online_f16.cpp",
                 symbol + "_codelet",
                 {"-DATTENTION_MATRICES=1", "-DATTENTION_QUERY_ROWS=16", "-DATTENTION_KEY_ROWS=16",
                  "-DATTENTION_QUERY_DIMENSION=64", "-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_SCALE=0.125",
                  "-DATTENTION_VERTEX_NAME=" + vertex}},
                {"worker_call.S", symbol + "_wrapper", worker_flags(symbol, vertex, "$m3,$m4,$m5,$m2", 16)},
            }));
  // The symbol set is `select`'s to fill.
  EXPECT_TRUE(objects.symbols.empty());
  // Binding without objects gives the same call, so registration does not affect the result.
  EXPECT_EQ(bind_call(flash_kind(), ops.inputs, ops.outputs), result);
}

TEST(FlashAttention, LeadingAxesAndGivenScale) {
  // Two heads of 3 matrices each; the value has its own last width.
  const FlashOperands ops({2, 3, 8, 32}, {2, 3, 24, 32}, {2, 3, 24, 16});
  const auto kind = flash_kind(AttentionScale::value_bits(std::bit_cast<uint32_t>(0.1f)));
  const auto in = storages(ops.inputs);
  const auto shape = attention_shape(kind, in);
  ASSERT_TRUE(shape);
  EXPECT_EQ(*shape, (AttentionShape{6, 8, 24, 32, 16, 0.1f}));
  KernelObjects objects;
  const KernelCall call = flash(*shape, &objects);
  EXPECT_EQ(call.symbol, "flash_attention_online_f16_m6_q8_k24_d32_v16_3dcccccd");
  // ceil(4 x 6 x 8 x 24 x 48 / 6) + 11.
  EXPECT_EQ(call.cycles, 36875u);
  EXPECT_EQ(objects.units[0].flags[5], "-DATTENTION_SCALE=0.1");
  // A scale far below 1 is written out without an exponent.
  KernelObjects tiny;
  // The shape fields are matrices, query rows, key rows, query dimension, value dimension and
  // scale.
  flash({1, 1, 1, 1, 1, 1e-7f}, &tiny);
  EXPECT_EQ(tiny.units[0].flags[5], "-DATTENTION_SCALE=0.0000001");
}

TEST(FlashAttention, CyclesSaturate) {
  const uint32_t big = std::numeric_limits<uint32_t>::max();
  // The saturated product, divided by 6 and rounded up, plus 11.
  EXPECT_EQ(flash({big, big, big, big, big, 1.0f}, nullptr).cycles, kMax / 6 + 1 + 11);
}

TEST(FlashAttention, Rejections) {
  const FlashOperands good({16, 64}, {16, 64}, {16, 64});
  const FlashOperands f16_out({16, 64}, {16, 64}, {16, 64}, Precision::f16(), Precision::f16());
  const FlashOperands f32_in({16, 64}, {16, 64}, {16, 64}, Precision::f32(), Precision::f32());
  const FlashOperands rank_one({64}, {64}, {64});
  const FlashOperands rank_differs({16, 64}, {1, 16, 64}, {16, 64});
  const FlashOperands leading_differs({2, 16, 64}, {3, 16, 64}, {2, 16, 64});
  const FlashOperands query_dimension({16, 64}, {16, 32}, {16, 64});
  const FlashOperands key_rows({16, 64}, {16, 64}, {24, 64});
  // The leading widths give 65536 x 65536 = 2^32 matrices, one more than u32 holds, so the shape
  // reports an overflow.
  const FlashOperands matrices({65536, 65536, 1, 4}, {65536, 65536, 1, 4}, {65536, 65536, 1, 4});
  const std::vector<Operand> two_inputs(good.inputs.begin(), good.inputs.begin() + 2);
  const std::vector<Operand> two_outputs{good.outputs[0], good.outputs[0]};
  const Kind f16_accumulate = flash_kind(AttentionScale::inverse_sqrt_query_width(), false, AccumulationPrecision::F16);
  const Kind causal = flash_kind(AttentionScale::inverse_sqrt_query_width(), true);
  const std::vector<Operand> none;

  const struct {
    const char* name;
    Kind kind;
    const std::vector<Operand>& inputs;
    const std::vector<Operand>& outputs;
    KernelResult<KernelCall> expected;
  } cases[] = {
      {"two inputs", flash_kind(), two_inputs, good.outputs, arity(3, 2)},
      {"two outputs", flash_kind(), good.inputs, two_outputs, mismatch()},
      {"no outputs", flash_kind(), good.inputs, none, mismatch()},
      // Right precisions, but no kernel for these options.
      {"causal", causal, good.inputs, good.outputs, mismatch()},
      {"FP16 accumulation", f16_accumulate, good.inputs, good.outputs, mismatch()},
      {"FP16 output", flash_kind(), f16_out.inputs, f16_out.outputs, unavailable(flash_kind())},
      {"FP32 inputs", flash_kind(), f32_in.inputs, f32_in.outputs, unavailable(flash_kind())},
      {"causal FP16 output", causal, f16_out.inputs, f16_out.outputs, unavailable(causal)},
      {"rank one", flash_kind(), rank_one.inputs, rank_one.outputs, mismatch()},
      {"ranks differ", flash_kind(), rank_differs.inputs, rank_differs.outputs, mismatch()},
      {"leading widths differ", flash_kind(), leading_differs.inputs, leading_differs.outputs, mismatch()},
      {"query dimension", flash_kind(), query_dimension.inputs, query_dimension.outputs, mismatch()},
      {"key rows", flash_kind(), key_rows.inputs, key_rows.outputs, mismatch()},
      {"matrices overflow", flash_kind(), matrices.inputs, matrices.outputs, overflow()},
      {"other kind", Kind{Kind::Gelu{}}, good.inputs, good.outputs, mismatch()},
  };
  // Every rejected bind must leave the objects empty, because registration comes after all checks.
  for (const auto& c : cases) {
    KernelObjects objects;
    EXPECT_EQ(bind_call(c.kind, c.inputs, c.outputs, &objects), c.expected) << c.name;
    EXPECT_TRUE(objects.units.empty()) << c.name;
  }
}

// A softmax over `rows` rows: the FP16 AMP scores, the result and its
// workspaces [2, rows] and [2, rows, 3] in FP32 (and [rows, 16] in FP16 for
// an FP8 tail block).
struct SoftmaxOperands {
  std::vector<Operand> inputs;
  std::vector<Operand> outputs;

  // The default output is FP16, which takes two workspaces, so there are three outputs in all. An
  // FP8 tail block needs the fourth, FP16 [rows, 16] workspace added by `tail_workspace`.
  SoftmaxOperands(uint32_t rows, uint32_t padded, Precision output = Precision::f16(), bool tail_workspace = false)
      : inputs{{format(Precision::f16(), amp(AmpOrder::Left)), dense({rows, padded})}},
        outputs{{format(output, amp(AmpOrder::Left)), dense({rows, padded})},
                {format(Precision::f32()), dense({2, rows})},
                {format(Precision::f32()), dense({2, rows, 3})}} {
    if (tail_workspace) outputs.push_back({format(Precision::f16()), dense({rows, 16})});
  }
};

Kind softmax_kind(uint32_t head, uint32_t columns, uint32_t padded) {
  return Kind{Kind::AttentionSoftmax{head, columns, padded}};
}

TEST(AttentionSoftmax, FullAndTailBlocks) {
  const SoftmaxOperands ops(32, 64);
  KernelObjects objects;
  const auto full = bind_call(softmax_kind(64, 64, 64), ops.inputs, ops.outputs, &objects);
  ASSERT_TRUE(full) << full.error().message();
  // 222 + 6 x 6 x (41 x 4 + 2 + 35).
  EXPECT_EQ(*full, KernelCall::make("attention_softmax_d64_p64_full_f16", {32, 64, 0}, 7458));
  // Tail cost: q = 3, h = 1, t = 1, p = 4, per-row 218, so 234 + 6 x 6 x 218 = 8082.
  const auto tail = bind_call(softmax_kind(64, 50, 64), ops.inputs, ops.outputs, &objects);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, KernelCall::make("attention_softmax_d64_p64_tail_f16", {32, 50, 0}, 8082));
  // The unit is named by the symbol; the scale is 1 / sqrt(64).
  EXPECT_EQ(objects.units,
            (std::vector<KernelCompilation>{
                {"attention_softmax_f16.S",
                 "attention_softmax_d64_p64_full_f16",
                 {"-DATTENTION_HEAD_DIMENSION=64", "-DATTENTION_FULL_BLOCK=1", "-DATTENTION_KEY_BLOCK_COLUMNS=64",
                  "-DATTENTION_SCALE_BITS=0x3e000000",
                  "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p64_full_f16"}},
                {"attention_softmax_f16.S",
                 "attention_softmax_d64_p64_tail_f16",
                 {"-DATTENTION_HEAD_DIMENSION=64", "-DATTENTION_FULL_BLOCK=0", "-DATTENTION_KEY_BLOCK_COLUMNS=64",
                  "-DATTENTION_SCALE_BITS=0x3e000000",
                  "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p64_tail_f16"}},
            }));
  // Without objects the full block binds to the same call.
  EXPECT_EQ(bind_call(softmax_kind(64, 64, 64), ops.inputs, ops.outputs), full);
}

TEST(AttentionSoftmax, Fp8Output) {
  const SoftmaxOperands ops(32, 64, Precision::f8f143(-2));
  KernelObjects objects;
  const auto result = bind_call(softmax_kind(64, 64, 64), ops.inputs, ops.outputs, &objects);
  ASSERT_TRUE(result) << result.error().message();
  // The unsplit cost plus 6 x ceil(32 / 6) x (7 x ceil(64 / 16) + 8).
  EXPECT_EQ(*result, KernelCall::make("attention_softmax_d64_p64_full_f8_sm2", {32, 64, 0}, 8754));
  ASSERT_EQ(objects.units.size(), 1u);
  const auto& flags = objects.units[0].flags;
  ASSERT_EQ(flags.size(), 7u);
  EXPECT_EQ(flags[4], "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p64_full_f8_sm2");
  EXPECT_EQ(flags[5], "-DATTENTION_OUTPUT_F8");
  // The define keeps its minus sign.
  EXPECT_EQ(flags[6], "-DATTENTION_OUTPUT_SCALE=-2");
  // A positive scale keeps its digits in the symbol.
  const SoftmaxOperands positive(32, 64, Precision::f8f143(3));
  EXPECT_EQ(bind_call(softmax_kind(64, 64, 64), positive.inputs, positive.outputs)->symbol,
            "attention_softmax_d64_p64_full_f8_s3");

  // A tail block with FP8 output needs the FP16 [rows, 16] workspace too.
  const SoftmaxOperands tail(32, 64, Precision::f8f143(-2), true);
  // An FP8 tail block expects three workspaces, and `ops` has only two, so the output count is
  // wrong.
  EXPECT_EQ(bind_call(softmax_kind(64, 50, 64), ops.inputs, ops.outputs), mismatch());
  const auto with_tail = bind_call(softmax_kind(64, 50, 64), tail.inputs, tail.outputs);
  ASSERT_TRUE(with_tail) << with_tail.error().message();
  EXPECT_EQ(with_tail->symbol, "attention_softmax_d64_p64_tail_f8_sm2");
  SoftmaxOperands wrong_tail = tail;
  // The third workspace must be FP16, so an FP32 one is rejected.
  wrong_tail.outputs[3].format = format(Precision::f32());
  EXPECT_EQ(bind_call(softmax_kind(64, 50, 64), wrong_tail.inputs, wrong_tail.outputs), mismatch());
  // FP8 output needs a padded block of a multiple of 32 columns.
  const SoftmaxOperands p48(32, 48, Precision::f8f143(-2));
  // 48 is not a multiple of 32, so FP8 output is rejected even for a full block.
  EXPECT_EQ(bind_call(softmax_kind(64, 48, 48), p48.inputs, p48.outputs), mismatch());
}

TEST(AttentionSoftmax, SplitRowsFromWideBlocks) {
  // Two rows of 1024 key columns: the split form is cheaper.
  const SoftmaxOperands ops(2, 1024);
  const auto result = bind_call(softmax_kind(64, 1024, 1024), ops.inputs, ops.outputs);
  ASSERT_TRUE(result);
  // 126 + 408 + 6 x (41 x 22 + 123).
  EXPECT_EQ(*result, KernelCall::make("attention_softmax_d64_p1024_full_f16", {2, 1024, 1}, 6684));
  EXPECT_TRUE(f16_softmax_split_rows(2, 1024, 1024));
  // Unsplit: q = 64, per-row 41 x 64 + 2 + 35 = 2661, and 222 + 6 x 2661 = 16188, well above the
  // 6684 split cost.
  EXPECT_EQ(softmax_output_cycles(2, 1024, 1024, false, false), 16188u);
  // Below 128 key columns the split form does not exist.
  EXPECT_FALSE(f16_softmax_split_rows(2, 127, 127));
  EXPECT_EQ(softmax_output_cycles(2, 127, 127, false, true), kMax);
  EXPECT_EQ(softmax_output_cycles(2, 127, 127, true, true), kMax);
  // A tie keeps the unsplit form.
  EXPECT_EQ(softmax_output_cycles(3, 383, 528, false, true), softmax_output_cycles(3, 383, 528, false, false));
  EXPECT_FALSE(f16_softmax_split_rows(3, 383, 528));
  // The FP8 stage of the split form runs over row pairs and 48-column groups.
  EXPECT_EQ(softmax_output_cycles(2, 1024, 1024, true, true), 6684u + 6 * (7 * 22 + 8));
}

TEST(AttentionSoftmax, NoRows) {
  // With no rows the unsplit cost is 0 and the FP8 stage adds 0 row groups. The split form needs a
  // row, so it stays at kMax.
  EXPECT_EQ(softmax_output_cycles(0, 64, 64, false, false), 0u);
  EXPECT_EQ(softmax_output_cycles(0, 50, 64, true, false), 0u);
  EXPECT_FALSE(f16_softmax_split_rows(0, 1024, 1024));
  EXPECT_EQ(softmax_output_cycles(0, 1024, 1024, false, true), kMax);
}

TEST(AttentionSoftmax, Rejections) {
  const SoftmaxOperands good(32, 64);
  const SoftmaxOperands f32_out(32, 64, Precision::f32());
  // Each variant copies the valid operands and changes one field, so every case fails on exactly
  // one check.
  auto with = [&](auto change) {
    SoftmaxOperands ops = good;
    change(ops);
    return ops;
  };
  const SoftmaxOperands two_inputs = with([](SoftmaxOperands& o) { o.inputs.push_back(o.inputs[0]); });
  const SoftmaxOperands three_outputs = with([](SoftmaxOperands& o) { o.outputs.pop_back(); });
  // Zero rows in output 0 fail inside `gemm_rows`, whose error is passed through unchanged.
  const SoftmaxOperands no_rows = with([](SoftmaxOperands& o) { o.outputs[0].extents = dense({0, 64}); });
  const SoftmaxOperands row_major_input =
      with([](SoftmaxOperands& o) { o.inputs[0].format = format(Precision::f16()); });
  const SoftmaxOperands f32_input =
      with([](SoftmaxOperands& o) { o.inputs[0].format = format(Precision::f32(), amp(AmpOrder::Left)); });
  const SoftmaxOperands row_major_output =
      with([](SoftmaxOperands& o) { o.outputs[0].format = format(Precision::f16()); });
  const SoftmaxOperands output_width = with([](SoftmaxOperands& o) { o.outputs[0].extents = dense({32, 48}); });
  const SoftmaxOperands input_width = with([](SoftmaxOperands& o) { o.inputs[0].extents = dense({32, 48}); });
  // [2, 8, 64] holds 16 rows, not the 32 of the output.
  const SoftmaxOperands input_rows = with([](SoftmaxOperands& o) { o.inputs[0].extents = dense({2, 8, 64}); });
  // 65536 x 65536 overflows the u32 row count, so the error is an overflow, not a mismatch.
  const SoftmaxOperands input_overflow =
      with([](SoftmaxOperands& o) { o.inputs[0].extents = dense({65536, 65536, 64}); });
  // The leading width must be exactly 2.
  const SoftmaxOperands first_workspace = with([](SoftmaxOperands& o) { o.outputs[1].extents = dense({3, 32}); });
  const SoftmaxOperands second_workspace =
      with([](SoftmaxOperands& o) { o.outputs[2].extents = dense({2, 32, 4}); });
  const SoftmaxOperands workspace_rows = with([](SoftmaxOperands& o) { o.outputs[2].extents = dense({2, 31, 3}); });

  const struct {
    const char* name;
    Kind kind;
    const SoftmaxOperands& ops;
    KernelResult<KernelCall> expected;
  } cases[] = {
      {"FP32 output", softmax_kind(64, 64, 64), f32_out, mismatch()},
      {"two inputs", softmax_kind(64, 64, 64), two_inputs, arity(1, 2)},
      {"missing workspace", softmax_kind(64, 64, 64), three_outputs, mismatch()},
      {"no rows", softmax_kind(64, 64, 64), no_rows, std::unexpected(KernelError::missing_gemm_rows())},
      {"no key columns", softmax_kind(64, 0, 64), good, mismatch()},
      {"more columns than padded", softmax_kind(64, 65, 64), good, mismatch()},
      {"row-major input", softmax_kind(64, 64, 64), row_major_input, mismatch()},
      {"FP32 input", softmax_kind(64, 64, 64), f32_input, mismatch()},
      {"row-major output", softmax_kind(64, 64, 64), row_major_output, mismatch()},
      {"output width", softmax_kind(64, 64, 64), output_width, mismatch()},
      {"input width", softmax_kind(64, 64, 64), input_width, mismatch()},
      {"input rows", softmax_kind(64, 64, 64), input_rows, mismatch()},
      {"input rows overflow", softmax_kind(64, 64, 64), input_overflow, overflow()},
      {"first workspace", softmax_kind(64, 64, 64), first_workspace, mismatch()},
      {"second workspace", softmax_kind(64, 64, 64), second_workspace, mismatch()},
      {"workspace rows", softmax_kind(64, 64, 64), workspace_rows, mismatch()},
  };
  for (const auto& c : cases) {
    KernelObjects objects;
    EXPECT_EQ(bind_call(c.kind, c.ops.inputs, c.ops.outputs, &objects), c.expected) << c.name;
    EXPECT_TRUE(objects.units.empty()) << c.name;
  }
}

// `RowWorkspace` shapes: pairs is [2, rows], triples is [2, rows, 3], tail is [rows, 16] in FP16,
// and rows_only has no fixed axes.
TEST(RowWorkspace, Accepts) {
  const RowWorkspace pairs{2, std::nullopt, Precision::f32()};
  const RowWorkspace triples{2, 3, Precision::f32()};
  const RowWorkspace tail{std::nullopt, 16, Precision::f16()};
  const RowWorkspace rows_only{std::nullopt, std::nullopt, Precision::f32()};
  const TensorFormat f32 = format(Precision::f32());
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f32_amp = format(Precision::f32(), amp(AmpOrder::Left));
  const struct {
    const char* name;
    const RowWorkspace& workspace;
    const TensorFormat& format;
    Extents extents;
    uint32_t rows;
    bool accepted;
  } cases[] = {
      {"leading 2", pairs, f32, dense({2, 4, 8}), 32, true},
      {"other row count", pairs, f32, dense({2, 4, 8}), 31, false},
      {"leading 3", pairs, f32, dense({3, 32}), 32, false},
      {"no axis for leading", pairs, f32, dense({}), 1, false},
      {"only the leading axis", pairs, f32, dense({2}), 1, true},
      {"leading and trailing", triples, f32, dense({2, 32, 3}), 32, true},
      {"trailing 4", triples, f32, dense({2, 32, 4}), 32, false},
      {"no axis for trailing", triples, f32, dense({2}), 1, false},
      {"FP16 trailing 16", tail, f16, dense({32, 16}), 32, true},
      {"trailing 8", tail, f16, dense({32, 8}), 32, false},
      {"precision", tail, f32, dense({32, 16}), 32, false},
      {"order", pairs, f32_amp, dense({2, 32}), 32, false},
      {"padding counts", pairs, f32, padded({{2, 2}, {30, 32}}), 32, true},
      // The product overflows: rejected, not wrapped to 0.
      {"overflow", rows_only, f32, dense({65536, 65536}), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.workspace.accepts({c.format, c.extents}, c.rows), c.accepted) << c.name;
  }
}

// A merge of `rows` rows: the FP16 AMP block result, its FP32 [2, rows]
// statistics and, for an FP16 result of a later block, the FP32 running
// result of width 16 x ceil((V + 2) / 16).
struct MergeOperands {
  std::vector<Operand> inputs;
  std::vector<Operand> outputs;

  // An FP32 result has the running width 16 x ceil((V + 2) / 16) and an FP16 result the padded
  // width. `partial` adds the FP32 running result as a third input.
  MergeOperands(uint32_t rows, uint32_t padded, uint32_t running, Precision output, bool partial)
      : inputs{{format(Precision::f16(), amp(AmpOrder::Left)), dense({rows, padded})},
               {format(Precision::f32()), dense({2, rows})}},
        outputs{{format(output), dense({rows, output == Precision::f32() ? running : padded})}} {
    if (partial) inputs.push_back({format(Precision::f32()), dense({rows, running})});
  }
};

Kind merge_kind(uint32_t v, uint32_t padded, bool initial, bool final_block) {
  return Kind{Kind::AttentionMerge{v, padded, initial, final_block}};
}

TEST(AttentionMerge, ScalarsByOutputAndBlock) {
  const MergeOperands first(32, 64, 80, Precision::f16(), false);
  const MergeOperands later(32, 64, 80, Precision::f16(), true);
  const MergeOperands wide(32, 64, 80, Precision::f32(), false);
  const struct {
    const char* name;
    Kind kind;
    const MergeOperands& ops;
    KernelCall expected;
  } cases[] = {
      {"FP16 initial", merge_kind(64, 64, true, true), first,
       KernelCall::make("attention_merge_v64_p64_out16_f16", {0, 1, 1, 32}, 7530)},
      {"FP16 later block", merge_kind(64, 64, false, true), later,
       KernelCall::make("attention_merge_v64_p64_out16_f16", {0, 1, 32}, 10158)},
      // FP32 output: 16 x ceil(66 / 16) = 80 columns; the flags are free.
      {"FP32", merge_kind(64, 64, false, false), wide,
       KernelCall::make("attention_merge_v64_p64_out32_f16", {0, 0, 32}, 8718)},
      {"FP32 initial", merge_kind(64, 64, true, true), wide,
       KernelCall::make("attention_merge_v64_p64_out32_f16", {1, 1, 32}, f16_attention_merge_cycles(32, 64, true, true, false))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bind_call(c.kind, c.ops.inputs, c.ops.outputs), c.expected) << c.name;
  }
}

TEST(AttentionMerge, UnitNamedWithoutTheSuffix) {
  const MergeOperands ops(32, 64, 80, Precision::f16(), false);
  KernelObjects objects;
  ASSERT_TRUE(bind_call(merge_kind(64, 64, true, true), ops.inputs, ops.outputs, &objects));
  EXPECT_EQ(objects.units, (std::vector<KernelCompilation>{
                               {"attention_merge_f16.S",
                                "attention_merge_v64_p64_out16",
                                {"-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_PADDED_VALUE_DIMENSION=64",
                                 "-DATTENTION_MERGE_SYMBOL=attention_merge_v64_p64_out16_f16",
                                 "-DATTENTION_MERGE_OUTPUT_F16=1"}},
                           }));
}

TEST(AttentionMerge, Rejections) {
  const MergeOperands first(32, 64, 80, Precision::f16(), false);
  const MergeOperands later(32, 64, 80, Precision::f16(), true);
  const MergeOperands wide(32, 64, 80, Precision::f32(), false);
  const MergeOperands fp8(32, 64, 80, Precision::f8f143(0), false);
  auto with = [](MergeOperands ops, auto change) {
    change(ops);
    return ops;
  };
  // An FP32 output must have the running width 80, not the padded width 64.
  const MergeOperands narrow_output = with(wide, [](MergeOperands& o) { o.outputs[0].extents = dense({32, 64}); });
  const MergeOperands amp_output = with(first, [](MergeOperands& o) {
    o.outputs[0].format = format(Precision::f16(), amp(AmpOrder::Left));
  });
  const MergeOperands row_major_input =
      with(first, [](MergeOperands& o) { o.inputs[0].format = format(Precision::f16()); });
  const MergeOperands input_rows = with(first, [](MergeOperands& o) { o.inputs[0].extents = dense({16, 64}); });
  const MergeOperands input_overflow =
      with(first, [](MergeOperands& o) { o.inputs[0].extents = dense({65536, 65536, 64}); });
  const MergeOperands statistics = with(first, [](MergeOperands& o) { o.inputs[1].extents = dense({3, 32}); });
  const MergeOperands partial_width = with(later, [](MergeOperands& o) { o.inputs[2].extents = dense({32, 64}); });
  const MergeOperands partial_f16 =
      with(later, [](MergeOperands& o) { o.inputs[2].format = format(Precision::f16()); });
  // An FP32 merge always takes two inputs, whatever its block flags.
  const MergeOperands wide_three = with(wide, [&](MergeOperands& o) { o.inputs.push_back(later.inputs[2]); });
  const uint32_t huge = std::numeric_limits<uint32_t>::max();

  const struct {
    const char* name;
    Kind kind;
    const MergeOperands& ops;
    KernelResult<KernelCall> expected;
  } cases[] = {
      {"FP16 without final block", merge_kind(64, 64, true, false), first,
       unavailable(merge_kind(64, 64, true, false))},
      {"FP8 output", merge_kind(64, 64, true, true), fp8, unavailable(merge_kind(64, 64, true, true))},
      {"initial with three inputs", merge_kind(64, 64, true, true), later, arity(2, 3)},
      {"later block with two inputs", merge_kind(64, 64, false, true), first, arity(3, 2)},
      {"FP32 with three inputs", merge_kind(64, 64, false, true), wide_three, arity(2, 3)},
      {"no value dimension", merge_kind(0, 64, true, true), first, mismatch()},
      {"value beyond padding", merge_kind(65, 64, true, true), first, mismatch()},
      {"width overflow", merge_kind(huge - 1, huge, true, true), first, overflow()},
      {"rounded width overflow", merge_kind(huge - 16, huge, true, true), first, overflow()},
      {"row-major input", merge_kind(64, 64, true, true), row_major_input, mismatch()},
      {"input rows", merge_kind(64, 64, true, true), input_rows, mismatch()},
      {"input rows overflow", merge_kind(64, 64, true, true), input_overflow, overflow()},
      {"FP32 output of the padded width", merge_kind(64, 64, false, false), narrow_output, mismatch()},
      {"AMP output", merge_kind(64, 64, true, true), amp_output, mismatch()},
      {"statistics", merge_kind(64, 64, true, true), statistics, mismatch()},
      {"running result width", merge_kind(64, 64, false, true), partial_width, mismatch()},
      {"running result precision", merge_kind(64, 64, false, true), partial_f16, mismatch()},
  };
  // No case may register a unit.
  for (const auto& c : cases) {
    KernelObjects objects;
    EXPECT_EQ(bind_call(c.kind, c.ops.inputs, c.ops.outputs, &objects), c.expected) << c.name;
    EXPECT_TRUE(objects.units.empty()) << c.name;
  }
}

TEST(AttentionMerge, CycleModel) {
  EXPECT_EQ(f16_attention_merge_cycles(0, 64, true, true, true), 0u);
  // Below 16 value columns: no [q >= 1] term; 222 + 6 x (0 + 0 + 0 + 24 + 0 + 4 x 4).
  EXPECT_EQ(f16_attention_merge_cycles(5, 7, true, false, false), 462u);
}

}  // namespace

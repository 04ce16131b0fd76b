/*
 * Checks that kind selection routes each kind to its family, leaves copies and repeats unbound,
 * and gives the same result with or without a collection and from several threads at once. It also
 * checks that symbols are recorded only on success, while units a family registered before failing
 * are kept. Later cases drive `plan_kernel_objects` over hand-built regions: copy symbols, repeat
 * bodies walked once, the first kernel error ending the plan, and worker support added only for
 * ".cpp" units. Small helpers build operands, copy runs and schedule steps.
 */
#include "vyr_codegen/kernel/select.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vyr_codegen/kernel/attention.hpp"
#include "vyr_codegen/kernel/cast.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_codegen/kernel/normalization.hpp"
#include "vyr_codegen/kernel/pointwise.hpp"
#include "vyr_codegen/kernel/rearrange.hpp"
#include "vyr_codegen/kernel/testing.hpp"

namespace {

using namespace vyr_codegen::kernel::testing;
using namespace vyr_codegen::kernel::binding;
using vyr_codegen::kernel::build::KernelCompilation;
using vyr_codegen::kernel::build::KernelObjects;
using vyr_codegen::low::copy::CopyPattern;
using vyr_codegen::low::copy::CopyRun;
using vyr_codegen::low::graph::BlockOperation;
using vyr_codegen::low::graph::BlockRegion;
using vyr_codegen::low::graph::BlockRepeat;
using vyr_codegen::low::graph::BlockValueId;
using vyr_codegen::low::graph::ExchangePhaseId;
using vyr_codegen::low::graph::KernelRun;
using vyr_codegen::low::graph::KernelRunId;
using vyr_codegen::low::graph::LocalCopyId;
using K = MidOperationKind;
using Symbols = std::set<std::string>;

// The error expected whenever no family binds the kind or a family rejects the operands.
const auto mismatch = std::unexpected(KernelError::requirement_mismatch());

// Operands of an FP16 GEMM of 8 x 16 by 16 x 16.
struct GemmOperands {
  TensorFormat f16 = format(Precision::f16());
  Extents left = dense({8, 16});
  Extents right = dense({16, 16});
  Extents output = dense({8, 16});
  std::vector<TensorStorage> inputs{{f16, left}, {f16, right}};
  std::vector<TensorStorage> outputs{{f16, output}};
};

// Both kinds fail before any family runs, so nothing may be registered.
TEST(Select, CopiesAndRepeatsHaveNoKernel) {
  const GemmOperands g;
  KernelObjects objects;
  const K copy{K::Copy{}};
  const K repeat{K::Repeat{}};
  EXPECT_EQ(KernelCall::select(copy, std::span(g.inputs).first(1), g.outputs, &objects), mismatch);
  EXPECT_EQ(KernelCall::select(repeat, g.inputs, g.outputs, &objects), mismatch);
  EXPECT_EQ(objects, KernelObjects{});
}

TEST(Select, DispatchesByKind) {
  const GemmOperands g;
  const auto gemm = KernelCall::select(gemm_kind(Precision::f16(), 16, 16), g.inputs, g.outputs, nullptr);
  ASSERT_TRUE(gemm);
  EXPECT_EQ(gemm->symbol, "gemm_f16_init_rows_k16_c16_r8");
  const K fill{K::FillZero{{0, 64, 1, 64}, false}};
  // The whole call is compared here, not just its symbol.
  EXPECT_EQ(KernelCall::select(fill, {}, g.outputs, nullptr), KernelCall::make("fill_zero_u64", {1, 2}, 246));
  const Extents rest = dense({1, 8, 16});
  // Two partial tensors, the second with a leading axis of 1, summed into the 8 x 16 output.
  const std::vector<TensorStorage> partials{{g.f16, g.output}, {g.f16, rest}};
  const auto reduction = KernelCall::select(K{K::ReductionSum{2}}, partials, g.outputs, nullptr);
  ASSERT_TRUE(reduction);
  EXPECT_EQ(reduction->symbol, "reduce_sum_f16");
}

// Operands of one run, owned.
struct FamilyRun {
  K kind;
  std::vector<std::pair<TensorFormat, Extents>> inputs;
  std::vector<std::pair<TensorFormat, Extents>> outputs;

  static std::vector<TensorStorage> storages(const std::vector<std::pair<TensorFormat, Extents>>& operands) {
    std::vector<TensorStorage> out;
    for (const auto& [f, e] : operands) out.push_back({f, e});
    return out;
  }
  KernelResult<KernelCall> select(KernelObjects* objects) const {
    return KernelCall::select(kind, storages(inputs), storages(outputs), objects);
  }
  // Calls a family directly with the same operands, for comparison with what `select` routes to.
  template <class Family>
  KernelResult<KernelCall> family(Family call, KernelObjects* objects) const {
    return call(kind, storages(inputs), storages(outputs), objects);
  }
};

// A padded extent list: (logical, physical) widths from 0.
Extents padded(std::initializer_list<std::pair<uint32_t, uint32_t>> widths) {
  Extents e;
  // Each axis takes its position as index (the size before the push) and 0 in the second field.
  // For example, {{64, 64}, {100, 128}} gives axis 0 with 64/64 and axis 1 with 100/128.
  for (const auto& [logical, physical] : widths) e.push_back({static_cast<uint16_t>(e.size()), 0, logical, physical});
  return e;
}

TEST(Select, DispatchesTheOtherFamilies) {
  namespace kernel = vyr_codegen::kernel;
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f32 = format(Precision::f32());
  const TensorFormat f8 = format(Precision::f8f143(0));
  const TensorFormat f16_left = format(Precision::f16(), ElementOrder::amp(AmpOrder::Left));
  const TensorFormat f8_left = format(Precision::f8f143(0), ElementOrder::amp(AmpOrder::Left));
  const Layout row_major{ElementOrder::row_major(), {}, {}};
  const Layout transposed_right{ElementOrder::amp(AmpOrder::TransposedRight), {}, {}};
  const TensorFormat f16_right{Precision::f16(), transposed_right};
  using Family = KernelResult<KernelCall> (*)(const MidOperationKind&, std::span<const TensorStorage>,
                                              std::span<const TensorStorage>, KernelObjects*);
  // Each case names the family `select` must route to and the exact symbol it must produce.
  const struct {
    FamilyRun run;
    Family family;
    const char* symbol;
  } cases[] = {
      {{K{K::Gelu{}}, {{f16, dense({8, 64})}}, {{f16, dense({8, 64})}}}, kernel::pointwise::call,
       "gelu_tanh_approx_f16"},
      {{K{K::BiasGelu{}}, {{f16, dense({8, 64})}, {f16, dense({64})}}, {{f16, dense({8, 64})}}},
       kernel::pointwise::call, "bias_gelu_f16"},
      {{K{K::Add{}}, {{f16, dense({8, 64})}, {f16, dense({64})}}, {{f16, dense({8, 64})}}}, kernel::pointwise::call,
       "add_f16"},
      {{K{K::LayerNorm{}}, {{f16, dense({8, 64})}, {f16, dense({64})}, {f16, dense({64})}}, {{f16, dense({8, 64})}}},
       kernel::normalization::call, "layer_norm_f16"},
      {{K{K::AddLayerNorm{}},
        {{f16, dense({8, 64})}, {f16, dense({8, 64})}, {f16, dense({64})}, {f16, dense({64})}},
        {{f16, dense({8, 64})}}},
       kernel::normalization::call, "add_layer_norm_f16"},
      {{K{K::LayerNormMoments{}}, {{f16, dense({8, 64})}}, {{f32, dense({8, 2})}}}, kernel::normalization::call,
       "layer_norm_moments"},
      {{K{K::AddLayerNormMoments{}}, {{f16, dense({8, 64})}, {f16, dense({8, 64})}},
        {{f32, dense({8, 2})}, {f16, dense({8, 64})}}},
       kernel::normalization::call, "add_layer_norm_moments"},
      {{K{K::LayerNormApply{2}},
        {{f16, dense({8, 64})}, {f16, dense({64})}, {f16, dense({64})}, {f32, dense({2, 8, 2})}},
        {{f16, dense({8, 64})}}},
       kernel::normalization::call, "layer_norm_apply"},
      {{K{K::FlashAttention{}}, {{f16, dense({16, 64})}, {f16, dense({16, 64})}, {f16, dense({16, 64})}},
        {{f32, dense({16, 64})}}},
       kernel::attention::call, "flash_attention_online_f16_m1_q16_k16_d64_v64_3e000000"},
      {{K{K::AttentionSoftmax{64, 64, 64}}, {{f16_left, dense({16, 64})}},
        {{f16_left, dense({16, 64})}, {f32, dense({2, 16})}, {f32, dense({2, 16, 3})}}},
       kernel::attention::call, "attention_softmax_d64_p64_full_f16"},
      {{K{K::AttentionMerge{64, 64, true, true}}, {{f16_left, dense({16, 64})}, {f32, dense({2, 16})}},
        {{f16, dense({16, 64})}}},
       kernel::attention::call, "attention_merge_v64_p64_out16_f16"},
      {{K{K::Cast{Precision::f16(), Precision::f8f143(0)}}, {{f16, padded({{64, 64}, {100, 128}})}},
        {{f8_left, dense({64, 128})}}},
       kernel::cast::call, "cast_f16_f8"},
      {{K{K::Cast{Precision::f8f143(0), Precision::f16()}}, {{f8, dense({64})}}, {{f16, dense({64})}}},
       kernel::cast::call, "cast_f8_f16"},
      {{K{K::Rearrange{row_major, transposed_right}}, {{f16, dense({64, 16})}}, {{f16_right, dense({64, 16})}}},
       kernel::rearrange::call, "rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16"},
  };
  for (const auto& c : cases) {
    KernelObjects selected;
    // Selects into a fresh collection so that the units and symbols can be compared per case.
    const auto call = c.run.select(&selected);
    ASSERT_TRUE(call) << c.symbol << ": " << call.error().message();
    EXPECT_EQ(call->symbol, c.symbol);
    KernelObjects direct;
    // Binding the family directly must give an identical result, which proves the routing.
    EXPECT_EQ(c.run.family(c.family, &direct), call) << c.symbol;
    // The family registers the units, select adds the symbol.
    EXPECT_EQ(selected.units, direct.units) << c.symbol;
    EXPECT_FALSE(selected.units.empty()) << c.symbol;
    // Exactly one symbol, so `select` added the call's symbol once.
    EXPECT_EQ(selected.symbols, Symbols{c.symbol});
    // A null collection must not change the call.
    EXPECT_EQ(c.run.select(nullptr), call) << c.symbol;
  }
  // The planner and the cost model select from many threads at once.
  const size_t n = std::size(cases);
  // With 14 cases, thread t starts at case 5t mod 14 (thread 2 starts at case 10) and runs around
  // the list 8 times. Threads therefore select different kinds at the same moment.
  constexpr size_t threads = 4;
  std::vector<std::vector<KernelResult<KernelCall>>> results(threads);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = 0; i < 8 * n; ++i) results[t].push_back(cases[(i + 5 * t) % n].run.select(nullptr));
    });
  }
  for (std::thread& w : workers) w.join();
  for (size_t t = 0; t < threads; ++t) {
    // Each threaded result must equal a fresh sequential select of the same case, using the same
    // index formula.
    for (size_t i = 0; i < 8 * n; ++i) EXPECT_EQ(results[t][i], cases[(i + 5 * t) % n].run.select(nullptr));
  }
}

TEST(Select, FailureAfterRegistrationKeepsUnitsWithoutSymbol) {
  // The FP8 cast checks its destination scale after registering its vertex.
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat f8 = format(Precision::f8f143(40));
  const FamilyRun run{K{K::Cast{Precision::f16(), Precision::f8f143(40)}}, {{f16, dense({64})}}, {{f8, dense({64})}}};
  KernelObjects objects;
  // The cast registers two units before rejecting scale 40. The units stay, and `select` adds no
  // symbol because the call failed.
  EXPECT_EQ(run.select(&objects), std::unexpected(KernelError::fp8_scale(40)));
  EXPECT_EQ(objects.units.size(), 2u);
  EXPECT_TRUE(objects.symbols.empty());
}

TEST(Select, RejectedKernelLeavesTheSymbolsAlone) {
  const GemmOperands g;
  KernelObjects objects;
  // A symbol seeded beforehand shows that a failed select neither adds nor removes symbols.
  objects.symbols.insert("copy_u64");
  const std::vector<TensorStorage> three{g.inputs[0], g.inputs[1], g.inputs[1]};
  EXPECT_EQ(KernelCall::select(gemm_kind(Precision::f16(), 16, 16), three, g.outputs, &objects),
            std::unexpected(KernelError::pointer_arity(2, 3)));
  EXPECT_EQ(objects.symbols, Symbols{"copy_u64"});
  EXPECT_TRUE(objects.units.empty());
  // A family that fails after registering its units keeps them, without a
  // symbol.
  MidOperationKind bad_axes = gemm_kind(Precision::f16(), 16, 16);
  // Making the right operand's inner axis linear passes the arity check but fails after the three
  // GEMM units are registered.
  bad_axes.get_if<K::Gemm>()->axes.right_inner = TensorAxis::linear();
  EXPECT_EQ(KernelCall::select(bad_axes, g.inputs, g.outputs, &objects), mismatch);
  EXPECT_EQ(objects.symbols, Symbols{"copy_u64"});
  EXPECT_EQ(objects.units.size(), 3u);
}

TEST(Select, SameKernelTwiceIsRegisteredOnce) {
  const GemmOperands g;
  KernelObjects objects;
  const auto first = KernelCall::select(gemm_kind(Precision::f16(), 16, 16), g.inputs, g.outputs, &objects);
  // A snapshot of the collection after the first select, to show that the second one changes
  // nothing.
  const KernelObjects once = objects;
  const auto second = KernelCall::select(gemm_kind(Precision::f16(), 16, 16), g.inputs, g.outputs, &objects);
  EXPECT_EQ(first, second);
  EXPECT_EQ(objects, once);
  EXPECT_EQ(objects.symbols, Symbols{"gemm_f16_init_rows_k16_c16_r8"});
  // The init GEMM of this shape registers three units.
  EXPECT_EQ(objects.units.size(), 3u);
  // The accumulating kernel of the same shape shares the specialised unit.
  const auto accumulate = KernelCall::select(
      gemm_kind(Precision::f16(), 16, 16, vyr_codegen::kernel::gemm::GemmKernelMode::Accumulate), g.inputs,
      std::vector<TensorStorage>{
          {format(Precision::f16(), ElementOrder::row_major(), MemoryClass::Vyr21Interleaved), g.output}},
      &objects);
  ASSERT_TRUE(accumulate);
  // The accumulate mode adds its own symbol but reuses the same three units.
  EXPECT_EQ(objects.units.size(), 3u);
  EXPECT_EQ(objects.symbols, (Symbols{"gemm_f16_accumulate_rows_k16_c16_r8", "gemm_f16_init_rows_k16_c16_r8"}));
  // Without objects the call is the same.
  EXPECT_EQ(KernelCall::select(gemm_kind(Precision::f16(), 16, 16), g.inputs, g.outputs, nullptr), first);
}

TEST(Select, ConcurrentCallsAgreeWithSequentialOnes) {
  // The planner selects kernels from many threads at once.
  const TensorFormat f16 = format(Precision::f16());
  const TensorFormat out = format(Precision::f16(), ElementOrder::row_major(), MemoryClass::Vyr21Interleaved);
  const Extents left = dense({4, 32, 40});
  const Extents right = dense({4, 40, 48});
  const Extents output = dense({4, 32, 48});
  // Splits a batched 4 x 32 x 40 by 4 x 40 x 48 GEMM. Each invocation carries its own kind and
  // extents, which the lambda below wraps in storages.
  const auto split = vyr_codegen::kernel::gemm::invocations(gemm_kind(Precision::f16(), 0, 0), left, right, output);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 36u);
  auto select = [&](size_t i) {
    const auto& inv = (*split)[i];
    const std::vector<TensorStorage> inputs{{f16, inv.left}, {f16, inv.right}};
    const std::vector<TensorStorage> outputs{{out, inv.output}};
    return KernelCall::select(inv.kind, inputs, outputs, nullptr);
  };
  constexpr size_t threads = 4;
  std::vector<std::vector<KernelResult<KernelCall>>> results(threads);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Thread t begins at invocation 9t mod 36, so threads overlap on different shapes.
      for (size_t i = 0; i < split->size(); ++i) results[t].push_back(select((i + 9 * t) % split->size()));
    });
  }
  for (std::thread& w : workers) w.join();
  for (size_t t = 0; t < threads; ++t) {
    for (size_t i = 0; i < split->size(); ++i) EXPECT_EQ(results[t][i], select((i + 9 * t) % split->size()));
  }
}

// Copies from block value 0 to block value 1, both at offset 0. A width below 4 is raised to 4 in
// two fields, so width 2 stores 4 there.
CopyRun copy_run(CopyPattern pattern, uint32_t bytes, uint32_t width) {
  return {
      {pattern, BlockValueId(0), 0, BlockValueId(1), 0, bytes}, width, std::max(width, 4u), 0, std::max(width, 4u), 0};
}

// The id indexes the `copies` span passed to the plan.
BlockOperation copy_step(uint32_t copy) { return {BlockOperation::Copy{0, LocalCopyId(copy)}}; }
// The id indexes the `kernels` span passed to the plan.
BlockOperation kernel_step(uint32_t kernel) { return {BlockOperation::Kernel{0, KernelRunId(kernel)}}; }

TEST(PlanKernelObjects, LocalCopiesAddOnlyTheirSymbols) {
  const CopyRun copies[] = {copy_run(CopyPattern::contiguous(), 64, 8),
                            copy_run(CopyPattern::strided(2, 8, 16, 8), 16, 4),
                            copy_run(CopyPattern::contiguous(), 6, 2)};
  BlockRegion region;
  region.operations = {
      copy_step(0), {BlockOperation::Exchange{ExchangePhaseId(0)}}, copy_step(1), copy_step(2), copy_step(0)};
  const auto objects = plan_kernel_objects(region, {}, copies);
  ASSERT_TRUE(objects);
  // Copies alone register no compilation units.
  EXPECT_TRUE(objects->units.empty());
  EXPECT_EQ(objects->symbols, (Symbols{"copy_strided_u32", "copy_u64", "static_copy_u16"}));
}

TEST(PlanKernelObjects, KernelRunsInRepeatBodiesOnce) {
  const TensorFormat f16 = format(Precision::f16());
  const std::vector<KernelRun> kernels{
      run(gemm_kind(Precision::f16(), 16, 16), {view(0, dense({8, 16})), view(1, dense({16, 16}))}, {f16, f16},
          {view(2, dense({8, 16}))}, {f16}, {{MemoryOperand::output(0), MemoryOperand::input(0)}}),
      run(K{K::ReductionSum{2}}, {view(3, dense({16})), view(4, dense({1, 16}))}, {f16, f16}, {view(5, dense({16}))},
          {f16}),
  };
  const CopyRun copies[] = {copy_run(CopyPattern::contiguous(), 8, 4)};
  // An inner repeat of 3 is nested in an outer repeat of 12, kernel 0 appears both inside and
  // outside the outer repeat, and the checkpoint is skipped. Each unit and symbol must still
  // appear once.
  BlockRepeat inner;
  inner.body.operations = {kernel_step(1), copy_step(0)};
  inner.count = 3;
  BlockRepeat outer;
  outer.body.operations.push_back(kernel_step(0));
  outer.body.operations.push_back({BlockOperation::Repeat{std::move(inner)}});
  outer.count = 12;
  BlockRegion region;
  region.operations.push_back({BlockOperation::Checkpoint{1, vyr_codegen::graph::OperationId(4)}});
  region.operations.push_back({BlockOperation::Repeat{std::move(outer)}});
  region.operations.push_back(kernel_step(0));
  const auto objects = plan_kernel_objects(region, kernels, copies);
  ASSERT_TRUE(objects);
  std::vector<std::string> names;
  for (const KernelCompilation& unit : objects->units) names.push_back(unit.name);
  // All units come from assembly sources: no worker support.
  EXPECT_EQ(names, (std::vector<std::string>{"gemm_f16_dispatch", "gemm_f16_packed0_worker",
                                             "gemm_f16_packed0_k16_c16_r8", "reduce_add_f16"}));
  // The copy's symbol sits beside the two kernel symbols, one each despite the repeats.
  EXPECT_EQ(objects->symbols, (Symbols{"gemm_f16_init_rows_k16_c16_r8", "reduce_sum_f16", "static_copy_u32"}));
}

TEST(PlanKernelObjects, FirstKernelErrorEndsThePlan) {
  const TensorFormat f16 = format(Precision::f16());
  // A GeLU of 15 elements is rejected by its family.
  const std::vector<KernelRun> kernels{run(K{K::Gelu{}}, {view(0, dense({15}))}, {f16}, {view(1, dense({15}))}, {f16})};
  BlockRegion region;
  region.operations = {kernel_step(0)};
  // The plan returns the run's error itself, not a partial collection.
  EXPECT_EQ(plan_kernel_objects(region, kernels, {}),
            std::unexpected(KernelError::unsupported_element_count("gelu_tanh_approx_f16", 15, 2)));
}

TEST(PlanKernelObjects, CodeletKernelsBringWorkerSupportOnce) {
  const TensorFormat f16 = format(Precision::f16());
  // GeLU is assembly; the addition is a codelet, bound twice.
  const std::vector<KernelRun> kernels{
      run(K{K::Gelu{}}, {view(0, dense({16}))}, {f16}, {view(1, dense({16}))}, {f16}),
      run(K{K::Add{}}, {view(1, dense({16})), view(2, dense({16}))}, {f16, f16}, {view(3, dense({16}))}, {f16}),
  };
  BlockRegion assembly_only;
  assembly_only.operations = {kernel_step(0)};
  // Only an assembly unit is registered, so no worker support is added.
  const auto without = plan_kernel_objects(assembly_only, kernels, {});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->units, (std::vector<KernelCompilation>{{"gelu_f16.S", "gelu_tanh_approx_f16", {}}}));
  BlockRegion region;
  // The codelet run appears twice but registers its units once.
  region.operations = {kernel_step(0), kernel_step(1), kernel_step(1)};
  const auto with = plan_kernel_objects(region, kernels, {});
  ASSERT_TRUE(with);
  std::vector<std::string> names;
  for (const KernelCompilation& unit : with->units) names.push_back(unit.name);
  // Worker support comes last because it is added after the walk.
  EXPECT_EQ(names, (std::vector<std::string>{"gelu_tanh_approx_f16", "add_f16_codelet", "add_f16_wrapper",
                                             "worker_support"}));
  EXPECT_EQ(with->symbols, (Symbols{"add_f16", "gelu_tanh_approx_f16"}));
}

TEST(PlanKernelObjects, CodeletsBringWorkerSupportOnce) {
  KernelObjects objects;
  // An assembly unit alone does not trigger worker support.
  objects.add_compilation({"gemm_f16_amp.S", "gemm_f16_dispatch", {}});
  add_worker_support(objects);
  EXPECT_EQ(objects.units.size(), 1u);
  const uint8_t registers[] = {1, 2};
  objects.add_vertex("cast_f32_f16.cpp", "cast_f32_f16", "CastF32ToF16", {"-O2"}, registers, "worker_call.S", {});
  objects.add_vertex("gelu_f16.cpp", "gelu_f16", "GeluF16", {"-O2"}, registers, "worker_call.S", {});
  // Two ".cpp" vertices and two calls: 1 assembly unit, 2 units per vertex and a single worker
  // support unit make 6.
  add_worker_support(objects);
  add_worker_support(objects);
  ASSERT_EQ(objects.units.size(), 6u);
  EXPECT_EQ(objects.units.back(), (KernelCompilation{"worker_support.S", "worker_support", {}}));
}

}  // namespace

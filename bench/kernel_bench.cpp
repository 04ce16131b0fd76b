/*
 * Times two parts of the GEMM kernel layer: the cost model's cycle estimate for one large batched
 * FP16 GEMM, and kernel-call selection for one small invocation. Both build FP16 row-major operand
 * formats, take their shard extents from `dense` or literal lists, and get the operation from
 * `gemm_kind`. The estimate benchmark passes zero for both block parameters. The selection
 * benchmark passes 64 and 16, and runs with or without an object collection and also from four
 * threads at once.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/build.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"

namespace {

using namespace vyr_codegen::kernel;
using vyr_codegen::mid::MidOperationKind;
using vyr_codegen::storage::TensorStorage;
using vyr_codegen::tensor::layout::ElementOrder;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::MemoryClass;
using vyr_codegen::tensor::layout::Precision;
using vyr_codegen::tensor::layout::ShardExtent;
using vyr_codegen::tensor::layout::TensorAxis;
using vyr_codegen::tensor::layout::TensorFormat;
using Extents = std::vector<ShardExtent>;

// Builds one extent per axis, numbered by position, with its second field zero and both size
// fields set to the given width. For example, {16, 128} gives {0, 0, 16, 16} and {1, 0, 128, 128}.
Extents dense(std::vector<uint32_t> widths) {
  Extents e;
  for (size_t i = 0; i < widths.size(); ++i) e.push_back({static_cast<uint16_t>(i), 0, widths[i], widths[i]});
  return e;
}

// The three axis entries, the two empty optionals and the F16 initialize/standard settings are
// fixed. Only the last two parameters vary between the two benchmarks.
MidOperationKind gemm_kind(uint32_t inner_block, uint32_t output_columns) {
  return {MidOperationKind::Gemm{
      {TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1), std::nullopt, std::nullopt},
      Precision::f16(),
      gemm::AccumulationPrecision::F16,
      gemm::GemmKernelMode::Initialize,
      gemm::GemmWeightLoad::Standard,
      inner_block,
      output_columns}};
}

// The cost model's estimate of a batched FP16 GEMM of 12 matrices of
// 1024 x 1024 by 1024 x 1024: 64 column chunks x 64 inner chunks x 12
// batches = 49152 invocations priced one by one.
void BM_GemmEstimateBatched(benchmark::State& state) {
  const TensorFormat operand{Precision::f16(), Layout{ElementOrder::row_major(), {}, MemoryClass::Vyr21Standard}};
  const TensorFormat output{Precision::f16(), Layout{ElementOrder::row_major(), {}, MemoryClass::Vyr21Interleaved}};
  const Extents matrices = dense({12, 1024, 1024});
  const MidOperationKind kind = gemm_kind(0, 0);
  for (auto _ : state) {
    auto cycles = gemm::estimate(kind, {operand, matrices}, {operand, matrices}, {output, matrices});
    benchmark::DoNotOptimize(cycles);
  }
  // A constant taken from the arithmetic above, not counted from the estimate, so it must be
  // changed by hand if the shapes change.
  state.counters["invocations"] = 49152;
}
BENCHMARK(BM_GemmEstimateBatched)->Unit(benchmark::kMillisecond);

// One kernel selection of a 16 x 64 by 64 x 16 GEMM invocation into a
// packed output, as the planner's threads do it (no objects) and as kernel
// planning does it (registering into one collection).
void BM_KernelCallSelect(benchmark::State& state) {
  const bool with_objects = state.range(0) != 0;
  const TensorFormat operand{Precision::f16(), Layout{ElementOrder::row_major(), {}, MemoryClass::Vyr21Standard}};
  const TensorFormat output{
      Precision::f16(),
      Layout{ElementOrder::block_major({vyr_codegen::tensor::layout::BlockMajorOrder::Kind::Matrix, 64, 16}),
             {},
             MemoryClass::Vyr21Interleaved}};
  // Unlike the `dense` extents, axis 1 here has unequal size fields, 60 and 64.
  const Extents left{{0, 0, 128, 128}, {1, 0, 60, 64}};
  const Extents right{{0, 0, 60, 64}, {1, 0, 16, 16}};
  const Extents out = dense({16, 128});
  const std::vector<TensorStorage> inputs{{operand, left}, {operand, right}};
  const std::vector<TensorStorage> outputs{{output, out}};
  const MidOperationKind kind = gemm_kind(64, 16);
  build::KernelObjects objects;
  for (auto _ : state) {
    // The collection outlives the loop, so with objects on, every iteration after the first
    // registers into an already filled collection.
    auto call = binding::KernelCall::select(kind, inputs, outputs, with_objects ? &objects : nullptr);
    benchmark::DoNotOptimize(call);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelCallSelect)->Arg(0)->Arg(1)->ArgName("objects");
// The four-thread run covers only the path without objects, the way the planner's threads call it;
// each thread gets its own local collection in any case.
BENCHMARK(BM_KernelCallSelect)->Arg(0)->ArgName("objects")->Threads(4);

}  // namespace

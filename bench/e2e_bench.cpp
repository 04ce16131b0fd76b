#include <benchmark/benchmark.h>

#include <chrono>
#include <tbb/global_control.h>

#include "vyr_e2e_test/diagnostic/evaluate.hpp"
#include "vyr_e2e_test/diagnostic/inputs.hpp"
#include "vyr_e2e_test/testing.hpp"

namespace {

using namespace vyr_e2e_test::diagnostic;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_e2e_test::testing::bound_tensor;

// The GEMM-GeLU-GEMM-GeLU smoke MLP at a tile count: "left" [T, 64] in AMP
// rows, one per tile; two 64 x 64 weights in block-major column strips; all
// F16, with the metadata and bindings a compile would give them.
struct Mlp {
  vyr_codegen::graph::HighGraph graph;
  vyr_package::Application app;
  std::vector<DiagnosticTensor> metadata;
  ValuePrecisions values;
  MultiplyPrecisions multiplies;

  explicit Mlp(uint16_t tiles) {
    const ValueId left = graph.host_input("left", {tiles, 64}).value();
    const ValueId up = graph.parameter("right.0", {64, 64}).value();
    const ValueId down = graph.parameter("right.1", {64, 64}).value();
    const ValueId g1 = graph.gelu(graph.gemm(left, up).value()).value();
    graph.gelu(graph.gemm(g1, down).value()).value();
    auto l = bound_tensor("left", left, {tiles, 64}, Precision::f16(), Layout::amp_left(64, tiles));
    auto u = bound_tensor("right.0", up, {64, 64}, Precision::f16(), Layout::block_major_matrix(64, tiles));
    auto d = bound_tensor("right.1", down, {64, 64}, Precision::f16(), Layout::block_major_matrix(64, tiles));
    app.inputs = {l.binding};
    app.weights = {u.binding, d.binding};
    metadata = {l.tensor, u.tensor, d.tensor};
    for (const auto& op : graph.operations) {
      for (ValueId out : op.outputs) values.emplace(out, Precision::f16());
      if (op.kind.get<vyr_codegen::graph::OperationKind::Gemm>() != nullptr) multiplies.emplace(op.id, Precision::f16());
    }
  }
};

double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seeding, rounding and packing the MLP's input and both weights.
void BM_PrepareMlpInputs(benchmark::State& state) {
  const Mlp mlp(static_cast<uint16_t>(state.range(0)));
  for (auto _ : state) {
    auto prepared = prepare_inputs(mlp.graph, mlp.app, mlp.metadata, false);
    benchmark::DoNotOptimize(prepared);
  }
  state.SetItemsProcessed(state.iterations() * (state.range(0) * 64 + 2 * 64 * 64));
}
BENCHMARK(BM_PrepareMlpInputs)->Arg(64)->Arg(1472)->ArgName("tiles")->Unit(benchmark::kMicrosecond);

// Both tile counts in the same run: 1472 over 64 tiles (the input grows 23
// times, the weights not at all), and one thread over all of them.
void BM_PrepareMlpInputsRatios(benchmark::State& state) {
  const Mlp small(64);
  const Mlp board(1472);
  double t64 = 0, t1472 = 0, t1472_one_thread = 0;
  for (auto _ : state) {
    t64 += seconds_of([&] { benchmark::DoNotOptimize(prepare_inputs(small.graph, small.app, small.metadata, false)); });
    t1472 += seconds_of([&] { benchmark::DoNotOptimize(prepare_inputs(board.graph, board.app, board.metadata, false)); });
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    t1472_one_thread +=
        seconds_of([&] { benchmark::DoNotOptimize(prepare_inputs(board.graph, board.app, board.metadata, false)); });
  }
  state.counters["1472_over_64"] = t1472 / t64;
  state.counters["one_thread_over_all"] = t1472_one_thread / t1472;
}
BENCHMARK(BM_PrepareMlpInputsRatios)->Unit(benchmark::kMillisecond);

// The host reference of the MLP, rounding as the device does; beside it the
// 1472-tile time over the 64-tile one.
void BM_MlpHostReference(benchmark::State& state) {
  const Mlp mlp(static_cast<uint16_t>(state.range(0)));
  const TensorMap inputs = prepare_inputs(mlp.graph, mlp.app, mlp.metadata, false).value().tensors;
  for (auto _ : state) {
    TensorMap tensors = inputs;
    auto done = evaluate_operations(mlp.graph.operations, mlp.graph, tensors, mlp.values, mlp.multiplies);
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MlpHostReference)->Arg(64)->Arg(1472)->ArgName("tiles")->Unit(benchmark::kMicrosecond);

void BM_MlpHostReferenceRatio(benchmark::State& state) {
  const Mlp small(64);
  const Mlp board(1472);
  const TensorMap small_inputs = prepare_inputs(small.graph, small.app, small.metadata, false).value().tensors;
  const TensorMap board_inputs = prepare_inputs(board.graph, board.app, board.metadata, false).value().tensors;
  double t64 = 0, t1472 = 0;
  for (auto _ : state) {
    TensorMap a = small_inputs;
    t64 += seconds_of([&] { (void)evaluate_operations(small.graph.operations, small.graph, a, small.values, small.multiplies); });
    TensorMap b = board_inputs;
    t1472 += seconds_of([&] { (void)evaluate_operations(board.graph.operations, board.graph, b, board.values, board.multiplies); });
  }
  state.counters["1472_over_64"] = t1472 / t64;
}
BENCHMARK(BM_MlpHostReferenceRatio)->Unit(benchmark::kMillisecond);

}  // namespace

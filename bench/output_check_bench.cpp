#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <tbb/global_control.h>

#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/gemm.hpp"
#include "vyr_e2e_test/output_check.hpp"
#include "vyr_e2e_test/testing.hpp"

namespace {

using namespace vyr_e2e_test;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_e2e_test::testing::bound_tensor;

// A GEMM smoke product over the whole board: [1, 5888, 1024] in F16, four
// AMP rows on each of 1472 tiles (6 million elements, 12 MB), and the host
// output of a card that computed it exactly.
struct BoardOutput {
  static constexpr uint32_t rows = 5888;
  static constexpr uint32_t columns = 1024;
  vyr_package::Application app;
  DiagnosticTensor tensor;
  std::vector<uint8_t> output;
  std::vector<float> expected;

  BoardOutput() {
    auto bound = bound_tensor("output.0", vyr_codegen::graph::ValueId(1), {1, rows, columns}, Precision::f16(),
                              Layout::amp_left(64, 1472));
    app.outputs = {bound.binding};
    tensor = bound.tensor;
    expected.resize(uint64_t{rows} * columns);
    gemm::expected_values(0, 1, rows, columns, expected);
    diagnostic::TensorMap tensors{
        {tensor.value, diagnostic::HostTensor{vyr_codegen::tensor::TensorShape(tensor.shape), expected}}};
    output = diagnostic::pack_bindings(app.outputs, std::span(&tensor, 1), tensors).value();
  }

  ReferenceValues computed() const {
    return ReferenceValues(expected.size(), [](uint64_t first, uint64_t step, std::span<float> out) {
      gemm::expected_values(first, step, rows, columns, out);
    });
  }
  void check(const ReferenceValues& reference) const {
    auto r = verify_logical_output(app, tensor, output, reference, Tolerance{0, 0});
    if (!r) vyr_support::fatal(r.error().message());
  }
};

const BoardOutput& board() {
  static const BoardOutput b;
  return b;
}

double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The check with the product computed as it goes (as the GEMM smoke checks),
// with the machine's threads and with one; beside each its time over a
// plain copy of the output's bytes measured in the same run.
void BM_OutputCheck(benchmark::State& state) {
  const BoardOutput& b = board();
  const ReferenceValues computed = b.computed();
  std::vector<uint8_t> copy(b.output.size());
  double check = 0, one_thread = 0, copying = 0;
  for (auto _ : state) {
    copying += seconds_of([&] {
      std::memcpy(copy.data(), b.output.data(), b.output.size());
      benchmark::DoNotOptimize(copy.data());
    });
    check += seconds_of([&] { b.check(computed); });
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    one_thread += seconds_of([&] { b.check(computed); });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.expected.size()));
  state.counters["over_copy"] = check / copying;
  state.counters["one_thread_over_copy"] = one_thread / copying;
  state.counters["one_thread_over_all"] = one_thread / check;
}
BENCHMARK(BM_OutputCheck)->Unit(benchmark::kMillisecond);

// The same check against a list of the values, on the machine's threads.
void BM_OutputCheckAgainstAList(benchmark::State& state) {
  const BoardOutput& b = board();
  const ReferenceValues listed(b.expected);
  const ReferenceValues computed = b.computed();
  double list = 0, function = 0;
  for (auto _ : state) {
    list += seconds_of([&] { b.check(listed); });
    function += seconds_of([&] { b.check(computed); });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.expected.size()));
  state.counters["list_over_computed"] = list / function;
}
BENCHMARK(BM_OutputCheckAgainstAList)->Unit(benchmark::kMillisecond);

}  // namespace

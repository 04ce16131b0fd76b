// One tile link: the stand-in static runtime and about twenty kernel objects,
// linked at the fixed tile addresses. A compile links once per tile (1472
// times), so this bounds the cost of the image step.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vyr_elf/link.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/log.hpp"

namespace {

namespace fs = std::filesystem;

// The objects hold the compiled bytes, one entry per `add` call in call order. The symbols are the
// kernel entry names the link must keep.
struct Kernels {
  std::vector<std::vector<uint8_t>> objects;
  std::vector<std::string> symbols;
};

// Compiles the runtime and the kernels once, into a private scratch cache.
const Kernels& kernels() {
  // The static initializer runs the compiles once per process, however many times the benchmark
  // runs.
  static const Kernels k = [] {
    std::string dir = (fs::temp_directory_path() / "vyr-link-bench-XXXXXX").string();
    // `mkdtemp` rewrites the trailing XXXXXX in place, which is why it gets the string's writable
    // buffer.
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    vyr_support::log::set_filter("warn");  // the set-up compiles are not what is measured
    auto toolchain = vyr_elf::Toolchain::from_sdk(VYR_STANDIN_SDK_DIR).with_cache_root({fs::path(dir) / "cache"});
    Kernels out;
    auto add = [&](const char* source, std::vector<std::string> flags, std::vector<std::string> symbols) {
      auto a = toolchain.compile(fs::path(VYR_DEVICE_DIR) / source, source, flags);
      if (!a) {
        fmt::print(stderr, "compiling {} failed: {}\n", source, a.error().message());
        std::abort();
      }
      // The bytes are copied out here, because the scratch directory and its cache are deleted
      // before returning.
      out.objects.push_back(a->object_bytes());
      out.symbols.insert(out.symbols.end(), symbols.begin(), symbols.end());
    };
    // These worker flags are shared by the worker-only unit and by each of the eight
    // row/inner-block units below.
    const std::string w = "gemm_f16_packed64_worker";
    const std::vector<std::string> worker = {"-DGEMM_WORKER_SYMBOL=" + w, "-DGEMM_WORKER_OUTPUT_SYMBOL=" + w + "_output",
                                             "-DGEMM_WORKER_INNER_SYMBOL=" + w + "_inner"};
    add("static_runtime.S", {}, {});
    add("gemm_f16_amp.S", {"-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch"}, {});
    auto worker_unit = worker;
    worker_unit.insert(worker_unit.end(), {"-DGEMM_WORKER_ONLY=1", "-DGEMM_OUTPUT_GROUP=64", "-DGEMM_OUTPUT_GROUP_SHIFT=2"});
    add("gemm_f16_amp.S", worker_unit, {});
    // Four row counts by two inner blocks give eight units, each with an init and an accumulate
    // symbol. For example, rows 32 with k 16 yields gemm_f16_init_rows_packed64_k16_c16_r32.
    for (int rows : {32, 64, 128, 256}) {
      for (int k : {16, 64}) {
        std::string init = fmt::format("gemm_f16_init_rows_packed64_k{}_c16_r{}", k, rows);
        std::string accumulate = fmt::format("gemm_f16_accumulate_rows_packed64_k{}_c16_r{}", k, rows);
        auto flags = worker;
        flags.insert(flags.end(), {"-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch", "-DGEMM_OUTPUT_GROUP=64",
                                   fmt::format("-DGEMM_ROWS={}", rows), "-DGEMM_OUTPUT_COLUMNS=16",
                                   fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", k), "-DGEMM_INIT_SYMBOL=" + init,
                                   "-DGEMM_ACCUMULATE_SYMBOL=" + accumulate});
        add("gemm_f16_amp.S", flags, {init, accumulate});
      }
    }
    add("reduce_add_f16.S", {}, {"reduce_sum_f16"});
    add("gelu_f16.S", {}, {"gelu_tanh_approx_f16"});
    add("gelu_f16.S", {"-DGELU_WITH_BIAS"}, {"bias_gelu_f16"});
    add("elementwise_f16.cpp", {"-O2", "-DVERTEX_LayerNormF16"}, {});
    add("layer_norm_f16.S", {}, {"layer_norm_f16"});
    add("cast_f32_f16.cpp", {"-O2"}, {});
    add("worker_call.S",
        {"-DWORKER_CALL_SYMBOL=cast_f32_f16", "-DWORKER_CODELET_SYMBOL=__runCodelet_CastF32ToF16",
         "-DWORKER_ARGUMENTS=$m3,$m2,$m4", "-DWORKER_FRAME_BYTES=16"},
        {"cast_f32_f16"});
    add("attention_merge_f16.S",
        {"-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_PADDED_VALUE_DIMENSION=64",
         "-DATTENTION_MERGE_SYMBOL=attention_merge_v64_p64_out16_f16", "-DATTENTION_MERGE_OUTPUT_F16=1"},
        {"attention_merge_v64_p64_out16_f16"});
    add("worker_support.S", {}, {});
    // Altogether there are 20 objects and 22 retained names: 16 from the GEMM loop plus 6 named
    // singly.
    std::sort(out.symbols.begin(), out.symbols.end());
    std::error_code ec;
    // The `error_code` overload makes a failed cleanup leave the directory behind instead of
    // throwing.
    fs::remove_all(dir, ec);
    return out;
  }();
  return k;
}

void BM_LinkTileImage(benchmark::State& state) {
  const Kernels& k = kernels();
  // Five runtime symbols are kept in addition to every kernel entry compiled above.
  std::vector<std::string> retained = {"vyr_stack_static_complete", "vyr_stack_static_worker_barrier",
                                       "vyr_stack_static_patch_row", "vyr_stack_static_host_run",
                                       "vyr_stack_static_repeat_call"};
  retained.insert(retained.end(), k.symbols.begin(), k.symbols.end());
  uint32_t tile = 0;
  for (auto _ : state) {
    // The options are rebuilt on every iteration because two symbol values depend on the tile. At
    // tile 3, the sync context is 24 and the seed is 32; the other values stay fixed.
    vyr_elf::LinkOptions options{{{0x4C018, 0x50000}, {0x5C000, 0x80000}},
                                 "vyr_stack_static_start",
                                 retained,
                                 {{"vyr_stack_static_worker_sync_context", 8 * tile},
                                  {"vyr_stack_static_worker_stack_base", 0x580E0},
                                  {"vyr_stack_static_prng_seed", 8 * tile + 8},
                                  {"vyr_stack_static_program", 0x60000},
                                  {"vyr_stack_static_completion", 0x58000},
                                  {"vyr_stack_static_host_staging", 0x50180}},
                                 0x4C000};
    auto image = vyr_elf::link(k.objects, options);
    if (!image) {
      state.SkipWithError(image.error().message().c_str());
      // Stops the loop on the first link failure, so the error is reported once.
      break;
    }
    benchmark::DoNotOptimize(image->bytes.data());
    // Cycling over 0 to 1471 makes successive links see every tile's values, as the 1472 links of
    // a compile would.
    tile = (tile + 1) % 1472;
  }
  state.counters["objects"] = static_cast<double>(k.objects.size());
}
BENCHMARK(BM_LinkTileImage);

}  // namespace

// Every stand-in device source compiles with the stand-in SDK, in the
// configurations the kernel families register, and defines the entry symbols
// its defines name.
#include <set>

#include <gtest/gtest.h>

#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

struct Unit {
  std::string label;  // test name
  std::string source;
  Names flags;
  Names defined;    // sorted
  Names undefined;  // sorted
};

const std::string W = "gemm_f16_packed64_worker";
const std::string FA = "FlashAttentionOnlineF16_m2_q64_k64_d64_v64";

const std::vector<Unit>& units() {
  static const std::vector<Unit> all = {
      {"static_runtime", "static_runtime.S", {},
       {"copy_strided_u32", "copy_strided_u64", "copy_u64", "fill_zero_strided_u64", "fill_zero_u64",
        "static_assert_equal_u32", "static_copy_u16", "static_copy_u32", "static_patch_repeat_arithmetic",
        "static_patch_repeat_tables", "static_worker_delay", "vyr_stack_static_complete", "vyr_stack_static_completed",
        "vyr_stack_static_host_run", "vyr_stack_static_patch_row", "vyr_stack_static_repeat_call",
        "vyr_stack_static_sample_cycle", "vyr_stack_static_start", "vyr_stack_static_worker_barrier"},
       {"vyr_stack_static_completion", "vyr_stack_static_host_staging", "vyr_stack_static_prng_seed",
        "vyr_stack_static_program", "vyr_stack_static_worker_stack_base", "vyr_stack_static_worker_sync_context"}},
      {"worker_support", "worker_support.S", {}, {"vyr_worker_support"}, {}},
      {"gemm_dispatch", "gemm_f16_amp.S", {"-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch"},
       {"gemm_f16_dispatch"}, {}},
      {"gemm_dispatch_f8_interleaved", "gemm_f16_amp.S",
       {"-DGEMM_NATIVE_FP8=1", "-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f8_interleaved_dispatch",
        "-DGEMM_INTERLEAVED_WEIGHTS=1"},
       {"gemm_f8_interleaved_dispatch"}, {}},
      {"gemm_worker", "gemm_f16_amp.S",
       {"-DGEMM_WORKER_SYMBOL=" + W, "-DGEMM_WORKER_OUTPUT_SYMBOL=" + W + "_output",
        "-DGEMM_WORKER_INNER_SYMBOL=" + W + "_inner", "-DGEMM_WORKER_ONLY=1", "-DGEMM_OUTPUT_GROUP=64",
        "-DGEMM_OUTPUT_GROUP_SHIFT=2"},
       {W, W + "_inner", W + "_output"}, {}},
      {"gemm_specialised", "gemm_f16_amp.S",
       {"-DGEMM_WORKER_SYMBOL=" + W, "-DGEMM_WORKER_OUTPUT_SYMBOL=" + W + "_output",
        "-DGEMM_WORKER_INNER_SYMBOL=" + W + "_inner", "-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch",
        "-DGEMM_OUTPUT_GROUP=64", "-DGEMM_ROWS=128", "-DGEMM_OUTPUT_COLUMNS=16", "-DGEMM_INNER_BLOCK_DIMENSION=64",
        "-DGEMM_INIT_SYMBOL=gemm_f16_init_rows_packed64_k64_c16_r128",
        "-DGEMM_ACCUMULATE_SYMBOL=gemm_f16_accumulate_rows_packed64_k64_c16_r128"},
       {"gemm_f16_accumulate_rows_packed64_k64_c16_r128", "gemm_f16_init_rows_packed64_k64_c16_r128"},
       {"gemm_f16_dispatch", W}},
      {"reduce", "reduce_add_f16.S", {}, {"reduce_sum_f16"}, {}},
      {"flash_attention_codelet", "flash_attention_online_f16.cpp",
       {"-DATTENTION_MATRICES=2", "-DATTENTION_QUERY_ROWS=64", "-DATTENTION_KEY_ROWS=64",
        "-DATTENTION_QUERY_DIMENSION=64", "-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_SCALE=0.125",
        "-DATTENTION_VERTEX_NAME=" + FA},
       {"__runCodelet_" + FA}, {"vyr_worker_support"}},
      {"flash_attention_wrapper", "worker_call.S",
       {"-DWORKER_CALL_SYMBOL=flash_attention_online_f16_m2_q64_k64_d64_v64",
        "-DWORKER_CODELET_SYMBOL=__runCodelet_" + FA, "-DWORKER_ARGUMENTS=$m3,$m4,$m5,$m2",
        "-DWORKER_FRAME_BYTES=16"},
       {"flash_attention_online_f16_m2_q64_k64_d64_v64"}, {"__runCodelet_" + FA}},
      {"softmax_f16", "attention_softmax_f16.S",
       {"-DATTENTION_HEAD_DIMENSION=64", "-DATTENTION_FULL_BLOCK=1", "-DATTENTION_KEY_BLOCK_COLUMNS=64",
        "-DATTENTION_SCALE_BITS=0x3e000000", "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p64_full_f16"},
       {"attention_softmax_d64_p64_full_f16"}, {}},
      {"softmax_f8", "attention_softmax_f16.S",
       {"-DATTENTION_HEAD_DIMENSION=64", "-DATTENTION_FULL_BLOCK=0", "-DATTENTION_KEY_BLOCK_COLUMNS=64",
        "-DATTENTION_SCALE_BITS=0x3e000000", "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p64_tail_f8_sm2",
        "-DATTENTION_OUTPUT_F8", "-DATTENTION_OUTPUT_SCALE=-2"},
       {"attention_softmax_d64_p64_tail_f8_sm2"}, {}},
      {"merge", "attention_merge_f16.S",
       {"-DATTENTION_VALUE_DIMENSION=64", "-DATTENTION_PADDED_VALUE_DIMENSION=64",
        "-DATTENTION_MERGE_SYMBOL=attention_merge_v64_p64_out16_f16", "-DATTENTION_MERGE_OUTPUT_F16=1"},
       {"attention_merge_v64_p64_out16_f16"}, {}},
      {"layer_norm_f8_codelet", "elementwise_f16.cpp", {"-O2", "-DVERTEX_LayerNormF16", "-DNORM_FP8"},
       {"__runCodelet_LayerNormF16_f8"}, {"vyr_worker_support"}},
      {"layer_norm_f8_wrapper", "layer_norm_f16.S", {"-DNORM_FP8"}, {"layer_norm_f8"},
       {"__runCodelet_LayerNormF16_f8"}},
      {"add_layer_norm_codelet", "elementwise_f16.cpp", {"-O2", "-DVERTEX_LayerNormF16", "-DNORM_WITH_ADD"},
       {"__runCodelet_LayerNormF16_add"}, {"vyr_worker_support"}},
      {"add_layer_norm_wrapper", "layer_norm_f16.S", {"-DNORM_WITH_ADD"}, {"add_layer_norm_f16"},
       {"__runCodelet_LayerNormF16_add"}},
      {"layer_norm_codelet", "elementwise_f16.cpp", {"-O2", "-DVERTEX_LayerNormF16"}, {"__runCodelet_LayerNormF16"},
       {"vyr_worker_support"}},
      {"layer_norm_wrapper", "layer_norm_f16.S", {}, {"layer_norm_f16"}, {"__runCodelet_LayerNormF16"}},
      {"layer_norm_apply_codelet", "layer_norm_distributed.cpp", {"-O2", "-DVERTEX_LayerNormApply"},
       {"__runCodelet_LayerNormApply"}, {"vyr_worker_support"}},
      {"layer_norm_apply_wrapper", "worker_call.S",
       {"-DWORKER_CALL_SYMBOL=layer_norm_apply", "-DWORKER_CODELET_SYMBOL=__runCodelet_LayerNormApply",
        "-DWORKER_ARGUMENTS=$m3,$m4,$m5,$m6,$m2,$m7,$m8,$m9", "-DWORKER_FRAME_BYTES=32"},
       {"layer_norm_apply"}, {"__runCodelet_LayerNormApply"}},
      {"moments_codelet", "layer_norm_distributed.cpp", {"-O2", "-DVERTEX_LayerNormMoments"},
       {"__runCodelet_LayerNormMoments"}, {"vyr_worker_support"}},
      {"moments_sum_codelet", "layer_norm_distributed.cpp",
       {"-O2", "-DVERTEX_LayerNormMoments", "-DNORM_STORE_SUM"}, {"__runCodelet_LayerNormMoments_sum"},
       {"vyr_worker_support"}},
      {"moments_wrapper", "layer_norm_moments.S", {}, {"layer_norm_moments"}, {"__runCodelet_LayerNormMoments"}},
      {"moments_sum_wrapper", "layer_norm_moments.S", {"-DNORM_STORE_SUM"}, {"add_layer_norm_moments"},
       {"__runCodelet_LayerNormMoments_sum"}},
      {"gelu_f16", "gelu_f16.S", {}, {"gelu_tanh_approx_f16"}, {}},
      {"bias_gelu_f16", "gelu_f16.S", {"-DGELU_WITH_BIAS"}, {"bias_gelu_f16"}, {}},
      {"gelu_f8", "gelu_f8.S", {}, {"gelu_f8"}, {}},
      {"bias_gelu_f8", "gelu_f8.S", {"-DGELU_WITH_BIAS"}, {"bias_gelu_f8"}, {}},
      {"add_codelet", "elementwise_f16.cpp", {"-O2", "-DVERTEX_AddF16"}, {"__runCodelet_AddF16"},
       {"vyr_worker_support"}},
      {"cast_f32_f16_codelet", "cast_f32_f16.cpp", {"-O2"}, {"__runCodelet_CastF32ToF16"}, {"vyr_worker_support"}},
      {"cast_f8_codelet", "cast_f8.cpp", {"-O2", "-DINPUT_BYTES=2", "-DOUTPUT_BYTES=1", "-DCAST_VERTEX=Cast2To1"},
       {"__runCodelet_Cast2To1"}, {"vyr_worker_support"}},
      {"cast_f8_wrapper", "cast_f8_call.S",
       {"-DWORKER_CALL_SYMBOL=cast_f16_f8", "-DWORKER_CODELET_SYMBOL=__runCodelet_Cast2To1",
        "-DWORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8,$m9", "-DWORKER_FRAME_BYTES=32"},
       {"cast_f16_f8"}, {"__runCodelet_Cast2To1"}},
      {"rearrange_transposed_right", "rearrange_transposed_right_f16.S",
       {"-DREARRANGE_LOGICAL_ROWS=64", "-DREARRANGE_PHYSICAL_ROWS=64", "-DREARRANGE_LOGICAL_COLUMNS=16",
        "-DREARRANGE_PHYSICAL_COLUMNS=16", "-DREARRANGE_CALL_SYMBOL=rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16"},
       {"rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16"}, {}},
      {"rearrange_amp_left", "rearrange_amp_left_f16.S",
       {"-DREARRANGE_LOGICAL_ROWS=30", "-DREARRANGE_PHYSICAL_ROWS=32", "-DREARRANGE_LOGICAL_COLUMNS=32",
        "-DREARRANGE_PHYSICAL_COLUMNS=32", "-DREARRANGE_CALL_SYMBOL=rearrange_row_major_to_amp_f16_o0_r30_p32_c32_p32"},
       {"rearrange_row_major_to_amp_f16_o0_r30_p32_c32_p32"}, {}},
      {"rearrange_block_major_f16", "rearrange_block_major_f16.S",
       {"-DREARRANGE_LOGICAL_ROWS=32", "-DREARRANGE_PHYSICAL_ROWS=32", "-DREARRANGE_LOGICAL_COLUMNS=64",
        "-DREARRANGE_PHYSICAL_COLUMNS=64",
        "-DREARRANGE_CALL_SYMBOL=rearrange_row_major_to_amp_f16_o2_r32_p32_c64_p64_b32x16"},
       {"rearrange_row_major_to_amp_f16_o2_r32_p32_c64_p64_b32x16"}, {}},
      {"rearrange_block_major_f8", "rearrange_block_major_f8.S",
       {"-DREARRANGE_LOGICAL_ROWS=32", "-DREARRANGE_PHYSICAL_ROWS=32", "-DREARRANGE_LOGICAL_COLUMNS=32",
        "-DREARRANGE_PHYSICAL_COLUMNS=32",
        "-DREARRANGE_CALL_SYMBOL=rearrange_row_major_to_amp_f8_o2_r32_p32_c32_p32_b32x16"},
       {"rearrange_row_major_to_amp_f8_o2_r32_p32_c32_p32_b32x16"}, {}},
      {"unpack_transposed_amp", "unpack_transposed_amp_f16.S",
       {"-DUNPACK_LOGICAL_ROWS=24", "-DUNPACK_PHYSICAL_ROWS=24", "-DUNPACK_LOGICAL_COLUMNS=32",
        "-DUNPACK_PHYSICAL_COLUMNS=32", "-DUNPACK_CALL_SYMBOL=unpack_amp_to_row_major_f16_o1_r24_p24_c32_p32"},
       {"unpack_amp_to_row_major_f16_o1_r24_p24_c32_p32"}, {}},
      {"rearrange_f16_codelet", "rearrange_f16.cpp",
       {"-DREARRANGE_LOGICAL_ROWS=40", "-DREARRANGE_PHYSICAL_ROWS=64", "-DREARRANGE_LOGICAL_COLUMNS=16",
        "-DREARRANGE_PHYSICAL_COLUMNS=16", "-O2", "-DREARRANGE_TARGET_ORDER=1", "-DREARRANGE_INNER_DIMENSION=16",
        "-DREARRANGE_ROW_BLOCK=16", "-DREARRANGE_COLUMN_BLOCK=16",
        "-DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_o1_r0_p64_c16_p16"},
       {"__runCodelet_RearrangeRowMajorToAmpF16_o1_r0_p64_c16_p16"}, {"vyr_worker_support"}},
      {"rearrange_f8_codelet", "rearrange_f8.cpp",
       {"-DREARRANGE_LOGICAL_ROWS=32", "-DREARRANGE_PHYSICAL_ROWS=32", "-DREARRANGE_LOGICAL_COLUMNS=30",
        "-DREARRANGE_PHYSICAL_COLUMNS=32", "-O2", "-DREARRANGE_TARGET_ORDER=0", "-DREARRANGE_INNER_DIMENSION=16",
        "-DREARRANGE_ROW_BLOCK=16", "-DREARRANGE_COLUMN_BLOCK=16",
        "-DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF8_o0_r32_p32_c30_p32"},
       {"__runCodelet_RearrangeRowMajorToAmpF8_o0_r32_p32_c30_p32"}, {"vyr_worker_support"}},
      {"unpack_codelet", "unpack_amp_f16.cpp",
       {"-DUNPACK_LOGICAL_ROWS=64", "-DUNPACK_PHYSICAL_ROWS=64", "-DUNPACK_LOGICAL_COLUMNS=32",
        "-DUNPACK_PHYSICAL_COLUMNS=32", "-O2", "-DUNPACK_SOURCE_ORDER=2", "-DUNPACK_ROW_BLOCK=64",
        "-DUNPACK_COLUMN_BLOCK=16", "-DUNPACK_VERTEX_NAME=UnpackAmpToRowMajorF16_o2_r64_p64_c32_p32_b64_16"},
       {"__runCodelet_UnpackAmpToRowMajorF16_o2_r64_p64_c32_p32_b64_16"}, {"vyr_worker_support"}},
  };
  return all;
}

void PrintTo(const Unit& u, std::ostream* os) { *os << u.label; }

class DeviceSource : public ::testing::TestWithParam<Unit> {};

TEST_P(DeviceSource, CompilesAndDefinesItsEntrySymbols) {
  const Unit& u = GetParam();
  vyr_elf::testing::ScratchDir dir;
  auto toolchain = vyr_elf::Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({dir / "cache"});
  auto artifact = toolchain.compile(vyr_elf::testing::device_dir() / u.source, u.label, u.flags);
  ASSERT_TRUE(artifact) << artifact.error().message();
  auto summary = artifact->inspect();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->defined, u.defined);
  EXPECT_EQ(summary->undefined, u.undefined);
}

INSTANTIATE_TEST_SUITE_P(Units, DeviceSource, ::testing::ValuesIn(units()),
                         [](const ::testing::TestParamInfo<Unit>& info) { return info.param.label; });

TEST(DeviceSources, EverySourceFileHasAUnit) {
  std::set<std::string> covered;
  for (const Unit& u : units()) covered.insert(u.source);
  for (const auto& entry : fs::directory_iterator(vyr_elf::testing::device_dir())) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".h")) continue;  // shared macros, included by the sources
    EXPECT_TRUE(covered.contains(name)) << name << " has no unit in this test";
  }
}

TEST(DeviceSources, MissingRequiredDefineIsACompileError) {
  vyr_elf::testing::ScratchDir dir;
  auto toolchain = vyr_elf::Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({dir / "cache"});
  auto r = toolchain.compile(vyr_elf::testing::device_dir() / "worker_call.S", "w", {"-DWORKER_CALL_SYMBOL=x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool failed: tamc exited with exit status: 1");
}

}  // namespace

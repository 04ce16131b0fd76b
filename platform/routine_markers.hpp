// Routine markers of the stand-in device code.
//
// The first word of every routine that the stand-in compiler assembles is a
// marker word naming the routine (or, for kernels compiled in many
// configurations, its family). A simulated card that reaches a routine's
// address reads this word to know which routine the call reached; the words
// after it are the routine's parameters as its source lists them.
//
// Every marker word has 0xF8 in its top byte, which no supervisor instruction
// has, then a group in bits 8-15 and an index in bits 0-7.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyr_platform {

struct RoutineMarker {
  std::string_view name;
  uint32_t word;
};

inline constexpr RoutineMarker routine_markers[] = {
    // Static runtime entry points (group 0x00).
    {"vyr_stack_static_start", 0xF8000000},
    {"vyr_stack_static_complete", 0xF8000001},
    {"vyr_stack_static_completed", 0xF8000002},
    {"vyr_stack_static_worker_barrier", 0xF8000003},
    {"vyr_stack_static_patch_row", 0xF8000004},
    {"static_patch_repeat_tables", 0xF8000005},
    {"static_patch_repeat_arithmetic", 0xF8000006},
    {"vyr_stack_static_sample_cycle", 0xF8000007},
    {"vyr_stack_static_host_run", 0xF8000008},
    {"vyr_stack_static_repeat_call", 0xF8000009},
    // Static runtime copy and fill routines (group 0x01).
    {"static_copy_u16", 0xF8000100},
    {"static_copy_u32", 0xF8000101},
    {"copy_u64", 0xF8000102},
    {"copy_strided_u32", 0xF8000103},
    {"copy_strided_u64", 0xF8000104},
    {"fill_zero_u64", 0xF8000105},
    {"fill_zero_strided_u64", 0xF8000106},
    // Static runtime test routines (group 0x02).
    {"static_assert_equal_u32", 0xF8000200},
    {"static_worker_delay", 0xF8000201},
    // GEMM kernels (group 0x10): the dispatcher, the worker entry points and
    // the specialised kernel in its two modes.
    {"gemm_dispatch", 0xF8001000},
    {"gemm_worker", 0xF8001001},
    {"gemm_worker_output", 0xF8001002},
    {"gemm_worker_inner", 0xF8001003},
    {"gemm_init", 0xF8001004},
    {"gemm_accumulate", 0xF8001005},
    // Reduction (group 0x11).
    {"reduce_sum_f16", 0xF8001100},
    // Worker wrappers and their support code (group 0x12).
    {"worker_call", 0xF8001200},
    {"cast_f8_call", 0xF8001201},
    {"worker_support", 0xF8001202},
    // Layer normalization wrappers (group 0x13).
    {"layer_norm_f16", 0xF8001300},
    {"add_layer_norm_f16", 0xF8001301},
    {"layer_norm_f8", 0xF8001302},
    {"layer_norm_moments", 0xF8001303},
    {"add_layer_norm_moments", 0xF8001304},
    // Pointwise kernels (group 0x14).
    {"gelu_tanh_approx_f16", 0xF8001400},
    {"bias_gelu_f16", 0xF8001401},
    {"gelu_f8", 0xF8001402},
    {"bias_gelu_f8", 0xF8001403},
    // Attention kernels (group 0x15).
    {"attention_softmax", 0xF8001500},
    {"attention_merge", 0xF8001501},
    // Hand-written rearrangement routines (group 0x17).
    {"rearrange_amp_left_f16", 0xF8001700},
    {"rearrange_transposed_right_f16", 0xF8001701},
    {"rearrange_block_major_f16", 0xF8001702},
    {"unpack_transposed_amp_f16", 0xF8001703},
    {"rearrange_block_major_f8", 0xF8001704},
    // Compiled vertex codelets (group 0x20).
    {"codelet_flash_attention_online_f16", 0xF8002000},
    {"codelet_layer_norm_f16", 0xF8002001},
    {"codelet_add_f16", 0xF8002002},
    {"codelet_layer_norm_apply", 0xF8002003},
    {"codelet_layer_norm_moments", 0xF8002004},
    {"codelet_cast_f32_f16", 0xF8002005},
    {"codelet_cast_f8", 0xF8002006},
    {"codelet_rearrange_f16", 0xF8002007},
    {"codelet_rearrange_f8", 0xF8002008},
    {"codelet_unpack_amp_f16", 0xF8002009},
    // The SDK's tile bootloader (group 0xFF).
    {"tile_bootloader", 0xF800FF00},
};

constexpr std::optional<uint32_t> marker_word(std::string_view name) {
  for (const RoutineMarker& m : routine_markers) {
    if (m.name == name) return m.word;
  }
  return std::nullopt;
}

constexpr std::optional<std::string_view> marker_name(uint32_t word) {
  for (const RoutineMarker& m : routine_markers) {
    if (m.word == word) return m.name;
  }
  return std::nullopt;
}

}  // namespace vyr_platform

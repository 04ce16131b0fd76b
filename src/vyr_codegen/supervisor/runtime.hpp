// What the system requires of the static runtime: the object every tile link
// starts with, compiled from a device assembly source. Its entry points are
// reached from supervisor code by name; each tile's link supplies the
// absolute symbols it refers to; it shares the host exchange aperture and its
// state area with the system.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vyr_codegen::supervisor::runtime {

// The name the runtime is compiled under.
inline constexpr std::string_view compile_name = "static_runtime";

// Entry of every tile, reached from the bootstrap jump.
inline constexpr std::string_view start = "vyr_stack_static_start";
// Jumped to at the end of every program.
inline constexpr std::string_view complete = "vyr_stack_static_complete";
// Worker-barrier call before an active exchange row.
inline constexpr std::string_view worker_barrier = "vyr_stack_static_worker_barrier";
// Register 2 row address, 3 offsets table, 4 values table, 5 entry count.
inline constexpr std::string_view patch_row = "vyr_stack_static_patch_row";
// Register 2 table of (word address, table address) pairs, 3 pair count,
// 4 remaining iterations, 5 repeat count.
inline constexpr std::string_view patch_repeat_tables = "static_patch_repeat_tables";
// Register 2 table of (word address, base, stride) triples, 3 triple count,
// 4 and 5 as for the tables.
inline constexpr std::string_view patch_repeat_arithmetic = "static_patch_repeat_arithmetic";
// Register 2 address where the cycle counter is stored.
inline constexpr std::string_view sample_cycle = "vyr_stack_static_sample_cycle";
// Register 2 number of phases, 3 run table, 4 exchange program.
inline constexpr std::string_view host_run = "vyr_stack_static_host_run";
// Register 2 number of phases, 3 idle exchange program.
inline constexpr std::string_view repeat_call = "vyr_stack_static_repeat_call";

inline constexpr std::array<std::string_view, 9> entry_points = {
    start, complete, worker_barrier, patch_row, patch_repeat_tables, patch_repeat_arithmetic, sample_cycle,
    host_run, repeat_call};

// Copy routines, called like kernels: register 2 destination, 3 source, then
// the scalars (for the two static copies: 4 the element count).
inline constexpr std::string_view copy_u16 = "static_copy_u16";
inline constexpr std::string_view copy_u32 = "static_copy_u32";
inline constexpr std::string_view copy_u64 = "copy_u64";
inline constexpr std::string_view copy_strided_u32 = "copy_strided_u32";
inline constexpr std::string_view copy_strided_u64 = "copy_strided_u64";
// Fills, called like kernels: register 2 destination, then the scalars.
inline constexpr std::string_view fill_zero_u64 = "fill_zero_u64";
inline constexpr std::string_view fill_zero_strided_u64 = "fill_zero_strided_u64";

inline constexpr std::array<std::string_view, 7> copy_routines = {
    copy_u16, copy_u32, copy_u64, copy_strided_u32, copy_strided_u64, fill_zero_u64, fill_zero_strided_u64};

// Absolute symbols every tile's link supplies.
inline constexpr std::string_view worker_sync_context = "vyr_stack_static_worker_sync_context";
inline constexpr std::string_view worker_stack_base = "vyr_stack_static_worker_stack_base";
inline constexpr std::string_view prng_seed = "vyr_stack_static_prng_seed";
inline constexpr std::string_view program = "vyr_stack_static_program";  // the tile's supervisor code
inline constexpr std::string_view completion = "vyr_stack_static_completion";
inline constexpr std::string_view host_staging = "vyr_stack_static_host_staging";

inline constexpr std::array<std::string_view, 6> absolute_symbols = {
    worker_sync_context, worker_stack_base, prng_seed, program, completion, host_staging};

// Tile addresses the runtime and the system agree on.
inline constexpr uint32_t relocation_base = 0x4C000;
inline constexpr uint32_t bootstrap_jump = 0x4C010;
inline constexpr std::array<std::array<uint32_t, 2>, 2> executable_regions = {{{0x4C018, 0x50000}, {0x5C000, 0x80000}}};
inline constexpr uint32_t host_aperture_start = 0x50000;
inline constexpr uint32_t host_aperture_end = 0x58000;
inline constexpr uint32_t host_staging_address = 0x50180;  // receives host chunks
inline constexpr uint32_t state_start = 0x58000;
inline constexpr uint32_t state_end = 0x586E0;
inline constexpr uint32_t completion_address = 0x58000;  // first word of the state
// A profiled compiled package's cycle counter at the start and at the end of
// every invocation.
inline constexpr uint32_t profile_start_cycle_address = 0x58004;
inline constexpr uint32_t profile_end_cycle_address = 0x58008;
inline constexpr uint32_t worker_stack_base_address = 0x580E0;

}  // namespace vyr_codegen::supervisor::runtime

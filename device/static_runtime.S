// Stand-in static runtime: the entry points, copy and fill routines and test
// routines that supervisor code calls, all in one section so that a link that
// retains any of them keeps them all.
//
// The absolute symbols vyr_stack_static_* below are supplied per tile by the
// link; the runtime only refers to them. Register arguments are documented per
// routine; a simulated card emulates each routine by its marker word.
#include "vyr_device.h"

.section .text.vyr_static_runtime, "ax", 4

// Entered from the bootstrap jump: sets the supervisor stack, seeds the
// worker PRNG and jumps to the tile's supervisor program.
.routine vyr_stack_static_start, vyr_stack_static_start
    VYR_ADDRESS(vyr_stack_static_worker_stack_base)
    VYR_ADDRESS(vyr_stack_static_worker_sync_context)
    VYR_ADDRESS(vyr_stack_static_prng_seed)
    VYR_ADDRESS(vyr_stack_static_program)

// Jumped to at the end of every program: writes 1 to the completion word and
// stops at vyr_stack_static_completed.
.routine vyr_stack_static_complete, vyr_stack_static_complete
    VYR_ADDRESS(vyr_stack_static_completion)
    .reloc 3, vyr_stack_static_completed; .word 0x19000000
    .word 0x43000000

// Where a finished tile stops.
.routine vyr_stack_static_completed, vyr_stack_static_completed

// Worker barrier before an active exchange row.
.routine vyr_stack_static_worker_barrier, vyr_stack_static_worker_barrier
    VYR_ADDRESS(vyr_stack_static_worker_sync_context)

// Register 2 row address, 3 offsets table, 4 values table, 5 entry count.
.routine vyr_stack_static_patch_row, vyr_stack_static_patch_row

// Register 2 table of (word address, table address) pairs, 3 pair count,
// 4 remaining iterations, 5 repeat count.
.routine static_patch_repeat_tables, static_patch_repeat_tables

// Register 2 table of (word address, base, stride) triples, 3 triple count,
// 4 remaining iterations, 5 repeat count.
.routine static_patch_repeat_arithmetic, static_patch_repeat_arithmetic

// Register 2 address where the cycle counter is stored.
.routine vyr_stack_static_sample_cycle, vyr_stack_static_sample_cycle

// Register 2 number of phases, 3 run table, 4 exchange program.
.routine vyr_stack_static_host_run, vyr_stack_static_host_run
    VYR_ADDRESS(vyr_stack_static_host_staging)
    VYR_CODE_OFFSET(vyr_stack_static_worker_barrier)

// Register 2 number of phases, 3 idle exchange program.
.routine vyr_stack_static_repeat_call, vyr_stack_static_repeat_call
    VYR_CODE_OFFSET(vyr_stack_static_worker_barrier)

// Copy routines: register 2 destination, 3 source, then the scalars.
// static_copy_u16 and static_copy_u32: 4 element count.
.routine static_copy_u16, static_copy_u16
.routine static_copy_u32, static_copy_u32
// copy_u64: 4 words div 6, 5 words mod 6.
.routine copy_u64, copy_u64
// Strided copies: 4 words per row, 5 rows, 6 source stride, 7 destination stride.
.routine copy_strided_u32, copy_strided_u32
.routine copy_strided_u64, copy_strided_u64

// Fills: register 2 destination, then the scalars (fill_zero_u64: 3 words
// div 6, 4 words mod 6; fill_zero_strided_u64: 3 and 4 likewise, 5 rows,
// 6 row stride in bytes, 7 the worker split, 1 or 6).
.routine fill_zero_u64, fill_zero_u64
.routine fill_zero_strided_u64, fill_zero_strided_u64

// Called like a kernel: register 2 the step's own address, 3 the received
// words, 4 the expected words, 5 the word count.
.routine static_assert_equal_u32, static_assert_equal_u32
    VYR_ADDRESS(vyr_stack_static_completion)

// Called like a kernel: registers 2 and 3 a scratch address, 4 the
// iterations of the worker delay loop.
.routine static_worker_delay, static_worker_delay

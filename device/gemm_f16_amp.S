// Stand-in matrix-unit GEMM. One source, three kinds of units:
// GEMM_DISPATCH_ONLY   the dispatcher GEMM_DISPATCH_SYMBOL;
// GEMM_WORKER_ONLY     the worker GEMM_WORKER_SYMBOL with its output and inner
//                      entry points;
// otherwise            one specialised shape defining GEMM_INIT_SYMBOL and
//                      GEMM_ACCUMULATE_SYMBOL, which use the dispatcher and
//                      the worker.
#include "vyr_device.h"

#ifndef GEMM_NATIVE_FP8
#define GEMM_NATIVE_FP8 0
#endif

.section .text, "ax", 4

#if defined(GEMM_DISPATCH_ONLY)
#ifndef GEMM_DISPATCH_SYMBOL
#error "the dispatcher needs GEMM_DISPATCH_SYMBOL"
#endif
#ifndef GEMM_INTERLEAVED_WEIGHTS
#define GEMM_INTERLEAVED_WEIGHTS 0
#endif
.routine GEMM_DISPATCH_SYMBOL, gemm_dispatch
    .word GEMM_NATIVE_FP8, GEMM_INTERLEAVED_WEIGHTS

#elif defined(GEMM_WORKER_ONLY)
#if !defined(GEMM_WORKER_SYMBOL) || !defined(GEMM_WORKER_OUTPUT_SYMBOL) || !defined(GEMM_WORKER_INNER_SYMBOL) || !defined(GEMM_OUTPUT_GROUP) || !defined(GEMM_OUTPUT_GROUP_SHIFT)
#error "the worker needs its three symbols and the output group"
#endif
.routine GEMM_WORKER_SYMBOL, gemm_worker
    .word GEMM_NATIVE_FP8, GEMM_OUTPUT_GROUP, GEMM_OUTPUT_GROUP_SHIFT
    VYR_CALL(GEMM_WORKER_INNER_SYMBOL)
    VYR_CALL(GEMM_WORKER_OUTPUT_SYMBOL)
.routine GEMM_WORKER_OUTPUT_SYMBOL, gemm_worker_output
    .word GEMM_OUTPUT_GROUP, GEMM_OUTPUT_GROUP_SHIFT
.routine GEMM_WORKER_INNER_SYMBOL, gemm_worker_inner
    .word GEMM_NATIVE_FP8

#else
#if !defined(GEMM_INIT_SYMBOL) || !defined(GEMM_ACCUMULATE_SYMBOL) || !defined(GEMM_DISPATCH_SYMBOL) || !defined(GEMM_WORKER_SYMBOL)
#error "a specialised GEMM needs its two symbols, the dispatcher and the worker"
#endif
#if !defined(GEMM_ROWS) || !defined(GEMM_OUTPUT_COLUMNS) || !defined(GEMM_INNER_BLOCK_DIMENSION) || !defined(GEMM_OUTPUT_GROUP)
#error "a specialised GEMM needs its shape"
#endif
// Parameters: FP8 flag, rows, output columns, inner block, output group.
.routine GEMM_INIT_SYMBOL, gemm_init
    .word GEMM_NATIVE_FP8, GEMM_ROWS, GEMM_OUTPUT_COLUMNS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_GROUP
    VYR_CALL(GEMM_DISPATCH_SYMBOL)
    VYR_ADDRESS(GEMM_WORKER_SYMBOL)
.routine GEMM_ACCUMULATE_SYMBOL, gemm_accumulate
    .word GEMM_NATIVE_FP8, GEMM_ROWS, GEMM_OUTPUT_COLUMNS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_GROUP
    VYR_CALL(GEMM_DISPATCH_SYMBOL)
    VYR_ADDRESS(GEMM_WORKER_SYMBOL)
#endif

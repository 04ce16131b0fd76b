// Worker wrapper of the FP16 to FP8 cast codelet.
#include "vyr_device.h"

#if !defined(WORKER_CALL_SYMBOL) || !defined(WORKER_CODELET_SYMBOL) || !defined(WORKER_ARGUMENTS) || !defined(WORKER_FRAME_BYTES)
#error "cast_f8_call.S needs WORKER_CALL_SYMBOL, WORKER_CODELET_SYMBOL, WORKER_ARGUMENTS and WORKER_FRAME_BYTES"
#endif

.section .text, "ax", 4
.routine WORKER_CALL_SYMBOL, cast_f8_call
    .word WORKER_FRAME_BYTES
    .regs WORKER_ARGUMENTS
    VYR_CALL(WORKER_CODELET_SYMBOL)

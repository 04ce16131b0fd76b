// Generic worker wrapper: calls a vertex codelet from a worker context with
// its arguments in the listed worker registers.
#include "vyr_device.h"

#if !defined(WORKER_CALL_SYMBOL) || !defined(WORKER_CODELET_SYMBOL) || !defined(WORKER_ARGUMENTS) || !defined(WORKER_FRAME_BYTES)
#error "worker_call.S needs WORKER_CALL_SYMBOL, WORKER_CODELET_SYMBOL, WORKER_ARGUMENTS and WORKER_FRAME_BYTES"
#endif

.section .text, "ax", 4
.routine WORKER_CALL_SYMBOL, worker_call
    .word WORKER_FRAME_BYTES
    .regs WORKER_ARGUMENTS
    VYR_CALL(WORKER_CODELET_SYMBOL)

// FP8 cast vertex codelets, one per element size pair. Parameters: input and
// output element bytes.
#include "vyr_device.h"

#if !defined(CAST_VERTEX) || !defined(INPUT_BYTES) || !defined(OUTPUT_BYTES)
#error "the FP8 cast needs CAST_VERTEX, INPUT_BYTES and OUTPUT_BYTES"
#endif

.section .text, "ax", 4
.routine VYR_CAT(__runCodelet_, CAST_VERTEX), codelet_cast_f8
    .word INPUT_BYTES, OUTPUT_BYTES
    VYR_CALL(vyr_worker_support)

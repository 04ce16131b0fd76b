// Stand-in FP16 reduction: sums the further partials into the first.
// Scalars: further partials, element count, partial stride, seed stride.
#include "vyr_device.h"

.section .text, "ax", 4
.routine reduce_sum_f16, reduce_sum_f16
    VYR_ADDRESS(reduce_sum_f16_scratch)

.section .bss, "awb", 8
reduce_sum_f16_scratch:
    .space 64

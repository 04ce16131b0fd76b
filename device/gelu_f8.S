// GeLU with FP8 output: gelu_f8, or bias_gelu_f8 with GELU_WITH_BIAS.
#include "vyr_device.h"

.section .text, "ax", 4
#if defined(GELU_WITH_BIAS)
.routine bias_gelu_f8, bias_gelu_f8
#else
.routine gelu_f8, gelu_f8
#endif
    VYR_ADDRESS(gelu_f8_coefficients)

.section .rodata, "a", 4
gelu_f8_coefficients:
    .float 0.7978846, 0.044715

// FP16 GeLU (tanh approximation): gelu_tanh_approx_f16, or bias_gelu_f16 with
// GELU_WITH_BIAS.
#include "vyr_device.h"

.section .text, "ax", 4
#if defined(GELU_WITH_BIAS)
.routine bias_gelu_f16, bias_gelu_f16
#else
.routine gelu_tanh_approx_f16, gelu_tanh_approx_f16
#endif
    VYR_ADDRESS(gelu_f16_coefficients)

.section .rodata, "a", 4
gelu_f16_coefficients:
    .float 0.7978846, 0.044715

// Element-wise FP16 vertex codelets: the whole-row layer normalization
// (VERTEX_LayerNormF16, with NORM_WITH_ADD or NORM_FP8 variants) and the
// broadcast addition (VERTEX_AddF16).
#include "vyr_device.h"

.section .text, "ax", 4
#if defined(VERTEX_LayerNormF16)
#if defined(NORM_FP8)
.routine __runCodelet_LayerNormF16_f8, codelet_layer_norm_f16
    .word 0, 1
#elif defined(NORM_WITH_ADD)
.routine __runCodelet_LayerNormF16_add, codelet_layer_norm_f16
    .word 1, 0
#else
.routine __runCodelet_LayerNormF16, codelet_layer_norm_f16
    .word 0, 0
#endif
#elif defined(VERTEX_AddF16)
.routine __runCodelet_AddF16, codelet_add_f16
#else
#error "elementwise_f16.cpp needs VERTEX_LayerNormF16 or VERTEX_AddF16"
#endif
    VYR_CALL(vyr_worker_support)

// Whole-row layer normalization wrapper: layer_norm_f16, add_layer_norm_f16
// (NORM_WITH_ADD) or layer_norm_f8 (NORM_FP8), each running its codelet of
// elementwise_f16.cpp.
#include "vyr_device.h"

.section .text, "ax", 4
#if defined(NORM_FP8)
.routine layer_norm_f8, layer_norm_f8
    VYR_CALL(__runCodelet_LayerNormF16_f8)
#elif defined(NORM_WITH_ADD)
.routine add_layer_norm_f16, add_layer_norm_f16
    VYR_CALL(__runCodelet_LayerNormF16_add)
#else
.routine layer_norm_f16, layer_norm_f16
    VYR_CALL(__runCodelet_LayerNormF16)
#endif

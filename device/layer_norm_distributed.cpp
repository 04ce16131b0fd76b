// Distributed layer normalization vertex codelets: row statistics
// (VERTEX_LayerNormMoments, storing the sum too with NORM_STORE_SUM) and the
// normalization with gathered statistics (VERTEX_LayerNormApply).
#include "vyr_device.h"

.section .text, "ax", 4
#if defined(VERTEX_LayerNormApply)
.routine __runCodelet_LayerNormApply, codelet_layer_norm_apply
#elif defined(VERTEX_LayerNormMoments)
#if defined(NORM_STORE_SUM)
.routine __runCodelet_LayerNormMoments_sum, codelet_layer_norm_moments
    .word 1
#else
.routine __runCodelet_LayerNormMoments, codelet_layer_norm_moments
    .word 0
#endif
#else
#error "layer_norm_distributed.cpp needs VERTEX_LayerNormApply or VERTEX_LayerNormMoments"
#endif
    VYR_CALL(vyr_worker_support)

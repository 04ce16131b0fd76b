// Row statistics wrapper: layer_norm_moments, or add_layer_norm_moments
// (NORM_STORE_SUM), each running its codelet of layer_norm_distributed.cpp.
#include "vyr_device.h"

.section .text, "ax", 4
#if defined(NORM_STORE_SUM)
.routine add_layer_norm_moments, add_layer_norm_moments
    VYR_CALL(__runCodelet_LayerNormMoments_sum)
#else
.routine layer_norm_moments, layer_norm_moments
    VYR_CALL(__runCodelet_LayerNormMoments)
#endif

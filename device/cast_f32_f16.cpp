// FP32 to FP16 cast vertex codelet.
#include "vyr_device.h"

.section .text, "ax", 4
.routine __runCodelet_CastF32ToF16, codelet_cast_f32_f16
    VYR_CALL(vyr_worker_support)

// Online FlashAttention vertex codelet (FP16 query, key and value, FP32
// result). Parameters: matrices, query rows, key rows, query dimension, value
// dimension, then the score scale.
#include "vyr_device.h"

#if !defined(ATTENTION_VERTEX_NAME) || !defined(ATTENTION_MATRICES) || !defined(ATTENTION_QUERY_ROWS) || !defined(ATTENTION_KEY_ROWS) || !defined(ATTENTION_QUERY_DIMENSION) || !defined(ATTENTION_VALUE_DIMENSION) || !defined(ATTENTION_SCALE)
#error "the attention codelet needs its vertex name, shape and scale"
#endif

.section .text, "ax", 4
.routine VYR_CAT(__runCodelet_, ATTENTION_VERTEX_NAME), codelet_flash_attention_online_f16
    .word ATTENTION_MATRICES, ATTENTION_QUERY_ROWS, ATTENTION_KEY_ROWS, ATTENTION_QUERY_DIMENSION, ATTENTION_VALUE_DIMENSION
    .float ATTENTION_SCALE
    VYR_CALL(vyr_worker_support)

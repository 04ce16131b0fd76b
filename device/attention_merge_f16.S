// Merge of blockwise attention partial results. Parameters: value dimension,
// padded value dimension, FP16 output flag.
#include "vyr_device.h"

#if !defined(ATTENTION_MERGE_SYMBOL) || !defined(ATTENTION_VALUE_DIMENSION) || !defined(ATTENTION_PADDED_VALUE_DIMENSION) || !defined(ATTENTION_MERGE_OUTPUT_F16)
#error "the merge needs its symbol, shape and output precision"
#endif

.section .text, "ax", 4
.routine ATTENTION_MERGE_SYMBOL, attention_merge
    .word ATTENTION_VALUE_DIMENSION, ATTENTION_PADDED_VALUE_DIMENSION, ATTENTION_MERGE_OUTPUT_F16

// Blockwise attention softmax. Parameters: head dimension, full-block flag,
// key block columns, FP8 output flag and scale exponent, then the address of
// the score scale (1 / sqrt(head dimension)).
#include "vyr_device.h"

#if !defined(ATTENTION_SOFTMAX_SYMBOL) || !defined(ATTENTION_HEAD_DIMENSION) || !defined(ATTENTION_FULL_BLOCK) || !defined(ATTENTION_KEY_BLOCK_COLUMNS) || !defined(ATTENTION_SCALE_BITS)
#error "the softmax needs its symbol, shape and scale"
#endif
#if defined(ATTENTION_OUTPUT_F8)
#define ATTENTION_SOFTMAX_F8 1
#else
#define ATTENTION_SOFTMAX_F8 0
#define ATTENTION_OUTPUT_SCALE 0
#endif

.section .text, "ax", 4
.routine ATTENTION_SOFTMAX_SYMBOL, attention_softmax
    .word ATTENTION_HEAD_DIMENSION, ATTENTION_FULL_BLOCK, ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SOFTMAX_F8, ATTENTION_OUTPUT_SCALE
    VYR_ADDRESS(attention_softmax_scale)

.section .rodata, "a", 4
attention_softmax_scale:
    .word ATTENTION_SCALE_BITS

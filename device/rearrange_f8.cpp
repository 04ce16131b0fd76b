// Row-major to blocked order vertex codelet. Parameters: logical and physical
// rows and columns, target order, inner dimension, row and column block.
#include "vyr_device.h"

#if !defined(REARRANGE_VERTEX_NAME) || !defined(REARRANGE_TARGET_ORDER) || !defined(REARRANGE_INNER_DIMENSION) || !defined(REARRANGE_ROW_BLOCK) || !defined(REARRANGE_COLUMN_BLOCK)
#error "the rearrangement codelet needs its vertex name, order and blocks"
#endif

.section .text, "ax", 4
.routine VYR_CAT(__runCodelet_, REARRANGE_VERTEX_NAME), codelet_rearrange_f8
    .word REARRANGE_LOGICAL_ROWS, REARRANGE_PHYSICAL_ROWS, REARRANGE_LOGICAL_COLUMNS, REARRANGE_PHYSICAL_COLUMNS
    .word REARRANGE_TARGET_ORDER, REARRANGE_INNER_DIMENSION, REARRANGE_ROW_BLOCK, REARRANGE_COLUMN_BLOCK
    VYR_CALL(vyr_worker_support)

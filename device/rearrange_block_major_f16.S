// Hand-written rearrangement routine. Parameters: logical and physical rows,
// logical and physical columns.
#include "vyr_device.h"

#if !defined(REARRANGE_CALL_SYMBOL) || !defined(REARRANGE_LOGICAL_ROWS) || !defined(REARRANGE_PHYSICAL_ROWS) || !defined(REARRANGE_LOGICAL_COLUMNS) || !defined(REARRANGE_PHYSICAL_COLUMNS)
#error "the routine needs its symbol and shape"
#endif

.section .text, "ax", 4
.routine REARRANGE_CALL_SYMBOL, rearrange_block_major_f16
    .word REARRANGE_LOGICAL_ROWS, REARRANGE_PHYSICAL_ROWS, REARRANGE_LOGICAL_COLUMNS, REARRANGE_PHYSICAL_COLUMNS

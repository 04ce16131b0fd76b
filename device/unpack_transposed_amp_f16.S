// Hand-written unpacking routine. Parameters: logical and physical rows,
// logical and physical columns.
#include "vyr_device.h"

#if !defined(UNPACK_CALL_SYMBOL) || !defined(UNPACK_LOGICAL_ROWS) || !defined(UNPACK_PHYSICAL_ROWS) || !defined(UNPACK_LOGICAL_COLUMNS) || !defined(UNPACK_PHYSICAL_COLUMNS)
#error "the routine needs its symbol and shape"
#endif

.section .text, "ax", 4
.routine UNPACK_CALL_SYMBOL, unpack_transposed_amp_f16
    .word UNPACK_LOGICAL_ROWS, UNPACK_PHYSICAL_ROWS, UNPACK_LOGICAL_COLUMNS, UNPACK_PHYSICAL_COLUMNS

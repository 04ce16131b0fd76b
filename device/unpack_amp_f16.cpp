// Blocked to row-major order vertex codelet. Parameters: logical and physical
// rows and columns, source order, row and column block.
#include "vyr_device.h"

#if !defined(UNPACK_VERTEX_NAME) || !defined(UNPACK_SOURCE_ORDER) || !defined(UNPACK_ROW_BLOCK) || !defined(UNPACK_COLUMN_BLOCK)
#error "the unpacking codelet needs its vertex name, order and blocks"
#endif

.section .text, "ax", 4
.routine VYR_CAT(__runCodelet_, UNPACK_VERTEX_NAME), codelet_unpack_amp_f16
    .word UNPACK_LOGICAL_ROWS, UNPACK_PHYSICAL_ROWS, UNPACK_LOGICAL_COLUMNS, UNPACK_PHYSICAL_COLUMNS
    .word UNPACK_SOURCE_ORDER, UNPACK_ROW_BLOCK, UNPACK_COLUMN_BLOCK
    VYR_CALL(vyr_worker_support)

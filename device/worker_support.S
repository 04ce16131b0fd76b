// Stand-in worker support code, linked with every program that runs compiled
// vertex codelets: the codelets return through it.
#include "vyr_device.h"

.section .text.vyr_worker_support, "ax", 4
.routine vyr_worker_support, worker_support
    .word 0

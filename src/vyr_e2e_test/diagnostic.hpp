// The host side of every tensor that crosses between the test tool and the
// accelerator: reference inputs, packing into bindings, walking and decoding
// outputs, and the host reference evaluator.
#pragma once

#include "vyr_e2e_test/diagnostic/blas.hpp"
#include "vyr_e2e_test/diagnostic/checkpoints.hpp"
#include "vyr_e2e_test/diagnostic/error.hpp"
#include "vyr_e2e_test/diagnostic/evaluate.hpp"
#include "vyr_e2e_test/diagnostic/host_tensor.hpp"
#include "vyr_e2e_test/diagnostic/inputs.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_e2e_test/diagnostic/packing.hpp"

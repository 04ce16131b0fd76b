// The test tool's library: device runs and their host-side checks.
#pragma once

#include "vyr_e2e_test/attention_smoke.hpp"
#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_e2e_test/diagnostic.hpp"
#include "vyr_e2e_test/failure_diagnostics.hpp"
#include "vyr_e2e_test/gaussian.hpp"
#include "vyr_e2e_test/gemm.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_e2e_test/inspect_exchanges.hpp"
#include "vyr_e2e_test/profile_output.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_e2e_test/reference_fixture.hpp"
#include "vyr_e2e_test/reference_run.hpp"
#include "vyr_e2e_test/vit.hpp"

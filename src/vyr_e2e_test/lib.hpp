// The test tool's library: device runs and their host-side checks.
#pragma once

#include "vyr_e2e_test/diagnostic.hpp"
#include "vyr_e2e_test/gaussian.hpp"
#include "vyr_e2e_test/profile_output.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_e2e_test/vit.hpp"

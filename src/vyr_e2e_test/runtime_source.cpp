#include "vyr_e2e_test/runtime_source.hpp"

#include <filesystem>

// The build names the clone's path here alone, in an object of its own
// outside the unity batches, so that a clone at another path compiles only
// this file again and takes every other object of the tool from ccache.
namespace vyr_e2e_test {

std::filesystem::path default_runtime_source() {
  return std::filesystem::path(VYR_E2E_SOURCE_DIR) / "../../device/static_runtime.S";
}

}  // namespace vyr_e2e_test

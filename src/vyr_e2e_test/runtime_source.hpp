// Where the runtime source shipped with the tool lies.
#pragma once

#include <filesystem>

namespace vyr_e2e_test {

// The runtime source a run assembles unless `--runtime-source` names
// another: the tool's own source directory, as an absolute path fixed when
// the tool was built, joined with "../../device/static_runtime.S". A copy
// of the executable anywhere on the machine finds it there.
std::filesystem::path default_runtime_source();

}  // namespace vyr_e2e_test

// The failure dump of a device run: one line of text describing the tiles
// whose supervisor did not finish (at most 16): where each supervisor stands,
// the code around it as the package and the device hold it, the exchange row
// it stopped in, its registers, the tile's exchange state and its busy
// workers. Building the dump only reads the device and never fails: a read
// that goes wrong is recorded in the text.
#pragma once

#include <string>

#include "vyr_driver/device.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_e2e_test {

std::string device_failure_diagnostics(const vyr_driver::Device& device, const vyr_package::Application& application);

}  // namespace vyr_e2e_test

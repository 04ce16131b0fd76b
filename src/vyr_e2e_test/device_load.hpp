// Opening and loading the card in one attempt: the last step before a run
// holds the device.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vyr_package/lib.hpp"
#include "vyr_runtime/lib.hpp"

namespace vyr_e2e_test {

// Opens the card at `device_path`, replays the configuration image and loads
// the application with the bootloader; `final_mark` is the loader's last
// mark. No retry: the first driver error is returned as it is, and a failed
// load releases the card before the error reaches the caller.
std::expected<vyr_runtime::Runtime, vyr_driver::DriverError> open_and_load_once(
    std::string_view device_path, std::span<const uint8_t> config_image, const vyr_package::Application& application,
    std::span<const uint8_t> bootloader_image, uint32_t final_mark);

}  // namespace vyr_e2e_test

#include "vyr_e2e_test/device_load.hpp"

namespace vyr_e2e_test {

std::expected<vyr_runtime::Runtime, vyr_driver::DriverError> open_and_load_once(
    std::string_view device_path, std::span<const uint8_t> config_image, const vyr_package::Application& application,
    std::span<const uint8_t> bootloader_image, uint32_t final_mark) {
  auto runtime = vyr_runtime::Runtime::open(device_path, config_image);
  if (!runtime) return std::unexpected(runtime.error());
  if (auto loaded = runtime->load(application, bootloader_image, final_mark); !loaded) {
    // The runtime goes out of scope here, which releases the card.
    return std::unexpected(loaded.error());
  }
  return std::move(*runtime);
}

}  // namespace vyr_e2e_test

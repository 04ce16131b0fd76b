/*
 * Each reader passes the path to the bounded reader with its format's byte limit and the name used
 * in the too-large message.
 */
#include "vyr_e2e_test/device_images.hpp"

#include "vyr_driver/device.hpp"
#include "vyr_driver/loader.hpp"
#include "vyr_support/files/bounded_read.hpp"

namespace vyr_e2e_test {

std::expected<std::vector<uint8_t>, vyr_support::AnyError> read_configuration_image(const std::filesystem::path& path) {
  return vyr_support::files::read_file_bounded(path, {vyr_driver::configuration_image_maximum_bytes, "configuration image"});
}

std::expected<std::vector<uint8_t>, vyr_support::AnyError> read_bootloader(const std::filesystem::path& path) {
  return vyr_support::files::read_file_bounded(path, {vyr_driver::bootloader_file_maximum_bytes, "tile bootloader"});
}

}  // namespace vyr_e2e_test

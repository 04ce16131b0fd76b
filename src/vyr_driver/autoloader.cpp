// The hardware autoloader: it takes the bootloader image word by word and
// copies it into the memory of a run of tiles.
#include "vyr_driver/device.hpp"
#include "vyr_driver/registers.hpp"
#include "vyr_elf/object.hpp"

namespace vyr_driver {

namespace {
constexpr uint32_t image_unit = 1024;
// The 9-bit command pattern; the count above it is (tiles - 1) << 9.
constexpr uint32_t autoloader_command_pattern = 0x13F;
constexpr uint32_t autoloader_stage_command = (2048u << 9) | autoloader_command_pattern;  // 0x10013F
constexpr uint32_t autoloader_stage_parameter = 0x2000000;
// The second parameter carries the size of tile memory, 0x9C000.
constexpr uint32_t autoloader_copy_parameter = 0x209C000;
constexpr uint32_t words_between_posting_reads = 32;
}  // namespace

std::expected<void, DriverError> Device::initialize_tile_memory(uint32_t tiles, std::span<const uint8_t> image) const {
  if (tiles < 1 || tiles > 2048 || image.empty() || image.size() > 4096 || image.size() % image_unit != 0) {
    return std::unexpected(DriverError::invalid("invalid autoloader memory initialization"));
  }
  const uint32_t units = static_cast<uint32_t>(image.size() / image_unit);
  port_->write32(reg::autoloader_command, 0);
  for (size_t word = 0; word < image.size() / 4; ++word) {
    port_->write32(reg::autoloader_data, vyr_elf::object::load_u32(image.data() + 4 * word));
    if ((word + 1) % words_between_posting_reads == 0) (void)port_->read32(reg::autoloader_command);
  }
  port_->write32(reg::autoloader_parameter, (units << 10) | autoloader_stage_parameter);
  port_->write32(reg::autoloader_command, autoloader_stage_command);
  if (auto r = wait_autoloader(); !r) return r;
  port_->write32(reg::autoloader_parameter, units | autoloader_copy_parameter);
  port_->write32(reg::autoloader_command, ((tiles - 1) << 9) | autoloader_command_pattern);
  return wait_autoloader();
}

std::expected<void, DriverError> Device::wait_autoloader() const {
  Clock& time = clock();
  const std::chrono::nanoseconds deadline = time.now() + autoloader_timeout;
  if ((port_->read32(reg::autoloader_command) & reg::autoloader_busy) == 0) return {};
  while (true) {
    if (time.now() >= deadline) return std::unexpected(DriverError::timeout("hardware autoloader"));
    time.sleep(mark_poll_interval);
    if ((port_->read32(reg::autoloader_command) & reg::autoloader_busy) == 0) return {};
  }
}

}  // namespace vyr_driver

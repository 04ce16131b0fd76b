// The runtime facade: opening, initialising and configuring a card in one
// step, loading an application with its post-load register writes, and the
// process's logging set-up.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vyr_driver/device.hpp"
#include "vyr_driver/error.hpp"
#include "vyr_driver/host_session.hpp"
#include "vyr_package/lib.hpp"

namespace vyr_runtime {

using vyr_driver::Device;
using vyr_driver::DriverError;

class Runtime {
 public:
  // Blocks every signal on the calling thread, opens the device, initialises
  // it and replays the configuration image; on failure the device is already
  // released.
  static std::expected<Runtime, DriverError> open(std::string_view path, std::span<const uint8_t> config_image);

  // Loads the application through the bootloader, then applies its post-load
  // register writes in order, stopping at the first rejected one.
  std::expected<void, DriverError> load(const vyr_package::Application& app, std::span<const uint8_t> bootloader_file,
                                        uint32_t final_mark) const;

  // A session over a copy of the application's host exchange, not started.
  std::expected<vyr_driver::HostSession, DriverError> host_session(const vyr_package::Application& app) const;

  const Device& device() const { return device_; }

 private:
  explicit Runtime(Device device) : device_(std::move(device)) {}
  Device device_;
};

// What the logging set-up reads from the environment: the filter directives
// (VYR_LOG, "info" when unset or unparsable) and whether JSON lines are
// asked for (VYR_LOG_FORMAT exactly "json").
struct TracingConfig {
  std::string filter;
  bool json = false;
  bool operator==(const TracingConfig&) const = default;
};
TracingConfig tracing_config(const char* filter_variable, const char* format_variable);

// Installs the process's logging from the environment once; later calls
// leave the first installation in force.
void init_tracing();

}  // namespace vyr_runtime

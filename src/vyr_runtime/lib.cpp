/*
 * Builds a runtime around a driver device. Opening calls the driver's signal blocking first, then
 * opens the device, initialises it and replays a configuration image, and only then moves the
 * device into a Runtime. Loading runs a scoped loader built from the bootloader file and then
 * applies the application's register writes. A host session is made over the same device. Logging
 * reads two environment variables once per process.
 */
#include "vyr_runtime/lib.hpp"

#include <cstdlib>
#include <mutex>

#include "vyr_driver/loader.hpp"
#include "vyr_support/log.hpp"

namespace vyr_runtime {

std::expected<Runtime, DriverError> Runtime::open(std::string_view path, std::span<const uint8_t> config_image) {
  // This runs before any device exists, so a failure here has nothing to release.
  if (auto r = vyr_driver::block_device_interrupt_signals(); !r) return std::unexpected(r.error());
  auto device = Device::open(path);
  if (!device) return std::unexpected(device.error());
  // A failure below destroys `device`: the window is unmapped, the file closed.
  if (auto r = device->initialize(); !r) return std::unexpected(r.error());
  if (auto r = device->replay_configuration(config_image); !r) return std::unexpected(r.error());
  return Runtime(std::move(*device));
}

std::expected<void, DriverError> Runtime::load(const vyr_package::Application& app,
                                               std::span<const uint8_t> bootloader_file, uint32_t final_mark) const {
  {
    // The loader lives in this inner scope, so it is destroyed before any post-load register write
    // is issued.
    auto loader = vyr_driver::Loader::make(device_, bootloader_file);
    if (!loader) return std::unexpected(loader.error());
    if (auto r = loader->load(app, final_mark); !r) return r;
  }
  // Writes go in list order, and the first error returns at once, leaving the later writes
  // unapplied.
  for (const vyr_package::DeviceConfigWrite& write : app.device_config_writes) {
    if (auto r = device_.write_config(write.offset, write.value); !r) return r;
  }
  return {};
}

std::expected<vyr_driver::HostSession, DriverError> Runtime::host_session(const vyr_package::Application& app) const {
  return vyr_driver::HostSession::make(device_, app.host_exchange);
}

TracingConfig tracing_config(const char* filter_variable, const char* format_variable) {
  TracingConfig config;
  // An unset or unparsable filter gives "info"; the format must equal "json" exactly.
  config.filter =
      filter_variable != nullptr && vyr_support::log::filter_parses(filter_variable) ? filter_variable : "info";
  config.json = format_variable != nullptr && std::string_view(format_variable) == "json";
  return config;
}

void init_tracing() {
  static std::once_flag installed;
  // call_once makes every later call a no-op, even after the environment changes.
  std::call_once(installed, [] {
    TracingConfig config = tracing_config(std::getenv("VYR_LOG"), std::getenv("VYR_LOG_FORMAT"));
    vyr_support::log::set_filter(config.filter);
    vyr_support::log::set_json(config.json);
  });
}

}  // namespace vyr_runtime

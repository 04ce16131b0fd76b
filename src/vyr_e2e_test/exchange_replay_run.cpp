/*
 * Runs a phase replay application on a card. It writes the package, reads the configuration and
 * bootloader images, takes the device lock, loads the application once and invokes its "run" call
 * with a poll callback. Each poll forwards to PhaseReplayPackage::service_readback, which checks
 * words at the breakpoint and sets a shared done flag. The run passes only if that flag is set,
 * the call is collected, one more host sync mark is written and completion is diagnosed. The lock
 * and the runtime live in an inner block, so both are released before the PASS line is printed.
 */
#include "vyr_e2e_test/exchange_replay_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "vyr_driver/registers.hpp"
#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/device_images.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_e2e_test/device_lock.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/failure_diagnostics.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_support/log.hpp"

namespace vyr_e2e_test {

namespace {

using vyr_driver::Device;
using vyr_driver::DriverError;
using vyr_support::AnyError;

// Log target for the failure event that run_on_card emits.
constexpr std::string_view target = "vyr_e2e_test::exchange_replay";

// A hand-made application's "run" call takes its gate word as input; the
// replay leaves it zero.
std::vector<uint8_t> run_input(const vyr_package::Application& application) {
  // Only the first call named "run" is used.
  const auto call = std::find_if(application.host_exchange.calls.begin(), application.host_exchange.calls.end(),
                                 [](const vyr_package::HostCall& c) { return c.name == "run"; });
  // An application without a "run" call gets an empty input.
  if (call == application.host_exchange.calls.end()) return {};
  // The input is zero-filled to the byte size of the call's input slices.
  return std::vector<uint8_t>(vyr_driver::host_data_size(call->input_slices), 0);
}

// From the session start to the completion check, with the card held.
std::expected<void, AnyError> run_on_card(const Arguments& arguments,
                                          const exchange_stress::PhaseReplayPackage& package,
                                          const vyr_runtime::Runtime& runtime) {
  const vyr_package::Application& application = package.application;
  // The session is built on the runtime loaded by execute_exchange_replay and must be started
  // before any call.
  auto session = runtime.host_session(application);
  if (!session) return failure(session.error());
  if (auto started = session->start(); !started) return failure(started.error());

  // The poll below captures this by reference; it stays false until the readback completes.
  bool done = false;
  // Every poll runs the readback with the sample limit and the tile list from the arguments. A
  // readback error becomes an invalid-data DriverError, which ends the streaming call; the run
  // tests see it as "invalid device data: ..." inside a device timeout.
  const vyr_driver::PollCallback poll = [&](const Device& device) -> std::expected<void, DriverError> {
    auto serviced =
        package.service_readback(device, arguments.exchange_replay_samples, arguments.exchange_replay_tiles, done);
    if (!serviced) return std::unexpected(DriverError::invalid(serviced.error().message()));
    return {};
  };
  // The poll runs while the call streams, so tiles stopped at the breakpoint are read back and
  // resumed during the call.
  auto call = session->invoke_streaming_deferred_with_poll("run", run_input(application), poll);
  if (!call) {
    // The error is logged together with the device diagnostics before it is returned.
    VYR_ERROR(target, "exchange replay failed", vyr_support::log::field("error", call.error().message()),
              vyr_support::log::field("device", device_failure_diagnostics(runtime.device(), application)));
    return failure(call.error());
  }
  // The call can finish without the poll ever seeing every tile stopped; that counts as a failure,
  // not a pass.
  if (!done) return run_failure("exchange replay completed without reaching its readback trap");
  if (auto collected = session->collect(*call); !collected) return failure(collected.error());
  // The tiles' last host phase ends at a barrier that the call's own marks
  // do not release: the host releases it, as the other runs do, before it
  // waits for the tiles to complete.
  if (auto marked = runtime.device().write_sync_mark(vyr_driver::reg::host_sync, 1); !marked) {
    return failure(marked.error());
  }
  // Completion is checked on the same device, with the timeout given in seconds by the arguments.
  return completion::diagnose_completion(runtime.device(), application,
                                         timeout_from_seconds(arguments.timeout_seconds));
}

}  // namespace

std::expected<void, AnyError> execute_exchange_replay(const Arguments& arguments,
                                                      const exchange_stress::PhaseReplayPackage& package,
                                                      const std::filesystem::path& bootloader) {
  const vyr_package::Application& application = package.application;
  // The package is written first, so it exists even when the image reads below fail.
  if (auto written = write_package(application, arguments.package); !written) return written;
  VYR_TRY_ASSIGN(config_image, read_configuration_image(arguments.configuration));
  VYR_TRY_ASSIGN(bootloader_image, read_bootloader(bootloader));
  {
    // The lock and the loaded runtime exist only inside this block, so both are released on every
    // path out of it, errors included.
    VYR_TRY_ASSIGN(lock, lock_device(arguments));
    // The application is loaded once, and the startup mark comes from its host exchange.
    auto runtime = open_and_load_once(arguments.device, config_image, application, bootloader_image,
                                      application.host_exchange.startup_mark);
    if (!runtime) return failure(runtime.error());
    if (auto ran = run_on_card(arguments, package, *runtime); !ran) return ran;
  }
  // This is reached only after the block, once the card and the lock are released.
  standard_output::write(
      fmt::format("package={} exchangeReplayPhase={} hardwareTest=PASS\n", arguments.package, package.phase));
  return {};
}

std::expected<void, AnyError> replay_exchange_phase(const vyr_codegen::package::CompiledPackage& package,
                                                    size_t phase, const vyr_elf::Toolchain& toolchain,
                                                    const std::filesystem::path& runtime_source,
                                                    const Arguments& arguments,
                                                    const std::filesystem::path& bootloader) {
  // Build failures are returned unchanged, and nothing runs on the card.
  VYR_TRY_ASSIGN(replay, exchange_stress::build_phase_replay(package, phase, toolchain, runtime_source));
  return execute_exchange_replay(arguments, replay, bootloader);
}

}  // namespace vyr_e2e_test

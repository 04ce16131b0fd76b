// Helpers for the tests of device runs: a simulated card with an application
// loaded through the runtime facade, and small applications whose host
// exchange the card can answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_runtime/lib.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_e2e_test::device_testing {

using vyr_driver::sim_testing::SimSetup;

// Opening blocks every signal of the calling thread: keep that off the
// test's own thread.
template <class F>
void on_own_thread(F f) {
  std::thread t(f);
  t.join();
}

struct LoadedSim {
  SimSetup sim;
  std::optional<vyr_runtime::Runtime> runtime;
  const vyr_driver::Device& device() const { return runtime->device(); }
};

// A fresh card with `application` loaded; the card's log starts after the
// load.
inline LoadedSim load_sim(const vyr_package::Application& application) {
  LoadedSim loaded{vyr_driver::sim_testing::sim_card(), std::nullopt};
  on_own_thread([&] {
    auto runtime =
        open_and_load_once(loaded.sim.path, vyr_driver::sim_testing::config_image({}), application,
                           vyr_driver::sim_testing::default_bootloader(), application.host_exchange.startup_mark);
    if (!runtime) vyr_support::fatal("cannot load a simulated card: " + runtime.error().message());
    loaded.runtime.emplace(std::move(*runtime));
  });
  loaded.sim.card->clear_log();
  return loaded;
}

// An application of `tiles` tiles (physical 0, 1, ...) with a host exchange
// of one call "run" taking `input_bytes` and giving `output_bytes` (one
// batch each, two phases), and with `weight_bytes` a call "initialize".
inline vyr_package::Application host_call_application(uint32_t tiles, uint64_t input_bytes, uint64_t output_bytes,
                                                      uint64_t weight_bytes = 0, uint32_t invocations = 1) {
  vyr_package::Application app = vyr_driver::sim_testing::application(tiles);
  app.host_exchange.startup_mark = 3;
  app.host_exchange.pages = {{0, 4096}, {1, 4096}};
  app.host_exchange.attach_pages = {0, 1};
  app.host_exchange.command_page = 0;
  app.host_exchange.command_offset = 0;
  vyr_package::HostCall run;
  run.name = "run";
  run.command = 1;
  run.phases = 2;
  run.invocations = invocations;
  if (input_bytes > 0) {
    app.inputs.push_back({"x", "u32", {static_cast<uint32_t>(input_bytes / 4)}, {{0, 0x60000, 0, input_bytes}}});
    run.input_slices = {{1, 0, 0, input_bytes}};
    run.input_batch_ends = {1};
  }
  if (output_bytes > 0) {
    app.outputs.push_back({"y", "u32", {static_cast<uint32_t>(output_bytes / 4)}, {{0, 0x61000, 0, output_bytes}}});
    run.output_slices = {{1, 2048, 0, output_bytes}};
    run.output_batch_ends = {1};
  }
  app.host_exchange.calls.push_back(run);
  if (weight_bytes > 0) {
    app.weights.push_back({"w", "u32", {static_cast<uint32_t>(weight_bytes / 4)}, {{0, 0x62000, 0, weight_bytes}}});
    vyr_package::HostCall init;
    init.name = "initialize";
    init.command = 2;
    init.phases = 2;
    init.input_slices = {{1, 1024, 0, weight_bytes}};
    init.input_batch_ends = {1};
    app.host_exchange.calls.push_back(init);
  }
  auto valid = app.validate();
  if (!valid) vyr_support::fatal("test application is invalid: " + valid.error().message());
  return app;
}

}  // namespace vyr_e2e_test::device_testing

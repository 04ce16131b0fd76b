// Helpers for the tests of device runs: a simulated card with an application
// loaded through the runtime facade, and small applications whose host
// exchange the card can answer.
#pragma once

#include <cstdint>
#include <memory>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/device_load.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_runtime/lib.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/testing/standard_error.hpp"

namespace vyr_e2e_test::device_testing {

using vyr_driver::sim_testing::SimSetup;

// Opening blocks every signal of the calling thread: keep that off the
// test's own thread.
template <class F>
void on_own_thread(F f) {
  std::thread t(f);
  t.join();
}

// What a run that holds the card left: "ok" or its error's messages,
// outermost first, one per line; and its standard output and error.
struct CapturedRun {
  std::string result;
  std::string out;
  std::string err;
};

// Runs `run` (returning an expected of nothing) on its own thread while
// both output streams are captured, compiling into the shared kernel cache.
template <class F>
CapturedRun captured_run(F run) {
  CapturedRun o;
  const auto cache = vyr_elf::testing::shared_kernel_cache_for_runs();
  ::testing::internal::CaptureStdout();
  o.err = vyr_support::testing::standard_error_of([&] {
    on_own_thread([&] {
      auto r = run();
      if (r) {
        o.result = "ok";
        return;
      }
      for (const vyr_support::Error* e = &r.error(); e != nullptr; e = e->cause()) {
        o.result += (o.result.empty() ? "" : "\n") + e->message();
      }
    });
  });
  o.out = ::testing::internal::GetCapturedStdout();
  return o;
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

// Where `with_host_calls` puts the buffers in host page 1.
struct HostCallLayout {
  uint64_t input_bytes = 0;
  uint64_t weight_bytes = 0;
  uint64_t output_bytes = 0;
  uint64_t weight_offset = 0;
  uint64_t output_offset = 0;
};

// Gives an application whose bindings are already set the host exchange
// that streams them: the command word in page 0; the input, weight and
// output buffers of the bindings one after the other in page 1; a "run"
// call (command 1) built for `invocations` inferences and, with weights, an
// "initialize" call (command 2).
inline HostCallLayout with_host_calls(vyr_package::Application& app, uint32_t invocations = 1) {
  const auto total = [](const std::vector<vyr_package::Binding>& bindings) {
    uint64_t n = 0;
    for (const auto& b : bindings) n += b.byte_len().value();
    return n;
  };
  const auto align = [](uint64_t n) { return (n + 1023) / 1024 * 1024; };
  HostCallLayout layout{total(app.inputs), total(app.weights), total(app.outputs), 0, 0};
  layout.weight_offset = align(layout.input_bytes);
  layout.output_offset = align(layout.weight_offset + layout.weight_bytes);
  const uint64_t page = std::max<uint64_t>(4096, (layout.output_offset + layout.output_bytes + 4095) / 4096 * 4096);
  app.host_exchange.startup_mark = 3;
  app.host_exchange.pages = {{0, 4096}, {1, page}};
  app.host_exchange.attach_pages = {0, 1};
  app.host_exchange.command_page = 0;
  app.host_exchange.command_offset = 0;
  app.host_exchange.calls.clear();
  vyr_package::HostCall run;
  run.name = "run";
  run.command = 1;
  run.phases = 2;
  run.invocations = invocations;
  if (layout.input_bytes > 0) {
    run.input_slices = {{1, 0, 0, layout.input_bytes}};
    run.input_batch_ends = {1};
  }
  run.output_slices = {{1, layout.output_offset, 0, layout.output_bytes}};
  run.output_batch_ends = {1};
  app.host_exchange.calls.push_back(run);
  if (layout.weight_bytes > 0) {
    vyr_package::HostCall init;
    init.name = "initialize";
    init.command = 2;
    init.phases = 2;
    init.input_slices = {{1, layout.weight_offset, 0, layout.weight_bytes}};
    init.input_batch_ends = {1};
    app.host_exchange.calls.push_back(init);
  }
  auto valid = app.validate();
  if (!valid) vyr_support::fatal("test application is invalid: " + valid.error().message());
  return layout;
}

// What a card answering "run" calls saw: the input image of each call and
// the weight image of the last "initialize".
struct CardCalls {
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<uint8_t> weights;
};

// Makes the card answer the n-th "run" call (0-based) with answer(n) in the
// output buffer of `with_host_calls`, and record what it was sent.
template <class Answer>
std::shared_ptr<CardCalls> answer_runs(vyr_sim::SimCard& card, const HostCallLayout& layout, Answer answer) {
  auto calls = std::make_shared<CardCalls>();
  auto run_marks = std::make_shared<uint32_t>(0);
  card.set_host_sync_responder([=](const vyr_sim::HostMemoryView& view) {
    if (!view.attached(1)) return;
    const uint32_t command = view.read_u32(0, 0);
    if (command == 2) calls->weights = view.read(1, layout.weight_offset, layout.weight_bytes);
    if (command != 1) return;
    // A call of `with_host_calls` takes two marks; the input is in place
    // from its first.
    if (*run_marks % 2 == 0) calls->inputs.push_back(view.read(1, 0, layout.input_bytes));
    ++*run_marks;
    view.write(1, layout.output_offset, answer(static_cast<uint32_t>(calls->inputs.size() - 1)));
  });
  return calls;
}

}  // namespace vyr_e2e_test::device_testing

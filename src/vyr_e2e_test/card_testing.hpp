// Runs the tool's entry in this process on a fresh executing simulated
// card, for tests that need the card's options or a test hook of the card.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/card.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/entry.hpp"
#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_elf/test_support.hpp"

namespace vyr_e2e_test::card_testing {

struct CardRun {
  std::expected<void, vyr_support::AnyError> result;
  std::string out;
  std::string err;
  std::vector<std::string> faults;  // the card's fault list after the run
};

// The run of `arguments` (its configuration, SDK, device and package
// filled in here) on a card created with `options`, compiling into the
// shared kernel cache; standard output and error captured.
inline CardRun run_on_card(Arguments arguments, vyr_sim::MachineOptions options = vyr_sim::SimCard::executing()) {
  static int counter = 0;
  const std::string name = fmt::format("run-on-card-{}", counter++);
  auto card = vyr_sim::SimCard::create(name, options);
  testing::ScopedDirectory dir;
  vyr_elf::testing::write_bytes(dir.path() / "config.bin", vyr_driver::sim_testing::config_image({}));
  arguments.configuration = (dir.path() / "config.bin").string();
  arguments.sdk = vyr_elf::testing::standin_sdk().string();
  arguments.device = "sim:" + name;
  arguments.package = (dir.path() / "run.vyrexe").string();
  CardRun run{{}, "", "", {}};
  const auto cache = vyr_elf::testing::shared_kernel_cache_for_runs();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  device_testing::on_own_thread([&] { run.result = vyr_e2e_test::run(arguments); });
  std::fflush(stdout);
  std::fflush(stderr);
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr();
  run.faults = card->faults();
  return run;
}

}  // namespace vyr_e2e_test::card_testing

// The configuration image the repository ships for the simulated card.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/card.hpp"
#include "vyr_driver/device.hpp"
#include "vyr_support/testing/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path shipped = fs::path(VYR_PROJECT_DIR) / "platform/sim/k537.vyrcfg";

std::vector<uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The script writes into a directory of the test's own, started without a
// shell, so no space or other character in a path is a shell's to split.
TEST(ShippedConfigurationImage, IsWhatItsScriptWrites) {
  const vyr_support::testing::ScopedDirectory dir;
  const fs::path out = dir / "k537.vyrcfg";
  std::string script = (fs::path(VYR_PROJECT_DIR) / "scripts/make-sim-config").string();
  std::string target = out.string();
  char* argv[] = {script.data(), target.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, script.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(bytes_of(out), bytes_of(shipped));
}

TEST(ShippedConfigurationImage, ReplaysTheLoaderRegistersAndSkipsTheMarks) {
  auto card = vyr_sim::SimCard::create("shipped-config");
  vyr_sim::SimCard::install();
  const auto image = bytes_of(shipped);
  ASSERT_EQ(image.size(), 12u + 8u * 19u);
  // Opening blocks the signals of the opening thread: keep that off the
  // test's own.
  std::thread([&] {
    auto device = vyr_driver::Device::open("sim:shipped-config");
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->initialize());
    card->clear_log();
    ASSERT_TRUE(device->replay_configuration(image));
  }).join();
  EXPECT_EQ(card->register_value(0x2000), 0x402u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(card->register_value(0x5404 + 0x400 * i), 0x2u) << i;
    EXPECT_EQ(card->register_value(0x1B804 + 0x400 * i), 0x20820Au) << i;
  }
  // The mark registers are only cleared by the replay's own handshake.
  size_t mark_writes = 0;
  for (const auto& access : card->register_writes()) {
    if (access.address == 0x302C || access.address == 0x3030) {
      EXPECT_EQ(access.value, 0u);
      ++mark_writes;
    }
  }
  EXPECT_EQ(mark_writes, 2u);
}

}  // namespace

// The `vyr-tests` executable, run as a separate process.
#include "vyr_e2e_test/entry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vyr_driver/test_support.hpp"
#include "vyr_elf/test_support.hpp"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vyr-tool-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    vyr_elf::testing::write_bytes(dir_ / "config.bin", vyr_driver::sim_testing::config_image({}));
    vyr_elf::testing::write_bytes(dir_ / "boot.elf", vyr_driver::sim_testing::default_bootloader());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the executable in `dir_` with only the given environment variables
  // added to a clean one, and collects its exit status and output.
  ToolRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "VYR_KERNEL_CACHE=" VYR_TEST_KERNEL_CACHE};
      environment.insert(environment.end(), env.begin(), env.end());
      std::vector<char*> envp;
      for (auto& v : environment) envp.push_back(v.data());
      envp.push_back(nullptr);
      std::vector<std::string> argv_text = {VYR_TESTS_EXECUTABLE};
      argv_text.insert(argv_text.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(VYR_TESTS_EXECUTABLE, argv.data(), envp.data());
      ::_exit(121);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(Tool, VersionAndHelpNeedNothingElse) {
  const ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vyr-tests 0.1.0\n");
  const ToolRun help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Build and run VYR workloads for end-to-end validation\n")) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST_F(Tool, UsageErrorExitsTwo) {
  const ToolRun r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: the following required arguments were not provided:\n  --sdk <SDK>\n"
                                "  <CONFIGURATION>\n"))
      << r.err;
}

TEST_F(Tool, SdkFromAnEnvironmentFileOfTheWorkingDirectory) {
  std::ofstream(dir_ / ".env") << "TAMREL_SDK_ENABLED=/from/env\n";
  fs::permissions(dir_ / ".env", fs::perms::owner_read | fs::perms::owner_write);
  // The SDK is found; the run then stops at the first check.
  const ToolRun r = run({"config.bin", "--reference-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: --reference-run requires a computational graph workload\n"), std::string::npos) << r.err;
}

TEST_F(Tool, CheckFailureIsReportedWithExitOne) {
  const ToolRun r = run({"config.bin", "--sdk", "/sdk", "--tiles", "65536"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: tile count exceeds u16\n\nCaused by:\n    out of range integral type conversion "
                       "attempted\n"),
            std::string::npos)
      << r.err;
}

TEST_F(Tool, ExchangeStressPassesOnTheSimulatedCard) {
  const std::string package = (dir_ / "stress.vyrexe").string();
  const ToolRun r = run({"config.bin", "--sdk", vyr_elf::testing::standin_sdk().string(), "--bootloader", "boot.elf",
                         "--workload", "exchange-stress", "--device", "sim:tool", "--package", package, "--tiles",
                         "4", "--exchange-cases", "2", "--exchange-max-words", "16"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("package={} seed=0x5659523231000001 exchangeCases=2 hardwareTest=PASS\n", package));
  EXPECT_NE(r.err.find("opened a simulated card"), std::string::npos);
}

// The simulated card returns no tile memory in the call's output: the wide
// pattern passes only without readback validation.
TEST_F(Tool, WideExchangeStressOnTheSimulatedCard) {
  const std::string package = (dir_ / "stress.vyrexe").string();
  const std::vector<std::string> args = {"config.bin", "--sdk", vyr_elf::testing::standin_sdk().string(),
                                         "--bootloader", "boot.elf", "--workload", "exchange-stress",
                                         "--exchange-pattern", "wide", "--device", "sim:tool", "--package", package,
                                         "--tiles", "4", "--exchange-wide-first-case", "6", "--exchange-cases", "2"};
  std::vector<std::string> unchecked = args;
  unchecked.push_back("--exchange-skip-validation");
  const ToolRun passed = run(unchecked);
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(passed.out, fmt::format("package={} seed=0x5659523231000001 exchangeCases=2 hardwareTest=PASS\n", package));
  EXPECT_NE(passed.err.find("exchangeWide case=6 region=interleaved->interleaved sourceElement=1 destinationElement=0 "
                            "source=0 destinations=[2, 3]\n"
                            "exchangeWide case=7 region=interleaved->interleaved sourceElement=1 destinationElement=1 "
                            "source=0 destinations=[2, 3]\n"),
            std::string::npos)
      << passed.err;

  const ToolRun checked = run(args);
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.out, "");
  EXPECT_NE(checked.err.find("Error: random exchange failure; stoppedRows=[]; transfers=[]; rowDiagnostics=[]\n\n"
                             "Caused by:\n    exchange corrupted logical tile 0 at 0x90000: [(0, 1677721600, 0), "),
            std::string::npos)
      << checked.err;
}

TEST_F(Tool, MissingConfigurationImageIsReadError) {
  const std::string package = (dir_ / "stress.vyrexe").string();
  const ToolRun r = run({"missing.bin", "--sdk", vyr_elf::testing::standin_sdk().string(), "--bootloader", "boot.elf",
                         "--workload", "exchange-stress", "--device", "sim:tool", "--package", package, "--tiles",
                         "4", "--exchange-cases", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

}  // namespace

// The `vyr-tests` executable, run as a separate process.
#include "vyr_e2e_test/entry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/recipes.hpp"
#include "vyr_e2e_test/testing.hpp"
#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_package/lib.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/test_name.hpp"

namespace {

namespace fs = std::filesystem;

using vyr_e2e_test::tool_testing::Output;
using vyr_e2e_test::tool_testing::protocol_card_device;
using vyr_e2e_test::tool_testing::ToolRun;

// The seconds a run under `timeout` may take before it ends as hung, instead
// of holding the suite: well past the longest such run under the sanitizers
// on a busy machine (a profiled GEMM benchmark, a minute there), and within
// the sanitized build's limit of a test.
constexpr const char* kHungRunSeconds = "240";

// The seconds a run that must end at once (help, or a refusal before the
// compile) may take under `timeout`: a run held by a FIFO or reading without
// end never ends, so any bound finds it, and a sanitized start on a busy
// machine takes seconds of its own.
constexpr const char* kPromptRunSeconds = "20";

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some runs are user nobody's, who must reach the run's files, whatever
    // the umask made of the directory.
    dir_ = vyr_support::testing::reachable_place(65534) / fmt::format("vyr-tool-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    if (::chmod(dir_.c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << dir_;
    vyr_elf::testing::write_bytes(dir_ / "config.bin", vyr_driver::sim_testing::config_image({}));
    vyr_elf::testing::write_bytes(dir_ / "boot.elf", vyr_driver::sim_testing::default_bootloader());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // "shared" in `dir_`, sticky and world-writable as /tmp is: where another
  // user may leave files and links for the run to meet.
  fs::path shared_directory() {
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    if (::chmod(shared.c_str(), 01777) != 0) ADD_FAILURE() << "chmod " << shared;
    return shared;
  }

  // Runs the executable in `dir_` with only the given environment variables
  // added to a clean one, and collects its exit status and output.
  ToolRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return vyr_e2e_test::tool_testing::run_tool(dir_, args, env);
  }
  // The same on the tests' own build of the command, whose device path
  // `protocol_card_device` opens a protocol-level card.
  ToolRun run_on_protocol_card(const std::vector<std::string>& args) {
    return vyr_e2e_test::tool_testing::run_tool(dir_, args, {}, vyr_e2e_test::tool_testing::protocol_card_tool);
  }
  // A run of `executable` whose standard output goes where `output` says.
  ToolRun run_with_output(Output output, const std::vector<std::string>& args,
                          const char* executable = VYR_TESTS_EXECUTABLE) {
    return vyr_e2e_test::tool_testing::run_tool(dir_, args, {}, executable, output);
  }

  // A stored package of `tiles` tile images in the test directory.
  std::string stored_package(uint32_t tiles) {
    const fs::path path = dir_ / "stored.vyrexe";
    auto app = vyr_driver::sim_testing::application(tiles);
    app.host_exchange.startup_mark = 7;
    auto written = vyr_e2e_test::write_package(app, path);
    if (!written) ADD_FAILURE() << written.error().message();
    return path.string();
  }

  // A stored-package run of `workload` on the protocol-level card, with
  // `extra` options appended.
  ToolRun run_stored(const std::string& configuration, const std::string& workload, const std::string& package,
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {configuration, "--sdk",      vyr_elf::testing::standin_sdk().string(),
                                     "--workload",  workload,     "--device",
                                     protocol_card_device,    "--package",  package,
                                     "--reuse-package"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_on_protocol_card(args);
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

// A ".env" above the working directory that is not a regular file of the
// user's own (anyone may make /tmp/.env) is skipped with a warning: the run
// goes on at once, without its variables; the user's own file still sets
// them. The help shows the SDK variable's value.
TEST_F(Tool, AnEnvironmentFileThatIsNotTheUsersOwnDoesNotHoldTheRun) {
  const fs::path above = dir_ / "above";
  const fs::path env = above / ".env";
  fs::create_directories(above / "sub");
  std::ofstream(dir_ / "planted.env") << "TAMREL_SDK_ENABLED=/planted\n";
  fs::permissions(dir_ / "planted.env", fs::perms::owner_read | fs::perms::owner_write);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* label;
    std::function<void()> prepare;
    std::string warning;
    bool needs_root = false;  // to give the file to another user
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(env.c_str(), 0666), 0); },
       "skipped environment file that is not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", env); },
       "skipped environment file that is not a regular file"},
      {"a dangling link", [&] { fs::create_symlink("missing", env); }, "skipped environment file that cannot be read"},
      {"another user's file", [&] {
         fs::copy_file(dir_ / "planted.env", env);
         ASSERT_EQ(::chown(env.c_str(), 65534, 65534), 0);
       }, "skipped environment file that another user owns", true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    c.prepare();
    const ToolRun r = vyr_e2e_test::tool_testing::run_executable("/usr/bin/timeout", above / "sub",
                                                                 {kPromptRunSeconds, VYR_TESTS_EXECUTABLE, "-h"});
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_NE(r.out.find("[env: TAMREL_SDK_ENABLED=]"), std::string::npos) << c.label;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.label << "\n" << r.err;
    fs::remove_all(env);
  }
  fs::copy_file(dir_ / "planted.env", env);
  const ToolRun mine = vyr_e2e_test::tool_testing::run_executable("/usr/bin/timeout", above / "sub",
                                                                  {kPromptRunSeconds, VYR_TESTS_EXECUTABLE, "-h"});
  EXPECT_EQ(mine.status, 0);
  EXPECT_NE(mine.out.find("[env: TAMREL_SDK_ENABLED=/planted]"), std::string::npos) << mine.out;
  // A directory named ".env" is no such file: the user's own file above it
  // applies, without a word.
  fs::remove(env);
  fs::create_directory(env);
  fs::copy_file(dir_ / "planted.env", dir_ / ".env");
  const ToolRun above_directory = vyr_e2e_test::tool_testing::run_executable(
      "/usr/bin/timeout", above / "sub", {kPromptRunSeconds, VYR_TESTS_EXECUTABLE, "-h"});
  EXPECT_EQ(above_directory.status, 0);
  EXPECT_NE(above_directory.out.find("[env: TAMREL_SDK_ENABLED=/planted]"), std::string::npos) << above_directory.out;
  EXPECT_EQ(above_directory.err.find("environment file"), std::string::npos) << above_directory.err;
}

// A ".env" file's warnings are logged once logging is set up, so the log's
// variables rule them, whether the environment or the file itself sets them.
TEST_F(Tool, EnvironmentFileWarningsFollowTheLogsVariables) {
  const std::string warning = "stopped reading environment file at a malformed line";
  // The JSON line's fields from the level on, with the malformed line's number.
  const auto json = [&](int line) {
    return "\"level\":\"WARN\",\"fields\":{\"message\":\"" + warning + "\",\"path\":\"" + (dir_ / ".env").string() +
           "\",\"line\":" + std::to_string(line) + "},\"target\":\"vyr_e2e_test::env_file\"}\n";
  };
  struct Case {
    const char* label;
    std::string file;
    std::vector<std::string> env;
    std::string logged;  // empty: nothing of the file is logged
  };
  const std::vector<Case> cases = {
      {"text", "broken\n", {}, " WARN vyr_e2e_test::env_file: " + warning},
      {"JSON from the environment", "broken\n", {"VYR_LOG_FORMAT=json"}, json(1)},
      {"JSON from the file", "VYR_LOG_FORMAT=json\nbroken\n", {}, json(2)},
      {"errors only from the environment", "broken\n", {"VYR_LOG=error"}, ""},
      {"errors only from the file", "VYR_LOG=error\nbroken\n", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::ofstream(dir_ / ".env") << c.file;
    }
    fs::permissions(dir_ / ".env", fs::perms::owner_read | fs::perms::owner_write);
    const ToolRun r = run({"-h"}, c.env);
    EXPECT_EQ(r.status, 0);
    if (c.logged.empty()) {
      EXPECT_EQ(r.err.find("environment file"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    }
  }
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

// A line that cannot be written on standard output fails the run, with the
// reason on standard error, whether standard output is the full device or
// closed; a run that writes nothing there ends as it would anyway.
TEST_F(Tool, LostStandardOutputFailsTheRun) {
  const std::string package = stored_package(64);
  const std::string sdk = vyr_elf::testing::standin_sdk().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* executable;
    int status;   // with standard output collected
    bool writes;  // on standard output
  };
  const Case cases[] = {
      {"version", {"--version"}, VYR_TESTS_EXECUTABLE, 0, true},
      {"stored package",
       {"config.bin", "--sdk", sdk, "--workload", "diagnostic", "--device", protocol_card_device, "--package", package,
        "--reuse-package"},
       vyr_e2e_test::tool_testing::protocol_card_tool,
       0,
       true},
      {"inspection",
       {"missing.bin", "--sdk", sdk, "--package", package, "--reuse-package", "--inspect-exchanges"},
       VYR_TESTS_EXECUTABLE,
       0,
       true},
      {"usage error", {}, VYR_TESTS_EXECUTABLE, 2, false},
      {"failed check", {"config.bin", "--sdk", sdk, "--tiles", "65536"}, VYR_TESTS_EXECUTABLE, 1, false},
  };
  const std::pair<Output, std::string> outputs[] = {
      {Output::FullDevice, "No space left on device (os error 28)"},
      {Output::Closed, "Bad file descriptor (os error 9)"},
  };
  for (const Case& c : cases) {
    const ToolRun collected = run_with_output(Output::Collected, c.args, c.executable);
    ASSERT_EQ(collected.status, c.status) << c.name << collected.err;
    ASSERT_EQ(collected.out.empty(), !c.writes) << c.name;
    for (const auto& [output, reason] : outputs) {
      const ToolRun r = run_with_output(output, c.args, c.executable);
      if (c.writes) {
        EXPECT_EQ(r.status, 1) << c.name << " " << reason;
        EXPECT_TRUE(r.err.ends_with("Error: write standard output\n\nCaused by:\n    " + reason + "\n"))
            << c.name << r.err;
      } else {
        EXPECT_EQ(r.status, c.status) << c.name << " " << reason;
        EXPECT_EQ(r.err, collected.err) << c.name << " " << reason;
      }
    }
  }
}

// mlp-smoke writes its result lines while it holds the card and the device
// lock: collected, they hold its reference error; on the full device they
// fail the run; with standard output closed they fail it too, and the lock
// file, opened after the start, does not take standard output's place and
// receive them. Each output is a run of its own, seconds long: one test each.
struct ResultLinesCase {
  const char* name;
  Output output;
  int status;
  std::string out_holds;  // empty: nothing asked of standard output
  std::string err_ends;   // empty: nothing asked of standard error
  bool lock_stays_empty;
};

const std::vector<ResultLinesCase>& result_lines_cases() {
  static const std::vector<ResultLinesCase> cases{
      {"collected", Output::Collected, 0, "referenceMaximumAbsoluteError=", "", false},
      {"full device", Output::FullDevice, 1, "",
       "Error: write standard output\n\nCaused by:\n    No space left on device (os error 28)\n", false},
      {"closed", Output::Closed, 1, "",
       "Error: write standard output\n\nCaused by:\n    Bad file descriptor (os error 9)\n", true},
  };
  return cases;
}

class MlpSmokeResultLines : public Tool, public ::testing::WithParamInterface<size_t> {};

TEST_P(MlpSmokeResultLines, ThatCannotBeWrittenFailTheRun) {
  const ResultLinesCase& c = result_lines_cases()[GetParam()];
  const fs::path lock = dir_ / "card.lock";
  const std::vector<std::string> args = {
      VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(), "--device",
      "sim:k537", "--workload", "mlp-smoke", "--tiles", "64", "--package", (dir_ / "mlp.vyrexe").string(),
      "--device-lock", lock.string()};
  const ToolRun r = run_with_output(c.output, args);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (!c.out_holds.empty()) {
    EXPECT_NE(r.out.find(c.out_holds), std::string::npos) << r.out;
  }
  if (!c.err_ends.empty()) {
    EXPECT_TRUE(r.err.ends_with(c.err_ends)) << r.err;
  }
  if (c.lock_stays_empty) {
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, MlpSmokeResultLines, ::testing::Range<size_t>(0, result_lines_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return vyr_support::testing::test_name(result_lines_cases()[info.param].name);
                         });

TEST_F(Tool, ExchangeStressPassesOnTheSimulatedCard) {
  const std::string package = (dir_ / "stress.vyrexe").string();
  const ToolRun r = run_on_protocol_card({"config.bin", "--sdk", vyr_elf::testing::standin_sdk().string(),
                                          "--bootloader", "boot.elf", "--workload", "exchange-stress", "--device",
                                          protocol_card_device, "--package", package, "--tiles", "4",
                                          "--exchange-cases", "2", "--exchange-max-words", "16"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("package={} seed=0x5659523231000001 exchangeCases=2 hardwareTest=PASS\n", package));
  EXPECT_NE(r.err.find("opened a simulated card"), std::string::npos);
}

// The protocol-level card returns no tile memory in the call's output: the
// wide pattern passes only without readback validation.
TEST_F(Tool, WideExchangeStressOnTheSimulatedCard) {
  const std::string package = (dir_ / "stress.vyrexe").string();
  const std::vector<std::string> args = {"config.bin", "--sdk", vyr_elf::testing::standin_sdk().string(),
                                         "--bootloader", "boot.elf", "--workload", "exchange-stress",
                                         "--exchange-pattern", "wide", "--device", protocol_card_device, "--package", package,
                                         "--tiles", "4", "--exchange-wide-first-case", "6", "--exchange-cases", "2"};
  std::vector<std::string> unchecked = args;
  unchecked.push_back("--exchange-skip-validation");
  const ToolRun passed = run_on_protocol_card(unchecked);
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(passed.out, fmt::format("package={} seed=0x5659523231000001 exchangeCases=2 hardwareTest=PASS\n", package));
  EXPECT_NE(passed.err.find("exchangeWide case=6 region=interleaved->interleaved sourceElement=1 destinationElement=0 "
                            "source=0 destinations=[2, 3]\n"
                            "exchangeWide case=7 region=interleaved->interleaved sourceElement=1 destinationElement=1 "
                            "source=0 destinations=[2, 3]\n"),
            std::string::npos)
      << passed.err;

  const ToolRun checked = run_on_protocol_card(args);
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.out, "");
  EXPECT_NE(checked.err.find("Error: random exchange failure; stoppedRows=[]; transfers=[]; rowDiagnostics=[]; unfinished=[]\n\n"
                             "Caused by:\n    exchange corrupted logical tile 0 at 0x90000: [(0, 1677721600, 0), "),
            std::string::npos)
      << checked.err;
}

TEST_F(Tool, MissingConfigurationImageIsReadError) {
  const std::string package = (dir_ / "stress.vyrexe").string();
  const ToolRun r = run({"missing.bin", "--sdk", vyr_elf::testing::standin_sdk().string(), "--bootloader", "boot.elf",
                         "--workload", "exchange-stress", "--device", "sim:k537", "--package", package, "--tiles",
                         "4", "--exchange-cases", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

// The main command: the whole board compiled, written, read back, loaded
// and run on the executing card, every tile completing through the runtime's
// completed symbol.
TEST_F(Tool, DiagnosticWorkloadPassesOnTheSimulatedCard) {
  const std::string package = (dir_ / "out" / "run" / "diagnostic.vyrexe").string();
  const ToolRun r = run({VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(),
                         "--device", "sim:k537", "--workload", "diagnostic", "--package", package});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("package={} tiles=1472 hardwareTest=PASS\n", package));
  EXPECT_NE(r.err.find("every started tile completed through the completed symbol completions=1472 tiles=1472"),
            std::string::npos)
      << r.err;
  const auto stored = vyr_e2e_test::read_package(package);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tiles.size(), 1472u);
}

// The diagnostic workload's package of 64 tiles, compiled once per process
// and kept to its end (its file and what it reads as): the runs below share
// it.
struct CompiledPackage {
  std::string path;
  vyr_package::Application app;
};

const CompiledPackage& diagnostic_of_64_tiles() {
  static const vyr_support::testing::ScopedDirectory dir;
  static const CompiledPackage compiled = [] {
    const std::string package = (dir.path() / "diagnostic.vyrexe").string();
    const ToolRun built = vyr_e2e_test::tool_testing::run_tool(
        dir.path(), {VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(),
                     "--device", "sim:k537", "--workload", "diagnostic", "--tiles", "64", "--package", package});
    if (built.status != 0) vyr_support::fatal("compile the diagnostic workload: " + built.err);
    auto read = vyr_e2e_test::read_package(package);
    if (!read) vyr_support::fatal("read the diagnostic package: " + read.error().message());
    return CompiledPackage{package, std::move(*read)};
  }();
  return compiled;
}

uint8_t* word_at(vyr_package::Segment& s, size_t index) { return s.data.data() + 4 * index; }
uint32_t read_word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void write_word(uint8_t* p, uint32_t w) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}
// The generated code is the segment before the completion word: it ends
// with the jump to the runtime's completion routine.
vyr_package::Segment& generated_code(vyr_package::TileImage& tile) { return tile.segments[tile.segments.size() - 2]; }

// A change of tile 5's code. The completion check counts the tiles that
// finished through the completed symbol as finished and names tile 5 with
// its reason; the card reports why it stopped.
struct DiagnosticMutation {
  const char* name;
  std::function<void(vyr_package::TileImage&)> apply;
  std::string summary;
  std::string report;
};

const std::vector<DiagnosticMutation>& diagnostic_mutations() {
  const std::string halted = "counts=[1471, 0, 0, 1] firstUnexpected=[(5, 3)] reasons=[(5, \"halted with ";
  static const std::vector<DiagnosticMutation> mutations{
      {"corrupted bootstrap word", [](vyr_package::TileImage& t) { word_at(t.segments[0], 0)[3] = 0x00; },
       halted + "InvalidInstruction at 0x4c010\")]", "tile 5 halted at 0x4c010: unknown instruction 0x0004c018"},
      {"skipped completion jump",
       [](vyr_package::TileImage& t) {
         vyr_package::Segment& s = generated_code(t);
         uint8_t* last = word_at(s, s.data.size() / 4 - 1);
         ASSERT_EQ(read_word(last), 0x43000000u);
         write_word(last, 0x41800000);  // a sync that waits for nothing; the tile runs past its code
       },
       halted + "InvalidInstruction at 0x5c008\")]", "tile 5 halted at 0x5c008: unknown instruction 0x00000000"},
      {"flipped bit in the completion routine's jump target",
       [](vyr_package::TileImage& t) {
         // The linked runtime holds the completion routine: its marker, its
         // parameter, then the set of the completed symbol's address.
         vyr_package::Segment& runtime = t.segments[1];
         for (size_t i = 0; i + 2 < runtime.data.size() / 4; ++i) {
           if (read_word(word_at(runtime, i)) == 0xF8000001) {
             word_at(runtime, i + 2)[0] ^= 0x04;
             return;
           }
         }
         FAIL() << "no completion routine in the linked runtime";
       },
       "counts=[1471, 1, 0, 0] firstUnexpected=[(5, 1)] reasons=[(5, \"running\")]",
       "tile 5 is still running at 0x4c038: ran 20000000 instructions without reaching a barrier"},
  };
  return mutations;
}

// Stored diagnostic packages of 64 tiles changed so that the tiles' code is
// wrong: the executing card runs what was loaded, so each run must fail.
// Each mutation runs the card until the tile stops or its instruction limit
// ends it, seconds apiece: one test each.
class MutatedDiagnosticPackage : public Tool, public ::testing::WithParamInterface<size_t> {};

TEST_P(MutatedDiagnosticPackage, FailsOnTheExecutingCard) {
  const DiagnosticMutation& m = diagnostic_mutations()[GetParam()];
  vyr_package::Application mutated = diagnostic_of_64_tiles().app;
  m.apply(mutated.tiles[5]);
  if (HasFatalFailure()) return;
  const std::string path = (dir_ / "mutated.vyrexe").string();
  ASSERT_TRUE(vyr_e2e_test::write_package(mutated, path)) << m.name;
  const ToolRun r = run({VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(),
                         "--device", "sim:k537", "--workload", "diagnostic", "--package", path, "--reuse-package",
                         "--timeout-seconds", "1"});
  EXPECT_EQ(r.status, 1) << m.name;
  EXPECT_EQ(r.out, "") << m.name;
  EXPECT_NE(r.err.find("Error: supervisors did not complete: " + m.summary + "\n"), std::string::npos)
      << m.name << r.err;
  EXPECT_NE(r.err.find("simulated tile did not complete report=" + m.report + "\n"), std::string::npos)
      << m.name << r.err;
}

INSTANTIATE_TEST_SUITE_P(Mutations, MutatedDiagnosticPackage,
                         ::testing::Range<size_t>(0, diagnostic_mutations().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return vyr_support::testing::test_name(diagnostic_mutations()[info.param].name);
                         });

// The untouched package passes on the same card.
TEST_F(Tool, UnmutatedDiagnosticPackagePassesOnTheExecutingCard) {
  const ToolRun good = run({VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(),
                            "--device", "sim:k537", "--workload", "diagnostic", "--package",
                            diagnostic_of_64_tiles().path, "--reuse-package"});
  EXPECT_EQ(good.status, 0) << good.err;
}

TEST_F(Tool, CompiledPackageIsInspectedWithoutTheCard) {
  const std::string package = (dir_ / "inspected.vyrexe").string();
  const ToolRun r = run({"missing.bin", "--sdk", vyr_elf::testing::standin_sdk().string(), "--workload", "diagnostic",
                         "--package", package, "--inspect-exchanges"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[0, 0, 0, 0, 0, 0] "
            "longest=[]\n\n");
  EXPECT_TRUE(fs::exists(package));
  EXPECT_EQ(r.err.find("opened a simulated card"), std::string::npos);
}

TEST_F(Tool, CompileErrorEndsTheRunBeforeAnythingIsWritten) {
  const std::string package = (dir_ / "odd.vyrexe").string();
  const ToolRun r = run({"config.bin", "--sdk", vyr_elf::testing::standin_sdk().string(), "--workload", "diagnostic",
                         "--tiles", "100", "--device", "sim:k537", "--package", package});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(
      "Error: invalid package build: tile count must be a nonzero multiple of 64 and at most 1472\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(package));
  EXPECT_EQ(r.err.find("opened a simulated card"), std::string::npos);
}

// A replay run compiles, then hands the compiled package to the replay
// builder: the empty program has no exchange phase to replay, and the card
// is never opened.
TEST_F(Tool, ReplayOfACompiledPackageReachesTheReplayBuilder) {
  const std::string package = (dir_ / "replay.vyrexe").string();
  const ToolRun r = run({VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(),
                         "--workload", "diagnostic", "--device", "sim:k537", "--package", package,
                         "--exchange-replay-phase", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("Error: exchange phase 0 is out of range\n")) << r.err;
  EXPECT_TRUE(fs::exists(package));
  EXPECT_EQ(r.err.find("opened a simulated card"), std::string::npos);
}

TEST_F(Tool, DiagnosticWorkloadPassesWithAStoredPackage) {
  const std::string package = stored_package(1472);
  const ToolRun r = run_stored(VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "diagnostic", package);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("package={} tiles=1472 hardwareTest=PASS\n", package));
}

TEST_F(Tool, PassLineCountsTheStoredPackagesTilesNotTheTilesOption) {
  const std::string package = stored_package(128);
  const ToolRun r = run_stored("config.bin", "diagnostic", package, {"--tiles", "64"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("package={} tiles=128 hardwareTest=PASS\n", package));
}

TEST_F(Tool, InspectionReadsNoConfigurationImage) {
  const std::string package = stored_package(64);
  const ToolRun r = run_stored("missing.bin", "diagnostic", package, {"--inspect-exchanges"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[0, 0, 0, 0, 0, 0] "
            "longest=[]\n\n");
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

// The tool's report of a device path the card refuses: the card's reason,
// which names the path and what the card accepts, under the failed open.
std::string refused_device_report(std::string_view reason) {
  return fmt::format("Error: open VYR device: {0}\n\nCaused by:\n    {0}\n", reason);
}

// An inspection ends before the card, so no device path is checked: a
// "sim:" name of no card does as well as a missing device file. A run that
// opens the card, a replay among them, still refuses the name before it
// compiles or reads anything.
TEST_F(Tool, InspectionChecksNoDevicePath) {
  const std::string package = stored_package(64);
  const std::string sdk = vyr_elf::testing::standin_sdk().string();
  for (const std::string device : {"sim:bogus", "/dev/vyr-missing"}) {
    const ToolRun r = run({"missing.bin", "--sdk", sdk, "--workload", "diagnostic", "--device", device, "--package",
                           package, "--reuse-package", "--inspect-exchanges"});
    EXPECT_EQ(r.status, 0) << device << r.err;
    EXPECT_EQ(r.out,
              "exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[0, 0, 0, 0, 0, 0] "
              "longest=[]\n\n")
        << device;
  }
  const std::string refused =
      refused_device_report("\"sim:bogus\": unknown simulated card \"bogus\"; the simulated cards are: k537");
  const ToolRun loaded = run({"missing.bin", "--sdk", sdk, "--workload", "diagnostic", "--device", "sim:bogus",
                              "--package", package, "--reuse-package"},
                             {"VYR_LOG=off"});
  EXPECT_EQ(loaded.status, 1);
  EXPECT_EQ(loaded.err, refused);
  const std::string replayed = (dir_ / "replayed.vyrexe").string();
  const ToolRun replay = run({"missing.bin", "--sdk", sdk, "--workload", "diagnostic", "--device", "sim:bogus",
                              "--package", replayed, "--exchange-replay-phase", "0", "--inspect-exchanges"},
                             {"VYR_LOG=off"});
  EXPECT_EQ(replay.status, 1);
  EXPECT_EQ(replay.err, refused);
  EXPECT_FALSE(fs::exists(replayed));
}

TEST_F(Tool, MissingConfigurationImageOfAGraphRun) {
  const std::string package = stored_package(64);
  const ToolRun r = run_stored("missing.bin", "diagnostic", package);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("Error: read missing.bin\n\nCaused by:\n    No such file or directory (os error 2)\n"))
      << r.err;
}

TEST_F(Tool, BadPackageIsReported) {
  const std::string package = (dir_ / "bad.vyrexe").string();
  std::ofstream(package) << "not a package";
  const ToolRun r = run_stored("config.bin", "diagnostic", package);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("Error: read " + package +
                              "\n\nCaused by:\n    0: Cap'n Proto error: Message has too many segments.\n"
                              "    1: Message has too many segments.\n"))
      << r.err;
}

// A stored package that cannot be read, cut short or empty, is named in the
// report above the package reader's error; one that is no regular file (a
// FIFO, which would wait for a writer for ever, a directory, a socket) is
// refused before it is opened.
TEST_F(Tool, UnreadableStoredPackagesAreNamed) {
  const std::string whole = stored_package(64);
  const std::string cut = (dir_ / "cut.vyrexe").string(), empty = (dir_ / "empty.vyrexe").string();
  const std::string directory = (dir_ / "directory.vyrexe").string(), fifo = (dir_ / "fifo.vyrexe").string();
  const std::string socket = (dir_ / "socket.vyrexe").string();
  const auto bytes = vyr_elf::testing::read_bytes(whole);
  vyr_elf::testing::write_bytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
  vyr_elf::testing::write_bytes(empty, {});
  fs::create_directory(directory);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const vyr_support::testing::BoundSocket bound(socket);
  const auto unread = [](const std::string& package, const std::string& inner) {
    return fmt::format("Error: read {}\n\nCaused by:\n    0: Cap'n Proto error: {}\n    1: {}\n", package, inner, inner);
  };
  const auto refused = [](const std::string& package, const std::string& kind) {
    return fmt::format("Error: open {0}\n\nCaused by:\n    \"{0}\" is {1}, not a regular file\n", package, kind);
  };
  const std::pair<std::string, std::string> cases[] = {
      {cut, unread(cut, "Premature EOF")},
      {empty, unread(empty, "Premature EOF")},
      {directory, refused(directory, "a directory")},
      {fifo, refused(fifo, "a FIFO")},
      {socket, refused(socket, "a socket")},
  };
  for (const auto& [package, report] : cases) {
    const std::vector<std::string> args = {kHungRunSeconds, VYR_TESTS_EXECUTABLE, "config.bin", "--sdk",
                                           vyr_elf::testing::standin_sdk().string(), "--workload", "diagnostic",
                                           "--device", "sim:k537", "--package", package, "--reuse-package"};
    const ToolRun r = vyr_e2e_test::tool_testing::run_executable("/usr/bin/timeout", dir_, args);
    EXPECT_EQ(r.status, 1) << package;
    EXPECT_EQ(r.out, "") << package;
    EXPECT_TRUE(r.err.ends_with(report)) << r.err;
  }
}

// The files a run reads before the compile are named in their errors: a
// missing tile mapping or reference fixture, a fixture manifest the JSON
// reader refuses, and a kernel cache that cannot be created (its root under
// a regular file, as a read-only cache is to a user who is not root).
TEST_F(Tool, InputFilesAreNamedInTheirErrors) {
  const std::string sdk = vyr_elf::testing::standin_sdk().string();
  const std::vector<std::string> mlp = {"config.bin", "--sdk", sdk, "--device", "sim:k537", "--workload", "mlp-smoke",
                                        "--tiles", "64", "--package", (dir_ / "mlp.vyrexe").string()};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = mlp;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string mapping = (dir_ / "absent.json").string();
  const std::string fixture = (dir_ / "no-fixture").string();
  fs::create_directory(dir_ / "fixture");
  std::ofstream(dir_ / "fixture" / "manifest.json") << "{\"cases\": [";
  fs::create_directories(dir_ / "folder-fixture" / "manifest.json");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string report;
  };
  const Case cases[] = {
      {with({"--tile-mapping", mapping}), {},
       fmt::format("Error: read {}\n\nCaused by:\n    No such file or directory (os error 2)\n", mapping)},
      {with({"--reference-run", "--reference-fixture", fixture}), {},
       fmt::format("Error: read {}/manifest.json\n\nCaused by:\n    No such file or directory (os error 2)\n", fixture)},
      // A directory where the manifest should be reads as one, not as a
      // file that holds no JSON.
      {with({"--reference-run", "--reference-fixture", (dir_ / "folder-fixture").string()}), {},
       fmt::format("Error: read {}/folder-fixture/manifest.json\n\nCaused by:\n    Is a directory (os error 21)\n", dir_.string())},
      {with({"--reference-run", "--reference-fixture", (dir_ / "fixture").string()}), {},
       fmt::format("Error: read {}/fixture/manifest.json\n\nCaused by:\n    [json.exception.parse_error.101] parse "
                   "error at line 1, column 12: syntax error while parsing value - unexpected end of input; "
                   "expected '[', '{{', or a literal\n",
                   dir_.string())},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.report;
    EXPECT_EQ(r.out, "") << c.report;
    EXPECT_TRUE(r.err.ends_with(c.report)) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "mlp.vyrexe")) << c.report;
  }

  // The kernel cache is an output of the run: a root below a file is
  // refused with the outputs, before the compile, naming it as the kernel
  // cache's root.
  std::ofstream(dir_ / "file") << "";
  const std::string cache = (dir_ / "file" / "cache").string();
  const ToolRun r = run(with({}), {"VYR_KERNEL_CACHE=" + cache});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(fmt::format(
      "Error: create {0}\n\nCaused by:\n    0: kernel cache root {0}\n    1: Not a directory (os error 20)\n", cache)))
      << r.err;
  EXPECT_EQ(r.err.find("compile stage started"), std::string::npos);
}

TEST_F(Tool, ReusedPackageThatIsMissingCreatesNoDirectory) {
  const std::string package = (dir_ / "absent" / "stored.vyrexe").string();
  const ToolRun r = run_stored("config.bin", "diagnostic", package);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      fmt::format("Error: open {}\n\nCaused by:\n    No such file or directory (os error 2)\n", package)))
      << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(Tool, UnreachableDeviceIsReported) {
  const std::string package = stored_package(64);
  const ToolRun r = run({"config.bin", "--sdk", vyr_elf::testing::standin_sdk().string(), "--workload", "diagnostic",
                         "--device", (dir_ / "no-such-card").string(), "--package", package, "--reuse-package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("Error: open VYR device: No such file or directory (os error 2)\n\nCaused by:\n"
                              "    No such file or directory (os error 2)\n"))
      << r.err;
}

// A device path that names no simulated card, or an option the card does
// not take, ends the run before the compile with the card's reason, also
// when logging is off: a misspelt board must not open a card that runs
// nothing and passes.
TEST_F(Tool, RefusedDevicePathsEndTheRunBeforeTheCompile) {
  const std::string cards = "; the simulated cards are: k537";
  const std::pair<std::string, std::string> cases[] = {
      {"sim:k573", "\"sim:k573\": unknown simulated card \"k573\"" + cards},
      {"sim:K537", "\"sim:K537\": unknown simulated card \"K537\"" + cards},
      {"sim:k537 ", "\"sim:k537 \": unknown simulated card \"k537 \"" + cards},
      {protocol_card_device, "\"sim:protocol-level\": unknown simulated card \"protocol-level\"" + cards},
      {"sim:k537,thread=4",
       "\"sim:k537,thread=4\": unknown option \"thread\"; the options are poison (0 to 0xffffffff), threads (0 to "
       "256, where 0 is the pool's default) and cap (1 to 18446744073709551615)"},
      {"sim:k537,threads=257",
       "\"sim:k537,threads=257\": option \"threads=257\" is out of range; threads takes 0 to 256, where 0 is the "
       "pool's default"},
  };
  for (const auto& [device, reason] : cases) {
    const std::string package = (dir_ / "refused" / "diagnostic.vyrexe").string();
    const ToolRun r = run({VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", "--sdk", vyr_elf::testing::standin_sdk().string(),
                           "--device", device, "--workload", "diagnostic", "--package", package},
                          {"VYR_LOG=off"});
    EXPECT_EQ(r.status, 1) << device;
    EXPECT_EQ(r.out, "") << device;
    EXPECT_EQ(r.err, refused_device_report(reason)) << device;
    EXPECT_FALSE(fs::exists(package)) << device;
  }
}

constexpr const char* k537 = VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg";

// A run of `workload` compiled for 64 tiles (the diagnostic package loads
// every tile of the board) on the executing card, through `timeout`
// so that a run that hangs fails instead of holding the suite.
std::vector<std::string> bounded_run(const std::string& configuration, const std::string& workload,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> args = {kHungRunSeconds, VYR_TESTS_EXECUTABLE, configuration, "--sdk",
                                   vyr_elf::testing::standin_sdk().string(),
                                   "--device", "sim:k537", "--workload", workload, "--tiles", "64"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

using vyr_e2e_test::tool_testing::nobody_cannot_run;
using vyr_e2e_test::tool_testing::run_as_nobody_in;

// An output the run must not write ends the run before the compile, naming
// the path, with the inputs as they were.
TEST_F(Tool, OutputsThatMustNotBeWrittenEndTheRunBeforeTheCompile) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir_ / "directory");
  std::ofstream(dir_ / "notes.txt") << "notes";
  const std::string socket_path = (dir_ / "socket").string();
  const vyr_support::testing::BoundSocket bound(socket_path);
  fs::create_directory(dir_ / "device");
  for (const char* name : {"static_runtime.S", "gelu_f16.S"}) {
    fs::copy_file(VYR_DEVICE_DIR "/" + std::string(name), dir_ / "device" / name);
  }
  fs::create_directory(dir_ / "output.bin");
  const auto refused = [](const std::string& path, const std::string& reason) {
    return fmt::format("Error: create {}\n\nCaused by:\n    {}\n", path, reason);
  };
  const auto also = [](const std::string& path, const std::string& role, const std::string& earlier) {
    return fmt::format("\"{}\" is the same file as {} \"{}\", which the run also writes", path, role, earlier);
  };
  const std::string absolute_config = (dir_ / "config.bin").string();
  struct Case {
    std::vector<std::string> extra;
    std::string error;
    std::string workload = "diagnostic";
  };
  const Case cases[] = {
      {{"--package", "config.bin"},
       refused("config.bin",
               "\"config.bin\" is the same file as the configuration image \"config.bin\", which the run reads")},
      {{"--package", absolute_config},
       refused(absolute_config, fmt::format("\"{}\" is the same file as the configuration image \"config.bin\", "
                                            "which the run reads",
                                            absolute_config))},
      {{"--package", "./boot.elf"},
       refused("./boot.elf", "\"./boot.elf\" is the same file as the bootloader \"boot.elf\", which the run reads")},
      {{"--package", "pipe"}, refused("pipe", "\"pipe\" is a FIFO, not a regular file")},
      {{"--package", "directory"}, refused("directory", "\"directory\" is a directory, not a regular file")},
      {{"--package", socket_path}, refused(socket_path, fmt::format("\"{}\" is a socket, not a regular file", socket_path))},
      {{"--package", "/dev/null"}, refused("/dev/null", "\"/dev/null\" is a character device, not a regular file")},
      {{"--package", "app.vyrexe", "--reference-run", "--save-reference-inputs", "notes.txt"},
       refused("notes.txt", "\"notes.txt\" is a regular file, not a directory"), "elementwise-smoke"},
      // Two outputs that are one file, new or existing.
      {{"--package", "app.vyrexe", "--benchmark-rows", "4096", "--profile-output", "app.vyrexe"},
       refused("app.vyrexe", also("app.vyrexe", "the package", "app.vyrexe")), "gemm-benchmark"},
      {{"--package", "notes.txt", "--benchmark-rows", "4096", "--profile-output", "./notes.txt"},
       refused("./notes.txt", also("./notes.txt", "the package", "notes.txt")), "gemm-benchmark"},
      {{"--reference-run", "--package", "saved/output.bin", "--save-reference-inputs", "saved"},
       refused("saved/output.bin", also("saved/output.bin", "the package", "saved/output.bin")), "mlp-smoke"},
      {{"--package", "app.vyrexe", "--reference-run", "--profile-output", "directory/output.bin",
        "--save-reference-inputs", "directory"},
       refused("directory/output.bin", also("directory/output.bin", "the profile output", "directory/output.bin")),
       "gemm-benchmark"},
      // A device source beside the runtime source.
      {{"--package", "device/gelu_f16.S", "--runtime-source", "device/static_runtime.S"},
       refused("device/gelu_f16.S", "\"device/gelu_f16.S\" is the same file as the device source "
                                    "\"device/gelu_f16.S\", which the run reads")},
      // Found late before: a trailing slash, a directory or a socket as a
      // file, a saved file name that is a directory.
      {{"--package", "new/app.vyrexe/"}, refused("new/app.vyrexe/", "Is a directory (os error 21)")},
      {{"--package", "app.vyrexe", "--device-lock", "new/"},
       "Error: open device lock new/\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {{"--package", "app.vyrexe", "--profile-output", "directory"},
       refused("directory", "\"directory\" is a directory, not a regular file, a device or a FIFO"), "gemm-benchmark"},
      {{"--package", "app.vyrexe", "--profile-output", socket_path},
       refused(socket_path, fmt::format("\"{}\" is a socket, not a regular file, a device or a FIFO", socket_path)),
       "gemm-benchmark"},
      {{"--package", "app.vyrexe", "--reference-run", "--save-reference-inputs", "."},
       refused("./output.bin", "\"output.bin\" is a directory, not a regular file, a device or a FIFO"),
       "elementwise-smoke"},
      // The run's own standard output (collected in the file "stdout") is no
      // package: replacing it would take the result lines with it.
      {{"--package", "stdout"},
       refused("stdout", "\"stdout\" is the same file as the run's standard output, which the run also writes")},
  };
  const auto config = vyr_e2e_test::testing::file_bytes(dir_ / "config.bin");
  const auto boot = vyr_e2e_test::testing::file_bytes(dir_ / "boot.elf");
  const auto gelu = vyr_e2e_test::testing::file_bytes(dir_ / "device" / "gelu_f16.S");
  for (const Case& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.extra, " "));
    std::vector<std::string> extra = {"--bootloader", "boot.elf"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const ToolRun r = vyr_e2e_test::tool_testing::run_executable("/usr/bin/timeout", dir_, bounded_run("config.bin", c.workload, extra));
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_TRUE(r.err.ends_with(c.error)) << label << "\n" << r.err;
    EXPECT_EQ(r.err.find("compile stage started"), std::string::npos) << label;
    EXPECT_EQ(vyr_e2e_test::testing::file_bytes(dir_ / "config.bin"), config) << label;
    EXPECT_EQ(vyr_e2e_test::testing::file_bytes(dir_ / "boot.elf"), boot) << label;
    EXPECT_EQ(vyr_e2e_test::tool_testing::slurp(dir_ / "notes.txt"), "notes") << label;
    EXPECT_EQ(vyr_e2e_test::testing::file_bytes(dir_ / "device" / "gelu_f16.S"), gelu) << label;
    // Nothing is made before the plan passes.
    EXPECT_FALSE(fs::exists(dir_ / "saved")) << label;
    EXPECT_FALSE(fs::exists(dir_ / "new")) << label;
  }
  EXPECT_FALSE(fs::exists(dir_ / "app.vyrexe"));
}

// The SDK's tools are inputs of the run: a package that names one is
// refused before the compile, the tool as it was.
TEST_F(Tool, APackageThatIsAnSdkToolIsRefused) {
  fs::create_directories(dir_ / "sdk" / "bin");
  std::ofstream(dir_ / "sdk" / "bin" / "tamc") << "the assembler";
  const ToolRun r = run({"config.bin", "--sdk", (dir_ / "sdk").string(), "--bootloader", "boot.elf", "--device",
                         "sim:k537", "--workload", "diagnostic", "--package", "sdk/bin/tamc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(fmt::format("Error: create sdk/bin/tamc\n\nCaused by:\n    \"sdk/bin/tamc\" is the same "
                                          "file as the SDK's compiler \"{}/sdk/bin/tamc\", which the run reads\n",
                                          dir_.string())))
      << r.err;
  EXPECT_EQ(vyr_e2e_test::tool_testing::slurp(dir_ / "sdk" / "bin" / "tamc"), "the assembler");
}

// As root, in a shared directory such as /tmp: another user's link there
// is refused before the compile and its target keeps its bytes; one's own
// link there is followed, its target getting the package.
TEST_F(Tool, APlantedPackageLinkIsRefusedAndOnesOwnIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const fs::path shared = shared_directory();
  std::ofstream(dir_ / "victim.txt") << "root's data";
  fs::create_symlink(dir_ / "victim.txt", shared / "pkg.vyrexe");
  ASSERT_EQ(::lchown((shared / "pkg.vyrexe").c_str(), 65534, 65534), 0);
  const std::string planted = (shared / "pkg.vyrexe").string();
  const ToolRun refused =
      vyr_e2e_test::tool_testing::run_executable("/usr/bin/timeout", dir_, bounded_run(k537, "diagnostic", {"--package", planted}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.ends_with(fmt::format(
      "Error: create {0}\n\nCaused by:\n    symbolic link \"{0}\" is owned by user \"nobody\" in the sticky, "
      "world-writable directory \"{1}\"; it is not followed\n",
      planted, shared.string())))
      << refused.err;
  EXPECT_EQ(refused.err.find("compile stage started"), std::string::npos);
  EXPECT_EQ(vyr_e2e_test::tool_testing::slurp(dir_ / "victim.txt"), "root's data");

  fs::create_symlink(dir_ / "victim.txt", shared / "mine.vyrexe");
  const std::string mine = (shared / "mine.vyrexe").string();
  const ToolRun followed =
      vyr_e2e_test::tool_testing::run_executable("/usr/bin/timeout", dir_, bounded_run(k537, "diagnostic", {"--package", mine}));
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(followed.out, fmt::format("package={} tiles=1472 hardwareTest=PASS\n", mine));
  EXPECT_TRUE(fs::is_symlink(shared / "mine.vyrexe"));
  const auto stored = vyr_e2e_test::read_package(dir_ / "victim.txt");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->tiles.size(), 1472u);
}

// As root in a shared directory: another user's link to a directory, with
// directories still to make below it, and another user's link as the
// device lock are refused before the compile, and nothing is made where
// they lead.
TEST_F(Tool, PlantedDirectoryAndLockLinksMakeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const fs::path shared = shared_directory();
  fs::create_directory(dir_ / "victim");
  fs::create_symlink(dir_ / "victim", shared / "dir");
  fs::create_symlink(dir_ / "victim" / "lock", shared / "lock");
  for (const char* name : {"dir", "lock"}) ASSERT_EQ(::lchown((shared / name).c_str(), 65534, 65534), 0);
  const auto refusal = [&](const std::string& context, const std::string& link) {
    return fmt::format("Error: {}\n\nCaused by:\n    symbolic link \"{}\" is owned by user \"nobody\" in the sticky, "
                       "world-writable directory \"{}\"; it is not followed\n",
                       context, link, shared.string());
  };
  const std::string deeper = (shared / "dir" / "new" / "deeper" / "x.vyrexe").string();
  const ToolRun package =
      vyr_e2e_test::tool_testing::run_executable("/usr/bin/timeout", dir_, bounded_run(k537, "diagnostic", {"--package", deeper}));
  EXPECT_EQ(package.status, 1);
  // The package's directory is the one that cannot be made.
  EXPECT_TRUE(package.err.ends_with(refusal("create " + fs::path(deeper).parent_path().string(),
                                            (shared / "dir").string())))
      << package.err;
  const std::string lock = (shared / "lock").string();
  const ToolRun locked = vyr_e2e_test::tool_testing::run_executable(
      "/usr/bin/timeout", dir_,
      bounded_run(k537, "diagnostic", {"--package", (dir_ / "app.vyrexe").string(), "--device-lock", lock}));
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(locked.err.ends_with(refusal("open device lock " + lock, lock))) << locked.err;
  EXPECT_EQ(locked.err.find("compile stage started"), std::string::npos);
  EXPECT_TRUE(vyr_e2e_test::testing::entry_names(dir_ / "victim").empty());
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "app.vyrexe"));
}

// As root in a shared directory: the kernel cache's root reached through
// another user's link, or that link itself, ends the run before the
// compile, naming the link and its owner; nothing is made where it leads.
TEST_F(Tool, APlantedLinkToTheKernelCacheMakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const fs::path shared = shared_directory();
  fs::create_directory(dir_ / "victim");
  for (const char* name : {"dir", "kc"}) {
    fs::create_symlink(dir_ / "victim", shared / name);
    ASSERT_EQ(::lchown((shared / name).c_str(), 65534, 65534), 0);
  }
  struct Case {
    fs::path cache;
    fs::path link;
  };
  for (const Case& c : {Case{shared / "dir" / "kc", shared / "dir"}, Case{shared / "kc", shared / "kc"}}) {
    SCOPED_TRACE(c.cache.string());
    const ToolRun r = vyr_e2e_test::tool_testing::run_executable(
        "/usr/bin/timeout", dir_, bounded_run(k537, "diagnostic", {"--package", (dir_ / "app.vyrexe").string()}),
        {"VYR_KERNEL_CACHE=" + c.cache.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(fmt::format(
        "Error: create {}\n\nCaused by:\n    symbolic link \"{}\" is owned by user \"nobody\" in the sticky, "
        "world-writable directory \"{}\"; it is not followed\n",
        c.cache.string(), c.link.string(), shared.string())))
        << r.err;
    EXPECT_EQ(r.err.find("compile stage started"), std::string::npos);
    EXPECT_TRUE(vyr_e2e_test::testing::entry_names(dir_ / "victim").empty());
    EXPECT_FALSE(fs::exists(dir_ / "app.vyrexe"));
  }
}

// As a user who is not root: the default package path another user left in
// /tmp (here a sticky directory of the test's) cannot be replaced, and a
// directory the user may not write takes no package, nor a directory for
// it; both end the run before the compile, naming the file and the reason,
// and for the directory that directory and its owner.
TEST_F(Tool, OutputsAnotherUserCannotWriteAreRefusedBeforeTheCompile) {
  // What it lays out for user nobody has the usual umask's modes, whatever
  // the caller's.
  const vyr_support::testing::UmaskScope usual_umask(022);
  if (const std::string reason = nobody_cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  fs::create_directory(dir_ / "tmp");
  ASSERT_EQ(::chmod((dir_ / "tmp").c_str(), 01777), 0);
  std::ofstream(dir_ / "tmp" / "vyr-e2e.vyrexe") << "root's package";
  fs::create_directory(dir_ / "closed");
  const auto as_nobody = [&](const std::string& package) {
    return run_as_nobody_in(dir_, bounded_run(k537, "diagnostic", {"--package", package}));
  };
  const std::string stored = (dir_ / "tmp" / "vyr-e2e.vyrexe").string();
  const ToolRun sticky = as_nobody(stored);
  EXPECT_EQ(sticky.status, 1);
  EXPECT_TRUE(sticky.err.ends_with(fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is owned by user \"root\" "
                                               "in the sticky directory \"{1}/tmp\"; only its owner may replace it\n",
                                               stored, dir_.string())))
      << sticky.err;
  EXPECT_EQ(sticky.err.find("compile stage started"), std::string::npos);
  EXPECT_EQ(vyr_e2e_test::tool_testing::slurp(stored), "root's package");
  // The package, or the directory of it still to be made, and the
  // directory the user may not write into, as the path spells them.
  const std::string closed = (dir_ / "closed").string();
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {closed + "/app.vyrexe", closed + "/app.vyrexe", closed},
      {closed + "/sub/app.vyrexe", closed + "/sub", closed},
      {"closed/sub/deeper/app.vyrexe", "closed/sub/deeper", "closed"},
  };
  for (const auto& [package, created, directory] : cases) {
    const ToolRun denied = as_nobody(package);
    EXPECT_EQ(denied.status, 1) << package;
    EXPECT_TRUE(denied.err.ends_with(fmt::format("Error: create {}\n\nCaused by:\n    0: write into the directory "
                                                 "\"{}\", owned by user \"root\"\n    1: Permission denied (os "
                                                 "error 13)\n",
                                                 created, directory)))
        << denied.err;
    EXPECT_EQ(denied.err.find("compile stage started"), std::string::npos) << package;
  }
  EXPECT_FALSE(fs::exists(dir_ / "closed" / "sub"));
}

// A device lock the run could not open ends the run before the compile,
// in the words of the lock's own open, the earlier package as it was: a
// directory, a socket, and, for a user other than root, root's lock that
// user may not write.
TEST_F(Tool, ADeviceLockThatCannotBeOpenedEndsTheRunBeforeTheCompile) {
  // What it lays out for user nobody has the usual umask's modes, whatever
  // the caller's.
  const vyr_support::testing::UmaskScope usual_umask(022);
  fs::create_directory(dir_ / "locks");
  const std::string socket_path = (dir_ / "lock.socket").string();
  const vyr_support::testing::BoundSocket bound(socket_path);
  const auto ends_before_the_compile = [](const ToolRun& r, const std::string& lock, const std::string& reason,
                                          const fs::path& package) {
    EXPECT_EQ(r.status, 1) << lock;
    EXPECT_EQ(r.out, "") << lock;
    EXPECT_TRUE(r.err.ends_with(fmt::format("Error: open device lock {}\n\nCaused by:\n    {}\n", lock, reason)))
        << lock << "\n" << r.err;
    EXPECT_EQ(r.err.find("compile stage started"), std::string::npos) << lock;
    // Compared whole, but not printed: a package in its place is binary.
    EXPECT_TRUE(vyr_e2e_test::tool_testing::slurp(package) == "an earlier package") << lock;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"locks", "Is a directory (os error 21)"},
      {socket_path, "No such device or address (os error 6)"},
  };
  for (const auto& [lock, reason] : cases) {
    std::ofstream(dir_ / "app.vyrexe") << "an earlier package";
    const ToolRun r = vyr_e2e_test::tool_testing::run_executable(
        "/usr/bin/timeout", dir_, bounded_run(k537, "diagnostic", {"--package", "app.vyrexe", "--device-lock", lock}));
    ends_before_the_compile(r, lock, reason, dir_ / "app.vyrexe");
  }

  if (const std::string reason = nobody_cannot_run(); !reason.empty()) GTEST_SKIP() << reason;
  // nobody's own directory holds its earlier package and its kernel cache,
  // so that the lock is the one file of the run that user may not write.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const fs::path nobodys = dir_ / "nobodys";
  fs::create_directory(nobodys);
  std::ofstream(nobodys / "app.vyrexe") << "an earlier package";
  for (const fs::path& path : {nobodys, nobodys / "app.vyrexe"}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::ofstream(dir_ / "card.lock") << "";
  ASSERT_EQ(::chmod((dir_ / "card.lock").c_str(), 0600), 0);
  const ToolRun r = run_as_nobody_in(
      dir_, bounded_run(k537, "diagnostic", {"--package", "nobodys/app.vyrexe", "--device-lock", "card.lock"}),
      {"VYR_KERNEL_CACHE=" + (nobodys / "kc").string()});
  ends_before_the_compile(r, "card.lock", "Permission denied (os error 13)", nobodys / "app.vyrexe");
}

// As root in a shared directory such as /tmp: a file of the package's
// temporary name that another user left there, naming a process that no
// longer runs, is that user's and survives the run, bytes, owner and mode;
// root's own stale temporary there is removed.
TEST_F(Tool, AnotherUsersFileOfATemporarysNameSurvivesTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  for (const pid_t pid : {999999, 999998}) {
    if (::kill(pid, 0) == 0 || errno != ESRCH) GTEST_SKIP() << "process " << pid << " exists";
  }
  const fs::path shared = shared_directory();
  const fs::path theirs = shared / ".pk.vyrexe.999999-0.partial";
  const fs::path mine = shared / ".pk.vyrexe.999998-0.partial";
  const std::string made = vyr_e2e_test::testing::as_user(65534, [&] {
    ::umask(077);
    std::ofstream(theirs) << "data\n";
    return std::string(fs::exists(theirs) ? "made" : "not made");
  });
  ASSERT_EQ(made, "made");
  std::ofstream(mine) << "root's stale bytes";
  const ToolRun r = vyr_e2e_test::tool_testing::run_executable(
      "/usr/bin/timeout", dir_, bounded_run(k537, "mlp-smoke", {"--package", (shared / "pk.vyrexe").string()}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
  EXPECT_EQ(vyr_e2e_test::tool_testing::slurp(theirs), "data\n");
  struct stat status{};
  ASSERT_EQ(::lstat(theirs.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(vyr_e2e_test::read_package(shared / "pk.vyrexe"));
}

// As root in shared directories such as /tmp: another user's file or FIFO
// left where an output goes is refused before the compile, unchanged, as
// the kernel's protection of those directories refuses it to root too.
// Root's own earlier package there, and one of the directory's owner, are
// replaced; over another user's file the new package takes neither that
// file's mode nor its group.
TEST_F(Tool, AnotherUsersOutputInASharedDirectoryIsRefusedToRootToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const fs::path shared = dir_ / "shared";  // root's, as /tmp is
  const fs::path theirs = dir_ / "theirs";  // nobody's
  for (const fs::path& directory : {shared, theirs}) {
    fs::create_directory(directory);
    ASSERT_EQ(::chmod(directory.c_str(), 01777), 0);
  }
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const auto nobodys = [](const fs::path& path) {
    std::ofstream(path) << "nobody's bytes";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  };
  const auto status_of = [](const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) ADD_FAILURE() << path;
    return status;
  };
  const auto owned = [](const fs::path& path, const fs::path& directory, const char* action) {
    return fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is owned by user \"nobody\" in the sticky "
                       "directory \"{1}\"; only its owner may {2}\n",
                       path.string(), directory.string(), action);
  };
  const fs::path package = shared / "pk.vyrexe";
  nobodys(package);
  const ToolRun replaced = vyr_e2e_test::tool_testing::run_executable(
      "/usr/bin/timeout", dir_, bounded_run(k537, "diagnostic", {"--package", package.string()}));
  EXPECT_EQ(replaced.status, 1);
  EXPECT_TRUE(replaced.err.ends_with(owned(package, shared, "replace it"))) << replaced.err;
  EXPECT_EQ(replaced.err.find("compile stage started"), std::string::npos);
  EXPECT_EQ(vyr_e2e_test::tool_testing::slurp(package), "nobody's bytes");
  EXPECT_EQ(status_of(package).st_uid, 65534u);
  EXPECT_EQ(status_of(package).st_mode & 07777, 0666u);

  const fs::path fifo = shared / "prof.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
  const ToolRun profiled = vyr_e2e_test::tool_testing::run_executable(
      "/usr/bin/timeout", dir_,
      bounded_run(k537, "gemm-benchmark",
                  {"--benchmark-rows", "4096", "--package", (dir_ / "gemm.vyrexe").string(), "--profile-output",
                   fifo.string()}));
  EXPECT_EQ(profiled.status, 1);
  EXPECT_TRUE(profiled.err.ends_with(owned(fifo, shared, "write into it"))) << profiled.err;
  EXPECT_EQ(profiled.err.find("compile stage started"), std::string::npos);
  EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
  EXPECT_FALSE(fs::exists(dir_ / "gemm.vyrexe"));

  // Root's own earlier package keeps its mode; the directory owner's file
  // gives none.
  const fs::path mine = shared / "mine.vyrexe";
  std::ofstream(mine) << "root's earlier package";
  ASSERT_EQ(::chmod(mine.c_str(), 0640), 0);
  const fs::path owners = theirs / "pk.vyrexe";
  nobodys(owners);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const fs::path& path : {mine, owners}) {
    const ToolRun r = vyr_e2e_test::tool_testing::run_executable(
        "/usr/bin/timeout", dir_, bounded_run(k537, "diagnostic", {"--package", path.string()}));
    EXPECT_EQ(r.status, 0) << path << "\n" << r.err;
    const auto stored = vyr_e2e_test::read_package(path);
    EXPECT_TRUE(stored) << path;
  }
  EXPECT_EQ(status_of(mine).st_mode & 07777, 0640u);
  EXPECT_EQ(status_of(owners).st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(status_of(owners).st_uid, 0u);
  EXPECT_EQ(status_of(owners).st_gid, ::getegid());
}

// Files the run would find wanting only after the compile end it before:
// a missing device image (the earlier package at the path unchanged), a
// package directory that cannot be made (named as the directory), and a
// fixture that cannot hold the inferences asked for, however many.
TEST_F(Tool, FilesFoundWantingEndTheRunBeforeTheCompile) {
  std::ofstream(dir_ / "afile") << "a file";
  fs::create_directory(dir_ / "fixture");
  std::ofstream(dir_ / "fixture" / "manifest.json") << "{}";
  fs::create_directory(dir_ / "three");
  std::ofstream(dir_ / "three" / "manifest.json") << R"({"cases": [{}, {}, {}]})";
  struct Case {
    std::vector<std::string> extra;
    std::string error;
    std::string configuration = "config.bin";
  };
  const std::string missing = "No such file or directory (os error 2)";
  const Case cases[] = {
      {{"--package", "app.vyrexe", "--bootloader", "absent.elf"},
       "Error: read absent.elf\n\nCaused by:\n    " + missing + "\n"},
      {{"--package", "app.vyrexe", "--bootloader", "boot.elf"},
       "Error: read absent.cfg\n\nCaused by:\n    " + missing + "\n", "absent.cfg"},
      {{"--package", "afile/sub/x.vyrexe", "--bootloader", "boot.elf"},
       "Error: create afile/sub\n\nCaused by:\n    Not a directory (os error 20)\n"},
      {{"--package", "app.vyrexe", "--bootloader", "boot.elf", "--reference-run", "--reference-fixture", "fixture",
        "--reference-inferences", "4000000000"},
       "Error: fixture has no cases\n"},
      {{"--package", "app.vyrexe", "--bootloader", "boot.elf", "--reference-run", "--reference-fixture", "three",
        "--reference-inferences", "2"},
       "Error: fixture has 3 cases; set --reference-inferences accordingly\n"},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.extra, " "));
    std::ofstream(dir_ / "app.vyrexe") << "an earlier package";
    const auto start = std::chrono::steady_clock::now();
    const ToolRun r = vyr_e2e_test::tool_testing::run_executable("/usr/bin/timeout", dir_,
                                                                 bounded_run(c.configuration, "mlp-smoke", c.extra));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(std::stoi(kPromptRunSeconds))) << label;
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_TRUE(r.err.ends_with(c.error)) << label << "\n" << r.err;
    EXPECT_EQ(r.err.find("compile stage started"), std::string::npos) << label;
    EXPECT_EQ(vyr_e2e_test::tool_testing::slurp(dir_ / "app.vyrexe"), "an earlier package") << label;
  }
  EXPECT_EQ(vyr_e2e_test::tool_testing::slurp(dir_ / "afile"), "a file");
}

// With a memory profile directory, an output named as one of the files the
// compile's profile writers put there (the memory profile, a placement
// chunk, the memory profile's page) is refused before the compile. The
// shell gives the tool its own process id, which those names carry.
TEST_F(Tool, OutputsNamedAsTheProfileWritersFilesAreRefused) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"D/baseline-{pid}-0000.json", {"mlp-smoke", "--package", "D/baseline-$$-0000.json"}},
      {"D/placement-{pid}.data/tiles-0.json", {"mlp-smoke", "--package", "D/placement-$$.data/tiles-0.json"}},
      {"D/baseline-{pid}-0000.html",
       {"gemm-benchmark", "--benchmark-rows", "4096", "--package", "app.vyrexe", "--profile-output",
        "D/baseline-$$-0000.html"}},
  };
  const std::vector<std::string> planted = {"D/baseline-{pid}-0000.json", "D/baseline-{pid}-0000.html",
                                            "D/placement-{pid}.data/tiles-0.json"};
  for (const auto& [output, options] : cases) {
    fs::remove_all(dir_ / "D");
    // The shell plants the files with its own id, then becomes the tool.
    std::string script = "echo $$ > pid && mkdir -p D/placement-$$.data";
    for (const std::string& file : planted) {
      script += " && echo kept > " + fmt::format(fmt::runtime(file), fmt::arg("pid", "$$"));
    }
    script += " && exec \"$0\" \"$@\" --workload " + options[0];
    for (size_t i = 1; i < options.size(); ++i) script += " " + options[i];
    const std::vector<std::string> args = {"-c", script, VYR_TESTS_EXECUTABLE, "config.bin", "--sdk",
                                           vyr_elf::testing::standin_sdk().string(), "--device", "sim:k537",
                                           "--tiles", "64", "--memory-profile-directory", "D"};
    const ToolRun r = vyr_e2e_test::tool_testing::run_executable("/bin/sh", dir_, args);
    std::string pid = vyr_e2e_test::tool_testing::slurp(dir_ / "pid");
    pid.erase(pid.find_last_not_of('\n') + 1);
    const std::string path = fmt::format(fmt::runtime(output), fmt::arg("pid", pid));
    const std::string writer = path.find("baseline") != std::string::npos ? "the memory profile" : "the placement profile";
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_TRUE(r.err.ends_with(fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is the same file as {1} "
                                            "\"{0}\", which the run also writes\n",
                                            path, writer)))
        << r.err;
    EXPECT_EQ(r.err.find("compile stage started"), std::string::npos) << path;
    std::vector<std::string> kept;
    for (const std::string& file : planted) {
      kept.push_back(vyr_e2e_test::tool_testing::slurp(dir_ / fmt::format(fmt::runtime(file), fmt::arg("pid", pid))));
    }
    EXPECT_EQ(kept, std::vector<std::string>(planted.size(), "kept\n")) << path;
    EXPECT_EQ(vyr_e2e_test::testing::entry_names(dir_ / "D").size(), 3u) << path;
    EXPECT_FALSE(fs::exists(dir_ / "app.vyrexe")) << path;
  }
}

// A replaced package keeps the permission bits of the file it replaces: a
// private package stays private.
TEST_F(Tool, AReplacedPackageKeepsItsMode) {
  const fs::path package = dir_ / "private.vyrexe";
  std::ofstream(package) << "an earlier package";
  ASSERT_EQ(::chmod(package.c_str(), 0600), 0);
  const ToolRun r = vyr_e2e_test::tool_testing::run_executable(
      "/usr/bin/timeout", dir_, bounded_run(k537, "diagnostic", {"--package", package.string()}));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat status{};
  ASSERT_EQ(::stat(package.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_NE(vyr_e2e_test::tool_testing::slurp(package), "an earlier package");
}

// A profiled GEMM benchmark of 4096 rows on 64 tiles whose profile goes to
// `profile`, its standard output going where `output` says.
ToolRun profiled_run(const fs::path& dir, const std::string& profile, Output output) {
  return vyr_e2e_test::tool_testing::run_executable(
      "/usr/bin/timeout", dir,
      bounded_run(k537, "gemm-benchmark",
                  {"--benchmark-rows", "4096", "--package", (dir / "gemm.vyrexe").string(), "--profile-output", profile}),
      {}, output);
}

// The lines a profiled run prints, from its package line back to the
// profile line, in a text that also holds the profile's bytes.
void expect_result_lines(const std::string& out, const fs::path& dir, const std::string& profile) {
  const std::string profile_line = fmt::format("profile={} tiles=1472 samples=", profile);
  const size_t at = out.find(profile_line);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(out.find(" benchmark=gemm-f16 rows=4096 inner=64 columns=64 ", at), std::string::npos);
  EXPECT_TRUE(out.ends_with(fmt::format("package={} tiles=1472 hardwareTest=PASS\n", (dir / "gemm.vyrexe").string())));
  // The profile, a Cap'n Proto message of about a megabyte, comes first.
  EXPECT_GT(at, 1000000u);
}

// The run's own standard output as the profile: redirected to a file
// (`> out.txt`) and named as /dev/stdout or as that file itself, or a pipe
// (`| wc -c`), whose /dev/stdout names the pipe, not the text of its link.
// The profile goes into the stream where it stands, every result line
// printed after it follows, and the run passes. One run each, so that no
// test runs long.
struct StreamCase {
  std::string profile;
  Output output;
};

class ProfileIntoTheStandardOutput : public Tool, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ProfileIntoTheStandardOutput, KeepsEveryResultLine) {
  const ToolRun r = profiled_run(dir_, GetParam().profile, GetParam().output);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_result_lines(r.out, dir_, GetParam().profile);
}

// "stdout" is where run_executable collects standard output.
INSTANTIATE_TEST_SUITE_P(Streams, ProfileIntoTheStandardOutput,
                         ::testing::Values(StreamCase{"/dev/stdout", Output::Collected},
                                           StreamCase{"stdout", Output::Collected},
                                           StreamCase{"/dev/stdout", Output::Piped}));

// A profile that cannot be written names its file.
TEST_F(Tool, AFailedProfileWriteNamesTheFile) {
  const ToolRun r = profiled_run(dir_, "/dev/full", Output::Collected);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: create /dev/full\n\nCaused by:\n    0: Cap'n Proto error: write failed: No space "
                              "left on device\n    1: write failed: No space left on device\n"))
      << r.err;
}

// Every name the file system takes is a package name: 250 bytes, whose
// temporary's name would pass the limit of 255 unless shortened.
TEST_F(Tool, ALongPackageNameIsWrittenReadBackAndRun) {
  const std::string name = std::string(243, 'p') + ".vyrexe";
  ASSERT_EQ(name.size(), 250u);
  const std::string package = (dir_ / name).string();
  const ToolRun r =
      vyr_e2e_test::tool_testing::run_executable("/usr/bin/timeout", dir_, bounded_run(k537, "diagnostic", {"--package", package}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("package={} tiles=1472 hardwareTest=PASS\n", package));
  const auto stored = vyr_e2e_test::read_package(package);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->tiles.size(), 1472u);
  const auto names = vyr_e2e_test::testing::entry_names(dir_);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".partial"); }), 0);
}

// Runs in this process, on a card the test holds, so the card shows what
// the run did to it.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = vyr_driver::sim_testing::sim_card();
    vyr_elf::testing::write_bytes(dir_.path() / "config.bin", vyr_driver::sim_testing::config_image({}));
    arguments_.configuration = (dir_.path() / "config.bin").string();
    arguments_.sdk = vyr_elf::testing::standin_sdk().string();
    arguments_.device = sim_.path;
    arguments_.package = (dir_.path() / "stored.vyrexe").string();
    arguments_.reuse_package = true;
    auto app = vyr_driver::sim_testing::application(128);
    app.host_exchange.startup_mark = 7;
    if (!vyr_e2e_test::write_package(app, arguments_.package)) ADD_FAILURE() << "cannot store the package";
  }

  struct Outcome {
    std::expected<void, vyr_support::AnyError> result;
    std::string out;
  };
  // Opening the card blocks the signals of the opening thread: run on a
  // thread of its own.
  Outcome run_here() {
    Outcome outcome{{}, ""};
    const auto cache = vyr_elf::testing::shared_kernel_cache_for_runs();
    ::testing::internal::CaptureStdout();
    vyr_e2e_test::device_testing::on_own_thread([&] { outcome.result = vyr_e2e_test::run(arguments_); });
    std::fflush(stdout);
    outcome.out = ::testing::internal::GetCapturedStdout();
    return outcome;
  }

  vyr_e2e_test::testing::ScopedDirectory dir_;
  vyr_driver::sim_testing::SimSetup sim_;
  vyr_e2e_test::Arguments arguments_;
};

TEST_F(InProcess, DiagnosticWorkloadLoadsWithMarkZero) {
  arguments_.workload = vyr_e2e_test::Workload::Diagnostic;
  const Outcome o = run_here();
  ASSERT_TRUE(o.result) << o.result.error().message();
  // Mark 0 makes the loader finish on the tile count over 64, not on the
  // package's startup mark.
  EXPECT_EQ(sim_.card->final_mark(), std::optional<uint32_t>(2));
  EXPECT_EQ(o.out, fmt::format("package={} tiles=128 hardwareTest=PASS\n", arguments_.package));
  EXPECT_FALSE(sim_.card->is_open());
}

TEST_F(InProcess, OtherWorkloadsLoadWithTheStartupMark) {
  arguments_.workload = vyr_e2e_test::Workload::AttentionSmoke;
  const Outcome o = run_here();
  // The stored package is no attention package: only the load counts here.
  EXPECT_FALSE(o.result);
  EXPECT_EQ(sim_.card->final_mark(), std::optional<uint32_t>(7));
  EXPECT_EQ(o.out, "");
}

// A fixture of zeros for every input and the output of `graph`.
void write_zero_fixture(const fs::path& directory, const vyr_codegen::graph::HighGraph& graph) {
  nlohmann::json manifest;
  nlohmann::json inputs = nlohmann::json::object();
  manifest["parameters"] = nlohmann::json::object();
  const auto tensor = [&](const std::string& name, const std::vector<uint32_t>& shape) {
    uint64_t elements = 1;
    for (uint32_t d : shape) elements *= d;
    vyr_elf::testing::write_bytes(directory / name, std::vector<uint8_t>(4 * elements, 0));
    return nlohmann::json{{"shape", shape}, {"file", name}};
  };
  for (const auto& input : graph.inputs) {
    auto entry = tensor(input.name + ".bin", input.shape.dims);
    if (input.kind == vyr_codegen::graph::InputKind::Parameter) {
      manifest["parameters"][input.name] = entry;
    } else {
      inputs[input.name] = entry;
    }
  }
  const auto output = graph.value_shape(graph.outputs.at(0)).value();
  manifest["cases"] = {{{"inputs", inputs}, {"expected", tensor("expected.bin", output.dims)}}};
  std::ofstream(directory / "manifest.json") << manifest.dump();
}

TEST_F(InProcess, FixtureOfAStoredPackageFailsAfterTheLoadAndReleasesEverything) {
  arguments_.workload = vyr_e2e_test::Workload::AttentionSmoke;
  arguments_.reference_run = true;
  const fs::path fixture = dir_.path() / "fixture";
  fs::create_directories(fixture);
  arguments_.reference_fixture = fixture.string();
  arguments_.device_lock = (dir_.path() / "card.lock").string();
  {
    auto derived = vyr_e2e_test::check_options(arguments_).value();
    auto pipeline = vyr_e2e_test::pipeline_config(arguments_, derived).value();
    vyr_codegen::graph::HighGraph graph;
    ASSERT_TRUE(vyr_e2e_test::build_workload_graph(arguments_, derived, graph, pipeline));
    write_zero_fixture(fixture, graph);
  }
  const Outcome o = run_here();
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message(), "fixture needs logical storage metadata");
  EXPECT_TRUE(sim_.card->tiles_started());
  EXPECT_FALSE(sim_.card->is_open());
  // The lock file was closed: another holder takes the lock at once.
  const int fd = ::open(arguments_.device_lock->c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// The command line never combines a replay with a reused package; the run
// itself still refuses one without a compile, before reading anything.
TEST_F(InProcess, ReplayWithoutACompileIsRefused) {
  arguments_.exchange_replay_phase = 0;
  arguments_.package = (dir_.path() / "absent.vyrexe").string();
  const Outcome o = run_here();
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message(), "--exchange-replay-phase requires a newly compiled package");
  EXPECT_TRUE(sim_.card->log().empty());
}

TEST_F(InProcess, BrokenFixtureFailsBeforeTheCardIsTouched) {
  arguments_.workload = vyr_e2e_test::Workload::AttentionSmoke;
  arguments_.reference_run = true;
  arguments_.reference_fixture = (dir_.path() / "no-fixture").string();
  const Outcome o = run_here();
  ASSERT_FALSE(o.result);
  EXPECT_FALSE(sim_.card->tiles_started());
  EXPECT_TRUE(sim_.card->log().empty());
}

}  // namespace

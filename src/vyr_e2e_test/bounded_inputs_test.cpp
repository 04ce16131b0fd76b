// The inputs the `vyr-tests` executable reads whole, run as a separate
// process: one without an end (/dev/zero, /dev/urandom) is refused naming the
// file and the most it may hold, the sources a compile reads among them, while the run's memory stays small, and a
// pipe that ends (a process substitution, `<(cat file)`) serves as the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyr_driver/test_support.hpp"
#include "vyr_e2e_test/package_file.hpp"
#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_e2e_test::tool_testing::ToolRun;
using vyr_e2e_test::tool_testing::elf_io_failure_report;

// A refused input must not have been held: the whole run stays below this.
// Under AddressSanitizer freed memory stays resident in its quarantine (256
// MiB by default) and every allocation carries its shadow, so a run that
// compiled some kernels before the refused source peaks higher there; an
// input read without an end would still pass any such bound by gigabytes.
#ifdef __SANITIZE_ADDRESS__
constexpr uint64_t peak_limit_kib = (300 + 256) * 1024;
#else
constexpr uint64_t peak_limit_kib = 300 * 1024;
#endif

struct MeasuredRun {
  ToolRun run;
  uint64_t peak_kib = 0;
};

// A pipe whose writer has put `bytes` in and closed its end, named as a
// process substitution names it; the child processes inherit its read end.
class FilledPipe {
 public:
  explicit FilledPipe(const std::vector<uint8_t>& bytes) {
    if (::pipe(ends_) != 0) ADD_FAILURE() << "pipe";
    if (::write(ends_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "write";
    ::close(ends_[1]);
  }
  ~FilledPipe() { ::close(ends_[0]); }
  FilledPipe(const FilledPipe&) = delete;
  FilledPipe& operator=(const FilledPipe&) = delete;
  std::string path() const { return fmt::format("/dev/fd/{}", ends_[0]); }

 private:
  int ends_[2] = {-1, -1};
};

class BoundedInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    vyr_elf::testing::write_bytes(dir_.path() / "config.bin", config_);
    vyr_elf::testing::write_bytes(dir_.path() / "boot.elf", bootloader_);
    auto app = vyr_driver::sim_testing::application(64);
    app.host_exchange.startup_mark = 7;
    auto written = vyr_e2e_test::write_package(app, package_);
    if (!written) ADD_FAILURE() << written.error().message();
  }

  // The arguments of a run of the stored package on the protocol-level card.
  std::vector<std::string> stored(const std::string& configuration, const std::string& bootloader) const {
    return {configuration, "--sdk", vyr_elf::testing::standin_sdk().string(), "--workload", "diagnostic",
            "--device", vyr_e2e_test::tool_testing::protocol_card_device, "--package", package_.string(),
            "--reuse-package", "--bootloader", bootloader};
  }

  // The run with its peak resident memory, which GNU time measures in a
  // process of its own: a child forked from the test would count the test's
  // own memory, which it starts with, too.
  MeasuredRun run_measured(const std::vector<std::string>& args) const {
    std::vector<std::string> timed = {"-f", "%M", "-o", (dir_.path() / "peak").string(),
                                      vyr_e2e_test::tool_testing::protocol_card_tool};
    timed.insert(timed.end(), args.begin(), args.end());
    MeasuredRun measured{vyr_e2e_test::tool_testing::run_executable("/usr/bin/time", dir_.path(), timed)};
    // Its last line holds the number, after a line on a non-zero exit status.
    std::istringstream lines(vyr_e2e_test::tool_testing::slurp(dir_.path() / "peak"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) measured.peak_kib = std::stoull(line.substr(line.find_last_of(' ') + 1));
    }
    if (measured.peak_kib == 0) ADD_FAILURE() << "no peak memory measured";
    return measured;
  }

  vyr_support::testing::ScopedDirectory dir_;
  fs::path package_ = dir_.path() / "stored.vyrexe";
  std::vector<uint8_t> config_ = vyr_driver::sim_testing::config_image({});
  std::vector<uint8_t> bootloader_ = vyr_driver::sim_testing::default_bootloader();
};

TEST_F(BoundedInputs, EndlessInputsAreRefusedWithTheirLimits) {
  struct Case {
    std::string input;
    std::function<std::vector<std::string>(const std::string& device)> args;
    uint64_t limit;
    std::string what;
  };
  const Case cases[] = {
      {"configuration image", [&](const std::string& d) { return stored(d, "boot.elf"); }, 1048588,
       "configuration image"},
      {"bootloader", [&](const std::string& d) { return stored("config.bin", d); }, 1277952, "tile bootloader"},
      {"tile mapping",
       [&](const std::string& d) {
         return std::vector<std::string>{"config.bin", "--sdk", vyr_elf::testing::standin_sdk().string(), "--device",
                                         vyr_e2e_test::tool_testing::protocol_card_device, "--workload", "mlp-smoke",
                                         "--tiles", "64", "--package", (dir_.path() / "new.vyrexe").string(),
                                         "--tile-mapping", d};
       },
       94208, "tile mapping of 1472 tiles"},
  };
  for (const Case& c : cases) {
    for (const std::string device : {"/dev/zero", "/dev/urandom"}) {
      SCOPED_TRACE(c.input + " " + device);
      const MeasuredRun r = run_measured(c.args(device));
      EXPECT_EQ(r.run.status, 1) << r.run.err;
      EXPECT_EQ(r.run.out, "");
      EXPECT_TRUE(r.run.err.ends_with(
          fmt::format("Error: read {0}\n\nCaused by:\n    \"{0}\" is larger than {1} bytes, the most a {2} can hold\n",
                      device, c.limit, c.what)))
          << r.run.err;
      EXPECT_LT(r.peak_kib, peak_limit_kib);
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "new.vyrexe"));
}

// The runtime source, and a device source that a compile reads (here a
// link to the device in a copy of the sources), are read up to 10,223,616
// bytes: one without an end is refused naming it, before the package is
// written.
TEST_F(BoundedInputs, EndlessSourcesAreRefusedWithTheirLimit) {
  const fs::path sources = dir_.path() / "device";
  fs::copy(VYR_DEVICE_DIR, sources);
  fs::remove(sources / "gemm_f16_amp.S");
  fs::create_symlink("/dev/zero", sources / "gemm_f16_amp.S");
  struct Case {
    std::string runtime_source;
    std::string refused;
  };
  const Case cases[] = {
      {"/dev/zero", "/dev/zero"},
      {(sources / "static_runtime.S").string(), (sources / "gemm_f16_amp.S").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    const MeasuredRun r = run_measured({"config.bin", "--sdk", vyr_elf::testing::standin_sdk().string(), "--device",
                                        vyr_e2e_test::tool_testing::protocol_card_device, "--workload", "mlp-smoke",
                                        "--tiles", "64", "--package", (dir_.path() / "new.vyrexe").string(),
                                        "--runtime-source", c.runtime_source});
    EXPECT_EQ(r.run.status, 1) << r.run.err;
    EXPECT_EQ(r.run.out, "");
    EXPECT_TRUE(r.run.err.ends_with(elf_io_failure_report(
        "read " + c.refused,
        fmt::format("\"{}\" is larger than 10223616 bytes, the most a device source can hold", c.refused))))
        << r.run.err;
    EXPECT_LT(r.peak_kib, peak_limit_kib);
    EXPECT_FALSE(fs::exists(dir_.path() / "new.vyrexe"));
  }
}

TEST_F(BoundedInputs, ImagesFromPipesAreReadWhole) {
  const FilledPipe config(config_), bootloader(bootloader_);
  const MeasuredRun r = run_measured(stored(config.path(), bootloader.path()));
  EXPECT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.run.out, fmt::format("package={} tiles=64 hardwareTest=PASS\n", package_.string()));
}

}  // namespace

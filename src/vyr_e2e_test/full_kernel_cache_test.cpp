// Whole runs whose kernel cache lies on a file system of its own that is
// full, or whose object tool cannot write its file: the compile's failure
// names the file and the system's reason.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vyr_e2e_test/tool_testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_e2e_test::tool_testing::ToolRun;
using vyr_e2e_test::tool_testing::run_executable;

constexpr const char* full_cache_config = VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg";

// A small memory file system mounted at `path` while this lives (mounting
// needs root, or the right to mount).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& path) : path_(path) {
    fs::create_directory(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) error_ = errno;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (error_ == 0) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // The mount's error, 0 when it is mounted.
  int error() const { return error_; }

  // Fills the file system with one file until a write fails; the error of
  // that write.
  int fill() const {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::array<char, 4096> block{};
    int error = 0;
    while (error == 0) {
      if (::write(fd, block.data(), block.size()) < 0) error = errno;
    }
    ::close(fd);
    return error;
  }

 private:
  fs::path path_;
  int error_ = 0;
};

// The lines of `text` that begin with `start` and end with `end`.
std::vector<std::string> lines_between(const std::string& text, const std::string& start, const std::string& end) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(start) && line.ends_with(end)) found.push_back(line);
  }
  return found;
}

// A kernel cache root on a full file system: the run ends with status 1,
// the compiler's line naming the file it could not write and "No space
// left on device", under the tool's failure; no package is written and no
// build directory is left. The same root with room for the kernels passes.
TEST(FullKernelCache, TheCompilersErrorSaysNoSpaceLeftOnDevice) {
  vyr_support::testing::ScopedDirectory dir;
  struct Case {
    const char* label;
    bool full;
  };
  for (const Case c : {Case{"room for the kernels", false}, Case{"full", true}}) {
    SCOPED_TRACE(c.label);
    const fs::path mount_point = dir.path() / (c.full ? "full" : "room");
    const SmallFileSystem small(mount_point);
    if (small.error() != 0) GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(small.error());
    if (c.full) {
      ASSERT_EQ(small.fill(), ENOSPC);
    }
    const fs::path root = mount_point / "kc";
    const fs::path package = dir.path() / "a.vyrexe";
    fs::remove(package);
    const std::vector<std::string> run = {"240",      VYR_TESTS_EXECUTABLE, full_cache_config,
                                          "--sdk",    vyr_elf::testing::standin_sdk().string(),
                                          "--device", "sim:k537",           "--workload",
                                          "diagnostic", "--tiles",          "64",
                                          "--package", package.string()};
    const ToolRun r = run_executable("/usr/bin/timeout", dir.path(), run, {"VYR_KERNEL_CACHE=" + root.string()});
    std::vector<std::string> left;
    for (const std::string& name : vyr_support::testing::entry_names(root)) {
      if (name.starts_with(".kernel-build-")) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, " "));
    if (!c.full) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("hardwareTest=PASS"), std::string::npos) << r.out;
      EXPECT_TRUE(lines_between(r.err, "tamc:", "").empty()) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_between(r.err, fmt::format("tamc: cannot write {}/.kernel-build-", root.string()),
                            "/kernel.tb: No space left on device")
                  .size(),
              1u)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("Error: ELF processing failed: tool failed: tamc exited with exit status: 1\n\nCaused "
                                "by:\n    tool failed: tamc exited with exit status: 1\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(package));
  }
}

// The object tool, behind a script that lets it write no byte into any
// file (its messages reach the run's standard error through a pipe, which
// the limit does not touch): the run ends with status 1, the tool's line
// naming the file of the build directory its standard output was
// redirected to and "File too large", under the tool's failure; no package
// is written and no build directory is left.
TEST(KernelCacheWrites, TheObjectToolsFailedWriteNamesTheFileOfTheBuildDirectory) {
  vyr_support::testing::ScopedDirectory dir;
  const fs::path bin = dir.path() / "sdk" / "bin";
  fs::create_directories(bin);
  const fs::path tool = vyr_elf::testing::standin_sdk() / "bin" / "tam-objdump";
  for (const auto& file : fs::directory_iterator(vyr_elf::testing::standin_sdk() / "bin")) {
    if (file.path().filename() != "tam-objdump") fs::create_symlink(file.path(), bin / file.path().filename());
  }
  {
    std::ofstream script(bin / "tam-objdump");
    script << "#!/bin/bash\n"
           << "exec 3> >(exec cat >&2)\n"
           << "copier=$!\n"
           << "(trap '' XFSZ; ulimit -f 0; exec " << tool.string() << " \"$@\" 2>&3 3>&-)\n"
           << "status=$?\n"
           << "exec 3>&-\n"
           << "wait $copier\n"
           << "exit $status\n";
  }
  ASSERT_EQ(::chmod((bin / "tam-objdump").c_str(), 0755), 0);
  const fs::path root = fs::canonical(dir.path()) / "kc";
  const fs::path package = dir.path() / "a.vyrexe";
  const std::vector<std::string> run = {"240",        VYR_TESTS_EXECUTABLE, full_cache_config,
                                        "--sdk",      (dir.path() / "sdk").string(),
                                        "--device",   "sim:k537",           "--workload",
                                        "diagnostic", "--tiles",            "64",
                                        "--package",  package.string()};
  const ToolRun r = run_executable("/usr/bin/timeout", dir.path(), run, {"VYR_KERNEL_CACHE=" + root.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(lines_between(r.err, fmt::format("tam-objdump: cannot write {}/.kernel-build-", root.string()),
                          "/kernel.o: File too large")
                .size(),
            1u)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Error: ELF processing failed: tool failed: tam-objdump extract exited with exit "
                              "status: 1\n\nCaused by:\n    tool failed: tam-objdump extract exited with exit status: 1\n"))
      << r.err;
  std::vector<std::string> left;
  for (const std::string& name : vyr_support::testing::entry_names(root)) {
    if (name.starts_with(".kernel-build-")) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, " "));
  EXPECT_FALSE(fs::exists(package));
}

}  // namespace

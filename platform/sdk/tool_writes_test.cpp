// The stand-in SDK tools name the system's error on every write that fails:
// the compiler's output file, and the object tool's standard output.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path bin = fs::path(VYR_STANDIN_SDK_DIR) / "bin";

struct Ended {
  int status = -1;  // the exit status, -1 when it did not exit
  std::string err;
};

// Runs `arguments` (the program first) with its standard output written to
// `output` and its standard error collected.
Ended run(const std::vector<std::string>& arguments, const fs::path& output, const fs::path& err) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || error < 0 || ::dup2(out, 1) < 0 || ::dup2(error, 2) < 0) ::_exit(126);
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return {};
  std::ifstream in(err);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(std::istreambuf_iterator<char>(in), {})};
}

// Each tool writing to the full device (every write fails with ENOSPC)
// ends with status 1 naming what it wrote and the system's reason; the
// same command writing to a file ends well and says nothing.
TEST(StandinTools, AFailedWriteNamesTheSystemsError) {
  vyr_support::testing::ScopedDirectory dir;
  const fs::path source = dir.path() / "k.S";
  std::ofstream(source) << ".routine copy_u64, copy_u64\n.word 1\n";
  const fs::path compiled = dir.path() / "k.tb";
  const fs::path err = dir.path() / "err";
  const std::string tamc = (bin / "tamc").string();
  const std::string objdump = (bin / "tam-objdump").string();
  struct Case {
    std::string label;
    std::vector<std::string> arguments;
    fs::path output;  // standard output
    int status;
    std::string err;
  };
  const std::string full = "No space left on device";
  const std::vector<Case> cases = {
      {"tamc to a file", {tamc, "--target", "vyr21", source.string(), "-o", compiled.string()}, "/dev/null", 0, ""},
      {"tamc to the full device", {tamc, "--target", "vyr21", source.string(), "-o", "/dev/full"}, "/dev/null", 1,
       "tamc: cannot write /dev/full: " + full + "\n"},
      {"tamc to a missing directory",
       {tamc, "--target", "vyr21", source.string(), "-o", (dir.path() / "none" / "k.tb").string()}, "/dev/null", 1,
       "tamc: cannot write " + (dir.path() / "none" / "k.tb").string() + ": No such file or directory\n"},
      {"extract to a file", {objdump, "extract", "vyr21", compiled.string()}, dir.path() / "k.o", 0, ""},
      {"extract to the full device", {objdump, "extract", "vyr21", compiled.string()}, "/dev/full", 1,
       "tam-objdump: cannot write standard output: " + full + "\n"},
      {"metadata to a file", {objdump, "metadata", "vyr21", compiled.string()}, dir.path() / "k.json", 0, ""},
      {"metadata to the full device", {objdump, "metadata", "vyr21", compiled.string()}, "/dev/full", 1,
       "tam-objdump: cannot write standard output: " + full + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Ended ended = run(c.arguments, c.output, err);
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.err, c.err);
  }
  EXPECT_GT(fs::file_size(dir.path() / "k.o"), 0u);
}

}  // namespace

// The stand-in SDK tools name the system's error on every write that fails:
// the compiler's output file, and the object tool's standard output, by the
// file it was redirected to where that is a regular file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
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
// `output` (its name removed once it is open when `unlinked`) and its
// standard error collected through a pipe; with `size_limit`, every file it
// writes may hold that many bytes at most, a write past that failing with
// "File too large" (SIGXFSZ ignored, as the program inherits it).
Ended run(const std::vector<std::string>& arguments, const fs::path& output,
          std::optional<rlim_t> size_limit = std::nullopt, bool unlinked = false) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(channel[1], 2) < 0) ::_exit(126);
    if (unlinked && ::unlink(output.c_str()) != 0) ::_exit(126);
    if (size_limit) {
      const rlimit limit{*size_limit, *size_limit};
      if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(channel[1]);
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return {};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// Each tool writing to the full device (every write fails with ENOSPC) or
// to a file past the size limit ends with status 1 naming what it wrote
// and the system's reason: the object tool names the file its standard
// output is, and says "standard output" for a device or a file no longer at
// its name. The same command writing to a file ends well and says nothing.
TEST(StandinTools, AFailedWriteNamesTheSystemsError) {
  vyr_support::testing::ScopedDirectory dir;
  const fs::path source = dir.path() / "k.S";
  std::ofstream(source) << ".routine copy_u64, copy_u64\n.word 1\n";
  const fs::path compiled = dir.path() / "k.tb";
  const std::string tamc = (bin / "tamc").string();
  const std::string objdump = (bin / "tam-objdump").string();
  struct Case {
    std::string label;
    std::vector<std::string> arguments;
    fs::path output;  // standard output
    int status;
    std::string err;
    std::optional<rlim_t> size_limit = std::nullopt;
    bool unlinked = false;
  };
  const std::string full = "No space left on device";
  const std::string too_large = "File too large";
  // The object tool names the file as the system resolves its path.
  const fs::path resolved = fs::canonical(dir.path());
  const fs::path limited_object = resolved / "limited.o";
  const fs::path limited_metadata = resolved / "limited.json";
  const fs::path limited_compiled = resolved / "limited.tb";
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
      {"tamc to a file past the size limit",
       {tamc, "--target", "vyr21", source.string(), "-o", limited_compiled.string()}, "/dev/null", 1,
       "tamc: cannot write " + limited_compiled.string() + ": " + too_large + "\n", 0},
      {"extract to a file past the size limit", {objdump, "extract", "vyr21", compiled.string()}, limited_object, 1,
       "tam-objdump: cannot write " + limited_object.string() + ": " + too_large + "\n", 0},
      {"metadata to a file past the size limit", {objdump, "metadata", "vyr21", compiled.string()}, limited_metadata,
       1, "tam-objdump: cannot write " + limited_metadata.string() + ": " + too_large + "\n", 0},
      {"extract to a file within the size limit", {objdump, "extract", "vyr21", compiled.string()}, limited_object, 0,
       "", 1 << 20},
      {"extract to a removed file past the size limit", {objdump, "extract", "vyr21", compiled.string()},
       dir.path() / "removed.o", 1, "tam-objdump: cannot write standard output: " + too_large + "\n", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Ended ended = run(c.arguments, c.output, c.size_limit, c.unlinked);
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.err, c.err);
  }
  EXPECT_GT(fs::file_size(dir.path() / "k.o"), 0u);
}

}  // namespace

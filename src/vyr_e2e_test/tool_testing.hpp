// Runs the `vyr-tests` executable as a child process for the tests of the
// whole tool: a clean environment, a working directory of the test's, and
// its exit status and output collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vyr_e2e_test/memory_room.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/ending_signals.hpp"
#include "vyr_support/testing/files.hpp"

namespace vyr_e2e_test::tool_testing {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The command built for these tests with a protocol-level card (it loads
// images and runs nothing) that this device path opens
// (bin/vyr_tests_protocol_card.cpp); the shipped command refuses the path.
inline constexpr const char* protocol_card_tool = VYR_TESTS_PROTOCOL_CARD_EXECUTABLE;
inline constexpr const char* protocol_card_device = "sim:protocol-level";

// The variables a child takes from the test's own environment: the
// sanitizers' options, so that a sanitized run's settings and suppressions
// reach the tool too.
inline constexpr const char* inherited_variables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                                      "TSAN_OPTIONS", "MSAN_OPTIONS"};

// A clean environment: the search path, the tests' kernel cache, the
// inherited variables that are set, then `env`, whose entries replace those
// of the same name.
inline std::vector<std::string> child_environment(const std::vector<std::string>& env) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "VYR_KERNEL_CACHE=" VYR_TEST_KERNEL_CACHE};
  for (const char* name : inherited_variables) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& entry : env) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
    environment.push_back(entry);
  }
  return environment;
}

// Where a child's standard output goes: a file the run collects, the full
// device (every write fails with "No space left on device"), nowhere (the
// descriptor closed), or a pipe the run reads to its end (as `| cat`).
enum class Output : uint8_t { Collected, FullDevice, Closed, Piped };

// The limits a child runs under, in bytes, RLIM_INFINITY for none; one not
// given stays as the test's.
struct Limits {
  // Its address space (as `ulimit -v` limits it).
  std::optional<rlim_t> address_space = std::nullopt;
  // Its stack (as `ulimit -s` does).
  std::optional<rlim_t> stack = std::nullopt;
  // Its data segment (as `ulimit -d` does).
  std::optional<rlim_t> data_segment = std::nullopt;
};

// Starts `executable` in `dir` with only the given environment variables
// added to a clean one (child_environment); its standard output goes as
// `output` says (a pipe: into `pipe_ends[1]`) and its error to the file
// `stderr` there; it runs under `limits`, with the signals that end a run
// at their default actions and unblocked, whatever this process has. Its
// process id, -1 when there is no child.
inline pid_t start_executable(const std::string& executable, const std::filesystem::path& dir,
                              const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                              Output output = Output::Collected, const Limits& limits = {},
                              const int (&pipe_ends)[2] = {-1, -1}) {
  const std::filesystem::path out = dir / "stdout", err = dir / "stderr";
  std::vector<std::string> environment = child_environment(env);
  std::vector<char*> envp;
  for (auto& v : environment) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {executable};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    if (output == Output::Closed) {
      ::close(1);
    } else if (output == Output::Piped) {
      ::dup2(pipe_ends[1], 1);
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
    } else {
      int o = output == Output::FullDevice ? ::open("/dev/full", O_WRONLY)
                                           : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    const struct {
      int resource;
      std::optional<rlim_t> bytes;
      int status;
    } set[] = {{RLIMIT_AS, limits.address_space, 122},
               {RLIMIT_STACK, limits.stack, 123},
               {RLIMIT_DATA, limits.data_segment, 124}};
    for (const auto& s : set) {
      if (!s.bytes) continue;
      const struct rlimit limit = {*s.bytes, *s.bytes};
      if (::setrlimit(s.resource, &limit) != 0) ::_exit(s.status);
    }
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : vyr_support::ending_signals) {
      ::signal(signal, SIG_DFL);
      sigaddset(&ending, signal);
    }
    ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(121);
  }
  return pid;
}

// Runs `executable` as start_executable starts it and waits for it: its
// exit status (-1 when a signal ended it) and output.
inline ToolRun run_executable(const std::string& executable, const std::filesystem::path& dir,
                              const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                              Output output = Output::Collected, const Limits& limits = {}) {
  int pipe_ends[2] = {-1, -1};
  if (output == Output::Piped && ::pipe(pipe_ends) != 0) return {};
  const pid_t pid = start_executable(executable, dir, args, env, output, limits, pipe_ends);
  std::string piped;
  if (output == Output::Piped) {
    ::close(pipe_ends[1]);
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<size_t>(n));
    ::close(pipe_ends[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string collected = output == Output::Collected ? slurp(dir / "stdout") : piped;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, collected, slurp(dir / "stderr")};
}

// While it lives, the processes this one starts load OpenBLAS with one
// thread, as the tool loads it, which starts none of its own; the setting
// before is put back after. For a death test whose child reads what its
// process counts against a memory limit (its mapped address space, its
// data) or sets a limit from it: that child is the test executable started
// again, which links OpenBLAS, and OpenBLAS left to itself starts a pool of
// threads as it loads, each mapping a 128 MiB buffer whenever it is first
// scheduled, between two readings or after a limit set from one.
class ChildrenLoadOneBlasThread {
 public:
  ChildrenLoadOneBlasThread() {
    if (const char* value = std::getenv(name)) before_ = value;
    ::setenv(name, "1", 1);
  }
  ~ChildrenLoadOneBlasThread() {
    if (before_) {
      ::setenv(name, before_->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ChildrenLoadOneBlasThread(const ChildrenLoadOneBlasThread&) = delete;
  ChildrenLoadOneBlasThread& operator=(const ChildrenLoadOneBlasThread&) = delete;

 private:
  static constexpr const char* name = "OPENBLAS_NUM_THREADS";
  std::optional<std::string> before_;
};

// Limits this process's address space (as `ulimit -v` does) to what it has
// mapped and `room` bytes more, for the child of a death test (one started
// under ChildrenLoadOneBlasThread); ends the process with status 3 when it
// cannot.
inline void leave_address_space(rlim_t room) {
  const auto mapped = mapped_address_space();
  rlimit limit{};
  if (!mapped || ::getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  limit.rlim_cur = static_cast<rlim_t>(*mapped) + room;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
}

// Runs the `vyr-tests` executable (or the protocol-level card's build of it)
// as run_executable does.
inline ToolRun run_tool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}, const char* executable = VYR_TESTS_EXECUTABLE,
                        Output output = Output::Collected) {
  return run_executable(executable, dir, args, env, output);
}

// Why user nobody cannot run the tool here, empty when it can: only root
// can run it as another user, and that user must reach the tool, its
// configuration and the SDK, which a build inside a private directory (such
// as root's home) keeps from it.
inline std::string nobody_cannot_run() {
  if (::geteuid() != 0) return "runs the tool as another user, which only root can";
  const std::string reachable = vyr_support::testing::as_user(65534, [] {
    const bool reached = ::access(VYR_TESTS_EXECUTABLE, X_OK) == 0 &&
                         ::access(VYR_PROJECT_DIR "/platform/sim/k537.vyrcfg", R_OK) == 0 &&
                         ::access((vyr_elf::testing::standin_sdk() / "bin" / "tamc").c_str(), X_OK) == 0;
    return std::string(reached ? "reached" : "not reached");
  });
  return reachable == "reached" ? "" : "user nobody cannot reach the build: " + reachable;
}

// A run of the command `timeout_args` (the arguments of /usr/bin/timeout:
// its limit, the command and the command's arguments) in `dir` as user
// nobody, with `env` as run_executable takes it.
inline ToolRun run_as_nobody_in(const std::filesystem::path& dir, const std::vector<std::string>& timeout_args,
                                const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/timeout"};
  args.insert(args.end(), timeout_args.begin(), timeout_args.end());
  return run_executable("/usr/bin/setpriv", dir, args, env);
}

// How the tool's report ends when a kernel build fails on a file: the
// build's ELF error over the toolchain's I/O error over `context` (what was
// done to which file, "read {path}") over `reason`, each error's text shown
// again as the cause of the one above it.
inline std::string elf_io_failure_report(std::string_view context, std::string_view reason) {
  return fmt::format(
      "Error: ELF processing failed: I/O error: {0}\n\nCaused by:\n    0: I/O error: {0}\n    1: {0}\n    2: {1}\n",
      context, reason);
}

}  // namespace vyr_e2e_test::tool_testing

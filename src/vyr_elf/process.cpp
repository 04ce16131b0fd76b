#include "vyr_elf/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vyr_elf/running_tools.hpp"
#include "vyr_support/files/error.hpp"

extern char** environ;

namespace vyr_elf {

using vyr_support::files::IoError;
using vyr_support::files::failed_on;

namespace {

// The context of a command that could not be started: "start {program}".
constexpr std::string_view start_verb = "start";

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Starts the child as the leader of a process group of its own (see
// RunningTool), with no signal blocked but the terminal's stop signals for
// a process outside its foreground group, whatever the calling thread
// blocks: a thread that has a device open blocks every signal, and a tool
// started from it must still end by SIGINT or SIGTERM. With those two
// blocked, the tool writes its messages to the terminal as it would from
// the run's own group, also under `stty tostop`, instead of stopping there
// for good; a read of the terminal fails instead of stopping it.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    sigset_t stops;
    ok_ = posix_spawnattr_init(&attributes_) == 0;
    if (ok_ && (sigemptyset(&stops) != 0 || sigaddset(&stops, SIGTTIN) != 0 || sigaddset(&stops, SIGTTOU) != 0 ||
                posix_spawnattr_setsigmask(&attributes_, &stops) != 0 ||
                posix_spawnattr_setpgroup(&attributes_, 0) != 0 ||
                posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) != 0)) {
      posix_spawnattr_destroy(&attributes_);
      ok_ = false;
    }
  }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", status, status);
}

std::expected<void, ElfError> run(const Command& command, std::string_view label) {
  std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> arguments = command.arguments;  // argv wants mutable texts
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto not_started = [&](int code) {
    return std::unexpected(ElfError(failed_on(start_verb, command.program, code)));
  };
  FileActions actions;
  if (!actions.ok()) return not_started(ENOMEM);
  if (command.standard_output >= 0) {
    int rc = posix_spawn_file_actions_adddup2(actions.get(), command.standard_output, STDOUT_FILENO);
    if (rc != 0) return not_started(rc);
  }
  if (command.working_directory >= 0) {
    int rc = posix_spawn_file_actions_addfchdir_np(actions.get(), command.working_directory);
    if (rc != 0) return not_started(rc);
  }

  const SpawnAttributes attributes;
  if (!attributes.ok()) return not_started(ENOMEM);

  RunningTool tool;
  int rc = tool.start([&](pid_t& pid) {
    return posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  });
  if (rc != 0) return not_started(rc);

  auto status = tool.wait();
  if (!status) return std::unexpected(IoError::from_errno(status.error()));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", label, exit_status_text(*status))));
}

bool start_lacked_a_process(const ElfError& error) {
  if (error.kind() != ElfError::Kind::Io) return false;
  const auto* io = dynamic_cast<const IoError*>(error.cause());
  if (io == nullptr || io->code() != EAGAIN) return false;
  const std::string context = io->message();
  return context.size() > start_verb.size() && context.starts_with(start_verb) && context[start_verb.size()] == ' ';
}

}  // namespace vyr_elf

// Test helpers for runs ended by a signal: a child's signals at their
// default actions, the ids its tools tell through a FIFO, the processes a
// run leaves when it ends, taken in, watched and always killed and reaped
// in the end, and what those tools write.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vyr_support/testing/files.hpp"

namespace vyr_support::testing {

// A descriptor that stands for process `id` until it is closed, whatever
// becomes of the id (the C library declares no wrapper that links from
// C++ here).
inline int process_descriptor(pid_t id) { return static_cast<int>(::syscall(SYS_pidfd_open, id, 0)); }
inline int kill_through(int descriptor) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0));
}

// The milliseconds from now until `deadline`, 0 once it has passed: a
// poll's timeout.
inline int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// A FIFO made at `path` that tools write their ids into, one or more on a
// line ("$$" in a script, written with one `echo`). Held open for reading
// and writing, so that a writer's close never ends what is read.
class IdFifo {
 public:
  explicit IdFifo(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~IdFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  IdFifo(const IdFifo&) = delete;
  IdFifo& operator=(const IdFifo&) = delete;

  // The ids on each of the next `lines` lines, waiting for each at most
  // until `limit` has passed and only while `run` (a child of this process,
  // not reaped) runs: fewer lines when the run ended or the limit passed
  // first.
  std::vector<std::vector<pid_t>> next(size_t lines, pid_t run, std::chrono::milliseconds limit) {
    std::vector<std::vector<pid_t>> read;
    const int run_fd = process_descriptor(run);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read.size() < lines && fd_ >= 0 && run_fd >= 0) {
      if (const auto line = take_line()) {
        read.push_back(ids_on(*line));
        continue;
      }
      pollfd waits[2] = {{fd_, POLLIN, 0}, {run_fd, POLLIN, 0}};
      if (::poll(waits, 2, milliseconds_until(deadline)) <= 0 || waits[1].revents != 0) break;
      if (!fill()) break;
    }
    if (run_fd >= 0) ::close(run_fd);
    return read;
  }

 private:
  // Whether anything was read.
  bool fill() {
    char buffer[512];
    bool any = false;
    for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0; any = true) {
      pending_.append(buffer, static_cast<size_t>(n));
    }
    return any;
  }

  std::optional<std::string> take_line() {
    const size_t end = pending_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

  static std::vector<pid_t> ids_on(const std::string& line) {
    std::vector<pid_t> ids;
    std::istringstream words(line);
    for (pid_t id = 0; words >> id;) ids.push_back(id);
    return ids;
  }

  int fd_ = -1;
  std::string pending_;
};

// While one lives, this process takes in the processes that its ending
// descendants leave (PR_SET_CHILD_SUBREAPER): once a run has ended, every
// process it left is this process's child, and no other process can reap
// it, so its id stays its own until this one reaps it. Destroyed, it kills
// and reaps the run if it is still there, then every child this process
// has gained since (what the run left, told or not), so a test leaves no
// process behind, whether it failed or not.
class LeftProcesses {
 public:
  LeftProcesses() : earlier_children_(children()) {
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~LeftProcesses() {
    if (run_ > 0) {
      ::kill(run_, SIGKILL);
      ::waitpid(run_, nullptr, 0);
    }
    take_left();
    for (const Taken& t : taken_) {
      kill_through(t.fd);
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(t.fd), &info, WEXITED);
      ::close(t.fd);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
  }
  LeftProcesses(const LeftProcesses&) = delete;
  LeftProcesses& operator=(const LeftProcesses&) = delete;

  // The run, a child of this process: killed in the end if the test has
  // not reaped it by then.
  void watch_run(pid_t run) { run_ = run; }

  // Waits for the run and gives its wait status.
  int run_status() {
    int status = -1;
    if (run_ > 0 && ::waitpid(run_, &status, 0) == run_) run_ = -1;
    return status;
  }

  // Takes in every child this process has gained since this was made and
  // not taken yet: once the run has ended, what it left.
  void take_left() {
    for (pid_t id : children()) {
      if (std::find(earlier_children_.begin(), earlier_children_.end(), id) != earlier_children_.end() || has(id)) {
        continue;
      }
      // A child's id stays its own until this process reaps it.
      if (const int fd = process_descriptor(id); fd >= 0) taken_.push_back({id, fd});
    }
  }

  // The ids taken that had not ended by `deadline`, waited for until then.
  std::vector<pid_t> running_at(std::chrono::steady_clock::time_point deadline) const {
    std::vector<pid_t> running;
    for (const Taken& t : taken_) {
      pollfd wait{t.fd, POLLIN, 0};
      if (::poll(&wait, 1, milliseconds_until(deadline)) <= 0) running.push_back(t.id);
    }
    return running;
  }

  // Whether `id` is taken.
  bool has(pid_t id) const {
    return std::any_of(taken_.begin(), taken_.end(), [&](const Taken& t) { return t.id == id; });
  }

  // Reaps every process taken, killing any still running: "<id>: <how it
  // ended>" for each that did not end by `signal` on its own.
  std::vector<std::string> reaped_not_by(int signal) {
    std::vector<std::string> others;
    for (const Taken& t : taken_) {
      pollfd ended{t.fd, POLLIN, 0};
      if (::poll(&ended, 1, 0) <= 0) {
        others.push_back(std::to_string(t.id) + ": still running");
        kill_through(t.fd);
      }
      siginfo_t info{};
      const bool reaped = ::waitid(P_PIDFD, static_cast<id_t>(t.fd), &info, WEXITED) == 0;
      const int error = errno;
      ::close(t.fd);
      const bool killed = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
      if (!reaped) {
        others.push_back(std::to_string(t.id) + ": not reaped: " + std::strerror(error));
      } else if (!killed) {
        others.push_back(std::to_string(t.id) + ": exit status " + std::to_string(info.si_status));
      } else if (info.si_status != signal) {
        others.push_back(std::to_string(t.id) + ": signal " + std::to_string(info.si_status) + " (" +
                         ::strsignal(info.si_status) + ")");
      }
    }
    taken_.clear();
    return others;
  }

 private:
  struct Taken {
    pid_t id;
    int fd;
  };

  // This process's children, of every thread of it.
  static std::vector<pid_t> children() {
    std::vector<pid_t> ids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream list(task.path() / "children");
      for (pid_t id = 0; list >> id;) ids.push_back(id);
    }
    return ids;
  }

  std::vector<pid_t> earlier_children_;
  int was_subreaper_ = 0;
  pid_t run_ = -1;
  std::vector<Taken> taken_;
};

// The names in `dir` that begin with `start`, sorted.
inline std::vector<std::string> names_starting(const std::filesystem::path& dir, std::string_view start) {
  std::vector<std::string> names = entry_names(dir);
  std::erase_if(names, [&](const std::string& name) { return !name.starts_with(start); });
  return names;
}

// For a child process that must end by a signal: each of `signals` at its
// default action and unblocked on this thread, and no core file.
inline void end_by_default(std::initializer_list<int> signals) {
  sigset_t unblocked;
  sigemptyset(&unblocked);
  for (int signal : signals) {
    ::signal(signal, SIG_DFL);
    sigaddset(&unblocked, signal);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

// While one lives, each of `signals` has its default action in this
// process, whatever the caller left it (a script's background job and
// `nohup` start it ignored), so that a tool started meanwhile, which
// inherits an ignored signal, can end by it; destroyed, each gets back the
// action it had.
class DefaultActions {
 public:
  explicit DefaultActions(std::initializer_list<int> signals) {
    struct sigaction by_default{};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    for (int signal : signals) {
      struct sigaction earlier{};
      if (::sigaction(signal, &by_default, &earlier) == 0) earlier_.emplace_back(signal, earlier);
    }
  }
  ~DefaultActions() {
    for (const auto& [signal, action] : earlier_) ::sigaction(signal, &action, nullptr);
  }
  DefaultActions(const DefaultActions&) = delete;
  DefaultActions& operator=(const DefaultActions&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> earlier_;
};

// Lets every tool still waiting for a line on the FIFO `resume` go on, and
// waits until the processes `left` took end, so that what a tool that
// survived its run writes is there once this returns.
inline void let_waiting_tools_go_on(const std::filesystem::path& resume, const LeftProcesses& left) {
  const int fd = ::open(resume.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // no reader: no tool is waiting
  const std::string lines(64, '\n');
  const bool written = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  static_cast<void>(written);
  ::close(fd);
  left.running_at(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

}  // namespace vyr_support::testing

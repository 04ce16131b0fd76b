#include "vyr_support/files/interrupt_cleanup.hpp"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>

namespace vyr_support::files {

namespace {

constexpr std::array<int, 4> ending_signals{SIGHUP, SIGINT, SIGQUIT, SIGTERM};

std::mutex cleanup_owner;
// What the handler reads: the file's name and identity, valid while
// `armed` is set, and the actions the signals had before the cleanup took
// them over.
char armed_file[PATH_MAX];
dev_t armed_device = 0;
ino_t armed_inode = 0;
std::atomic<bool> armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");
std::array<struct sigaction, ending_signals.size()> earlier_actions{};
std::array<bool, ending_signals.size()> taken_over{};

void remove_armed_file(int signal) {
  const int saved_errno = errno;
  // The name is removed only while it names the file armed: another
  // process may have put a file of its own there since.
  struct stat named{};
  if (armed.load() && ::lstat(armed_file, &named) == 0 && named.st_dev == armed_device &&
      named.st_ino == armed_inode) {
    ::unlink(armed_file);
  }
  for (size_t i = 0; i < ending_signals.size(); ++i) {
    if (ending_signals[i] == signal) ::sigaction(signal, &earlier_actions[i], nullptr);
  }
  // The signal stays blocked until this handler returns and is then
  // delivered under the earlier action.
  ::raise(signal);
  errno = saved_errno;
}

bool ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

InterruptCleanup::InterruptCleanup() : lock_(cleanup_owner) {
  struct sigaction cleanup{};
  cleanup.sa_handler = remove_armed_file;
  sigemptyset(&cleanup.sa_mask);
  // A second ending signal waits until the first has removed the file.
  for (int signal : ending_signals) sigaddset(&cleanup.sa_mask, signal);
  cleanup.sa_flags = SA_RESTART;
  for (size_t i = 0; i < ending_signals.size(); ++i) {
    ::sigaction(ending_signals[i], nullptr, &earlier_actions[i]);
    taken_over[i] = !ignored(earlier_actions[i]);
    if (taken_over[i]) ::sigaction(ending_signals[i], &cleanup, nullptr);
  }
}

InterruptCleanup::~InterruptCleanup() {
  armed.store(false);
  for (size_t i = 0; i < ending_signals.size(); ++i) {
    if (taken_over[i]) ::sigaction(ending_signals[i], &earlier_actions[i], nullptr);
  }
}

void InterruptCleanup::arm(const std::filesystem::path& file, int fd) {
  armed.store(false);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return;
  // Absolute, so that the handler removes the same file whatever the
  // working directory is by then.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  const std::string& text = absolute.native();
  if (text.size() >= sizeof armed_file) return;
  std::memcpy(armed_file, text.c_str(), text.size() + 1);
  armed_device = opened.st_dev;
  armed_inode = opened.st_ino;
  armed.store(true);
}

void InterruptCleanup::disarm() { armed.store(false); }

}  // namespace vyr_support::files

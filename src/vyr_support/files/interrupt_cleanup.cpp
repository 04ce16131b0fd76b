#include "vyr_support/files/interrupt_cleanup.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vyr_support::files {

namespace {

constexpr std::array<int, 4> ending_signals{SIGHUP, SIGINT, SIGQUIT, SIGTERM};

std::mutex cleanup_owner;
// What the handler reads: the file, valid while `armed` is set, and the
// actions the signals had before the cleanup took them over.
char armed_file[PATH_MAX];
std::atomic<bool> armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");
std::array<struct sigaction, ending_signals.size()> earlier_actions{};
std::array<bool, ending_signals.size()> taken_over{};

void remove_armed_file(int signal) {
  const int saved_errno = errno;
  if (armed.load()) ::unlink(armed_file);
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

void InterruptCleanup::arm(const std::filesystem::path& file) {
  armed.store(false);
  // Absolute, so that the handler removes the same file whatever the
  // working directory is by then.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  const std::string& text = absolute.native();
  if (text.size() >= sizeof armed_file) return;
  std::memcpy(armed_file, text.c_str(), text.size() + 1);
  armed.store(true);
}

}  // namespace vyr_support::files

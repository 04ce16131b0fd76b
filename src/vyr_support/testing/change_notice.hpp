// A directory's change notice (dnotify) as a test's way into the instant
// right after a name is made in it: a handler that runs then, in the
// process that made the name, before its next step.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vyr_support::testing {

// Has `handler` run, as the handler of SIGUSR1, each time a name is made
// in the directory open as `noticed`, until `::fcntl(noticed, F_NOTIFY, 0)`
// ends it. The notice is delivered to the thread that made the change: a
// child process has that one thread only. The signal is let through
// whatever mask the caller gave the process. Empty, or what kept the
// notice from being set.
inline std::string notice_creations(int noticed, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigset_t notice{};
  sigemptyset(&notice);
  sigaddset(&notice, SIGUSR1);
  if (::sigaction(SIGUSR1, &action, nullptr) != 0 || ::pthread_sigmask(SIG_UNBLOCK, &notice, nullptr) != 0 ||
      ::fcntl(noticed, F_SETSIG, SIGUSR1) != 0 || ::fcntl(noticed, F_NOTIFY, DN_CREATE | DN_MULTISHOT) != 0) {
    return std::string("no change notice: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace vyr_support::testing

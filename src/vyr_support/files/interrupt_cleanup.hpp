// Removing a half-written file when a signal ends the process mid-write.
#pragma once

#include <filesystem>
#include <mutex>

namespace vyr_support::files {

// While one lives, a signal that ends the process (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM) first removes the file it was armed with and then takes the
// action it had before: under the default action the process still ends by
// that signal. A signal the process ignores stays ignored. The handler only
// unlinks a path kept in a static buffer, re-installs the earlier action
// and raises the signal again, all async-signal-safe. One lives at a time:
// a second waits until the first is destroyed.
class InterruptCleanup {
 public:
  InterruptCleanup();
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

  // The file to remove from now on, in place of any earlier one. A path too
  // long for the buffer is not removed (the next write's sweep of stale
  // temporaries removes it).
  void arm(const std::filesystem::path& file);

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vyr_support::files

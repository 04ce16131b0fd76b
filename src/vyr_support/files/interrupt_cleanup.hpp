// Removing a half-written file when a signal ends the process mid-write.
#pragma once

#include <filesystem>
#include <mutex>

#include "vyr_support/ending_signals.hpp"

namespace vyr_support::files {

// While one lives, a signal that ends the process (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM) first removes the file it was armed with and then takes the
// action it had before (OnEndingSignal): under the default action the
// process still ends by that signal. A signal the process ignores stays
// ignored. The handler removes the armed name only while it still names the
// very file armed (its device and inode, asked with lstat), so a file
// another process put at that name since stays; it only asks and unlinks,
// both async-signal-safe. One lives at a time: a second waits until the
// first is destroyed.
class InterruptCleanup {
 public:
  InterruptCleanup();
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

  // The file to remove from now on, in place of any earlier one: `file`,
  // the name of the file open as `fd`, which this process has just created
  // there. Armed only once the file exists, so the name of a file another
  // process holds is never armed. Left unarmed when `fd` cannot be asked
  // for its identity or the path is too long for the handler's buffer (the
  // next write's sweep of stale temporaries removes such a file).
  void arm(const std::filesystem::path& file, int fd);

  // No file to remove from now on: the armed one was renamed into place or
  // removed.
  void disarm();

 private:
  std::unique_lock<std::mutex> lock_;
  vyr_support::OnEndingSignal on_ending_;
};

}  // namespace vyr_support::files

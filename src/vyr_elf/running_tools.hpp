// The SDK tools this process is running, each in a process group of its
// own, so that a signal that ends the process ends them too: no tool of an
// ended run keeps running, or writing into its build directory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <functional>

#include "vyr_support/ending_signals.hpp"

namespace vyr_elf {

// One tool, from before it is started until it is reaped. While any
// lives, a signal that ends the process (OnEndingSignal) first sends that
// signal, and SIGCONT after it, to the process group of every tool
// running, waits until each tool has ended, at most half a second, kills
// whatever remains of the groups it signalled, whichever thread waits on
// each tool and whatever it has done meanwhile, and only then ends the
// process as it would have. The handler reads a fixed table of tool ids,
// lock-free; several tools may run at once, on any threads. A tool leaves
// the table before it is reaped, and is reaped only once no handler is
// under way, so the handler never signals an id that has become another
// process's. The process must not ignore SIGCHLD, nor wait for any child
// but the one it means (the kernel, or that wait, would then reap a tool
// behind its thread's back).
class RunningTool {
 public:
  RunningTool();
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  // Starts the tool with `spawn`, which starts it as the leader of a
  // process group of its own (POSIX_SPAWN_SETPGROUP, group 0) and gives its
  // id, or returns an error number as posix_spawn does. This thread takes
  // no ending signal until the id is in the table; while a handler is under
  // way no tool is started, and the call waits until the handler is done.
  int start(const std::function<int(pid_t&)>& spawn);

  // Waits until the started tool has ended and reaps it: its wait status,
  // or the error number of a failed wait.
  std::expected<int, int> wait();

 private:
  void leave_table();

  vyr_support::OnEndingSignal on_ending_;
  std::atomic<pid_t>* slot_ = nullptr;
  pid_t pid_ = 0;
};

}  // namespace vyr_elf

#include "vyr_elf/running_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <semaphore>

namespace vyr_elf {

namespace {

// Tools running at once: more wait for a slot.
constexpr size_t tool_slots = 256;
// What a slot holds besides a tool's id (which is also its group's).
constexpr pid_t free_slot = 0;
constexpr pid_t starting = -1;

// Read by the signal handler.
std::array<std::atomic<pid_t>, tool_slots> tools{};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read by a signal handler");
// Handlers ending the tools, and so the process, right now: while any is,
// no tool is started and none reaped.
std::atomic<int> handlers_under_way{0};
static_assert(std::atomic<int>::is_always_lock_free, "written by a signal handler");
std::counting_semaphore<tool_slots> free_slots{tool_slots};

// How long a tool has to end by the signal before its group is killed:
// one that ends by it has long ended by then, and nothing of one that
// ignores it remains a second after the signal.
constexpr int64_t end_bound_ns = 500'000'000;

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A millisecond's pause, also inside the handler: a poll of no descriptor
// (nanosleep is not async-signal-safe, poll is).
void pause_briefly() { ::poll(nullptr, 0, 1); }

void wait_while_a_handler_is_under_way() {
  while (handlers_under_way.load() > 0) pause_briefly();
}

// Whether the tool `pid` has ended, asked without reaping it (its id stays
// its own until the thread that waits on it reaps it), with calls a
// handler may make: /proc/<pid>/stat reads "<pid> (<name>) <state> …",
// state Z once it has ended. The name, at most 15 bytes, may hold any byte,
// so the state is the one after the last ')' of the line's start. Where
// /proc cannot be read the tool counts as running, and is killed once the
// bound has passed.
bool ended(pid_t pid) {
  char digits[16];
  size_t count = 0;
  for (auto rest = static_cast<unsigned>(pid); rest > 0; rest /= 10) {
    digits[count++] = static_cast<char>('0' + rest % 10);
  }
  char path[32] = "/proc/";
  size_t end = std::strlen(path);
  while (count > 0) path[end++] = digits[--count];
  std::strcpy(path + end, "/stat");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[64];
  const ssize_t n = ::read(fd, line, sizeof line);
  ::close(fd);
  ssize_t state = -1;
  for (ssize_t i = 0; i < n; ++i) {
    if (line[i] == ')') state = i + 2;
  }
  return state > 0 && state < n && line[state] == 'Z';
}

// The handler's step: async-signal-safe calls only. It kills the groups it
// signalled, kept in a list of its own, whatever the threads that wait on
// the tools do meanwhile: such a thread takes its tool out of the table as
// soon as the tool has ended, while the rest of the tool's group may run on.
// Each id in the list stays its group's for as long as the handler is under
// way: the tool, its group's leader, is reaped only by the thread that
// waits on it, and only once no handler is under way (leave_table), so the
// id cannot be given to another process, and the kernel gives out no id
// that names a group with any member left. kill(-id) reaches that group
// alone: the tool and those of its descendants that stayed in it.
void end_running_tools(int signal) {
  handlers_under_way.fetch_add(1);
  const int64_t deadline = now_ns() + end_bound_ns;
  std::array<pid_t, tool_slots> signalled;
  size_t count = 0;
  for (std::atomic<pid_t>& slot : tools) {
    // A tool being started on another thread gets its id in a moment.
    pid_t pid = slot.load();
    for (; pid == starting && now_ns() < deadline; pid = slot.load()) pause_briefly();
    if (pid > 0) {
      signalled[count++] = pid;
      ::kill(-pid, signal);
      // A tool stopped (its group is not the terminal's) takes the signal
      // only once it goes on.
      ::kill(-pid, SIGCONT);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    while (!ended(signalled[i]) && now_ns() < deadline) pause_briefly();
  }
  // What ignored the signal, and what a tool left of its group.
  for (size_t i = 0; i < count; ++i) ::kill(-signalled[i], SIGKILL);
  // Still under way until the process has ended: no tool is reaped, nor
  // started, before then.
}

// When an earlier handler lets the process go on after the step.
void tools_go_on(int) { handlers_under_way.fetch_sub(1); }

// A free slot, marked as starting; waits while a handler is under way. The
// caller holds one of free_slots, so a slot is free for it.
std::atomic<pid_t>* claim_slot() {
  for (;;) {
    for (std::atomic<pid_t>& slot : tools) {
      pid_t expected = free_slot;
      if (!slot.compare_exchange_strong(expected, starting)) continue;
      // Either the handler finds the slot starting, or this finds it under
      // way (both orders are sequentially consistent).
      if (handlers_under_way.load() == 0) return &slot;
      slot.store(free_slot);
      wait_while_a_handler_is_under_way();
      break;
    }
  }
}

}  // namespace

RunningTool::RunningTool() : on_ending_(end_running_tools, tools_go_on) {}

RunningTool::~RunningTool() {
  if (slot_ != nullptr) leave_table();
}

int RunningTool::start(const std::function<int(pid_t&)>& spawn) {
  free_slots.acquire();
  // A handler on this thread between the claim and the id could not wait
  // for the spawn it interrupted.
  sigset_t ending;
  sigset_t previous;
  sigemptyset(&ending);
  for (int signal : vyr_support::ending_signals) sigaddset(&ending, signal);
  ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
  slot_ = claim_slot();
  pid_t pid = 0;
  const int rc = spawn(pid);
  if (rc == 0) {
    pid_ = pid;
    slot_->store(pid);
  } else {
    leave_table();
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rc;
}

std::expected<int, int> RunningTool::wait() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      leave_table();
      return std::unexpected(error);
    }
  }
  leave_table();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

void RunningTool::leave_table() {
  slot_->store(free_slot);
  slot_ = nullptr;
  free_slots.release();
  // A handler that found the tool may still signal its group: the id stays
  // the tool's until that handler is done.
  wait_while_a_handler_is_under_way();
}

}  // namespace vyr_elf

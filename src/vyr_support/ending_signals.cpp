#include "vyr_support/ending_signals.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "vyr_support/fatal.hpp"

namespace vyr_support {

namespace {

// Distinct steps live at once: one per part of the process that adds one.
constexpr size_t step_slots = 8;

// Guards everything below but what the handler reads.
std::mutex takeover;
// The live steps and what each does when the process goes on after them,
// read by the handler; a slot is free while its step is null.
std::array<std::atomic<EndingStep>, step_slots> steps{};
std::array<std::atomic<EndingStep>, step_slots> went_on_steps{};
static_assert(std::atomic<EndingStep>::is_always_lock_free, "read by a signal handler");
// How many live OnEndingSignal carry each slot's step, and all of them.
std::array<size_t, step_slots> carriers{};
size_t live = 0;
// The actions the signals had before the first live one took them over,
// read by the handler; written only while no handler is installed.
std::array<struct sigaction, ending_signals.size()> earlier_actions{};
std::array<bool, ending_signals.size()> taken_over{};

bool ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

bool is_default(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// Ends the process by `signal` under its default action, from inside its
// handler: unblocked on this thread (the handler's mask blocks it), it is
// delivered before raise returns.
void end_now(int signal, const struct sigaction& default_action) {
  ::sigaction(signal, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

void end_by(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  for (const std::atomic<EndingStep>& slot : steps) {
    if (const EndingStep step = slot.load()) step(signal);
  }
  for (size_t i = 0; i < ending_signals.size(); ++i) {
    if (ending_signals[i] != signal) continue;
    const struct sigaction& earlier = earlier_actions[i];
    if (is_default(earlier)) {
      end_now(signal, earlier);
    } else if ((earlier.sa_flags & SA_SIGINFO) != 0) {
      earlier.sa_sigaction(signal, info, context);
    } else {
      earlier.sa_handler(signal);
    }
  }
  for (const std::atomic<EndingStep>& slot : went_on_steps) {
    if (const EndingStep went_on = slot.load()) went_on(signal);
  }
  errno = saved_errno;
}

void take_over() {
  struct sigaction handler{};
  handler.sa_sigaction = end_by;
  sigemptyset(&handler.sa_mask);
  // A second ending signal on this thread waits until the steps are done.
  for (int signal : ending_signals) sigaddset(&handler.sa_mask, signal);
  handler.sa_flags = SA_SIGINFO | SA_RESTART;
  for (size_t i = 0; i < ending_signals.size(); ++i) {
    ::sigaction(ending_signals[i], nullptr, &earlier_actions[i]);
    taken_over[i] = !ignored(earlier_actions[i]);
    if (taken_over[i]) ::sigaction(ending_signals[i], &handler, nullptr);
  }
}

void give_back() {
  for (size_t i = 0; i < ending_signals.size(); ++i) {
    if (taken_over[i]) ::sigaction(ending_signals[i], &earlier_actions[i], nullptr);
  }
}

}  // namespace

OnEndingSignal::OnEndingSignal(EndingStep step, EndingStep went_on) : step_(step) {
  const std::lock_guard lock(takeover);
  size_t slot = step_slots;
  for (size_t i = 0; i < step_slots && slot == step_slots; ++i) {
    if (steps[i].load() == step) slot = i;
  }
  for (size_t i = 0; i < step_slots && slot == step_slots; ++i) {
    if (steps[i].load() == nullptr) slot = i;
  }
  if (slot == step_slots) fatal("more distinct steps before an ending signal than the handler has slots for");
  if (carriers[slot]++ == 0) {
    went_on_steps[slot].store(went_on);
    steps[slot].store(step);
  }
  // The step is in place before the handler that runs it.
  if (live++ == 0) take_over();
}

OnEndingSignal::~OnEndingSignal() {
  const std::lock_guard lock(takeover);
  if (--live == 0) give_back();
  for (size_t i = 0; i < step_slots; ++i) {
    if (steps[i].load() == step_ && --carriers[i] == 0) {
      steps[i].store(nullptr);
      went_on_steps[i].store(nullptr);
    }
  }
}

}  // namespace vyr_support

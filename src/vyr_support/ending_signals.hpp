// What the process does before a signal ends it: the parts of a run that
// must not outlive it (a half-written file, a running tool) each add a
// step, and one handler runs every live step before the signal takes the
// action it had.
#pragma once

#include <signal.h>

#include <array>

namespace vyr_support {

// The signals that end a run: a hangup, an interrupt, a quit, a termination.
inline constexpr std::array<int, 4> ending_signals{SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Run inside the signal handler with the signal's number: only
// async-signal-safe calls, and no lock.
using EndingStep = void (*)(int signal);

// While any lives, an ending signal the process does not ignore runs the
// step of every live one (each step once, however many carry it) and then
// takes the action it had when the first of them took the signals over:
// under the default action the process ends by the signal there and then,
// inside the handler, so nothing a step left undone runs in between; an
// earlier handler is called in turn, and when it returns each live one's
// `went_on` runs (to undo what its step held, for the process goes on). A
// signal the process ignores stays ignored and runs no step. The actions
// are given back when the last one ends; any number may live at once, on
// any threads.
class OnEndingSignal {
 public:
  explicit OnEndingSignal(EndingStep step, EndingStep went_on = nullptr);
  ~OnEndingSignal();
  OnEndingSignal(const OnEndingSignal&) = delete;
  OnEndingSignal& operator=(const OnEndingSignal&) = delete;

 private:
  EndingStep step_;
};

}  // namespace vyr_support

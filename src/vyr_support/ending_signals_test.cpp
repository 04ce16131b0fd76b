#include "vyr_support/ending_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/left_processes.hpp"

namespace ending_signals_test {

using vyr_support::OnEndingSignal;

// Where the steps below say that they ran, in the child process.
int said = -1;

void say(const char* text) {
  const bool written = ::write(said, text, 1) == 1;
  static_cast<void>(written);
}
void step_a(int) { say("a"); }
void step_b(int) { say("b"); }
void went_on_a(int) { say("w"); }
void earlier_handler(int) { say("h"); }

// Runs `arrange` and then raises SIGTERM in a child process whose SIGTERM
// has its default action; (its wait status, what the steps said). The
// child ends with status 0 when the signal does not end it.
std::pair<int, std::string> raised_in_child(const std::function<void()>& arrange) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return {-1, "no pipe"};
  const pid_t child = vyr_support::testing::fork_child([&] {
    ::close(channel[0]);
    said = channel[1];
    vyr_support::testing::end_by_default({SIGTERM});
    arrange();
    ::raise(SIGTERM);
    return 0;
  });
  ::close(channel[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = -1;
  ::waitpid(child, &status, 0);
  return {status, text};
}

// Each live step runs once before the signal takes its earlier action;
// lifetimes that overlap without nesting leave the takeover to the one
// still live; an ignored signal runs none; an earlier handler is called
// after the steps, and the process goes on.
TEST(OnEndingSignal, EveryLiveStepRunsOnceBeforeTheEarlierAction) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    bool ends;  // by SIGTERM, or else exits 0
    std::string said;
  };
  using Held = std::unique_ptr<OnEndingSignal>;
  // Left live until the child ends.
  static std::vector<Held> held;
  const std::vector<Case> cases = {
      {"two steps", [] { held.push_back(std::make_unique<OnEndingSignal>(step_a));
                         held.push_back(std::make_unique<OnEndingSignal>(step_b)); }, true, "ab"},
      {"one step carried twice", [] { held.push_back(std::make_unique<OnEndingSignal>(step_a));
                                      held.push_back(std::make_unique<OnEndingSignal>(step_a)); }, true, "a"},
      {"the first of two ended before the second",
       [] {
         Held first = std::make_unique<OnEndingSignal>(step_a);
         held.push_back(std::make_unique<OnEndingSignal>(step_b));
       },
       true, "b"},
      {"every one ended", [] { const OnEndingSignal a(step_a); }, true, ""},
      {"an ignored signal",
       [] {
         ::signal(SIGTERM, SIG_IGN);
         held.push_back(std::make_unique<OnEndingSignal>(step_a));
       },
       false, ""},
      {"an earlier handler",
       [] {
         ::signal(SIGTERM, earlier_handler);
         held.push_back(std::make_unique<OnEndingSignal>(step_a, went_on_a));
       },
       false, "ahw"},
      {"an earlier handler, the takeover given back",
       [] {
         ::signal(SIGTERM, earlier_handler);
         const OnEndingSignal a(step_a, went_on_a);
       },
       false, "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [status, text] = raised_in_child(c.arrange);
    if (c.ends) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(text, c.said);
  }
}

}  // namespace ending_signals_test

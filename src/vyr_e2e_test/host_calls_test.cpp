/*
 * Tests the host-call protocol against a simulated card loaded with a generated host-call
 * application. A host sync responder records each command word the card sees and answers the run
 * command, so each test can check which calls reached the device and what output came back.
 * Further tests cover the count and name checks, failures at start, initialize and run together
 * with their dumps, when completion runs, how step errors propagate, and how the timeout
 * saturates.
 */
#include "vyr_e2e_test/host_calls.hpp"

#include <gtest/gtest.h>

#include "vyr_e2e_test/device_testing.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/testing/standard_error.hpp"

namespace {

using namespace vyr_e2e_test;
using device_testing::host_call_application;
using device_testing::load_sim;
using vyr_support::AnyError;
using vyr_support::testing::standard_error_of;

// The host sync register that the failure cases hold back; the expected timeout messages name it.
constexpr uint32_t host_sync = 0x3030;

std::vector<uint8_t> words_bytes(std::vector<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) vyr_driver::sim_testing::put_u32(out, w);
  return out;
}

// The card's program: it records the command word at every host sync mark
// and, for the "run" command, writes each input word plus 0x100 into the
// output slots.
std::shared_ptr<std::vector<uint32_t>> respond(vyr_sim::SimCard& card, uint32_t words) {
  // The vector is shared with the responder lambda, so it keeps growing after respond returns.
  auto commands = std::make_shared<std::vector<uint32_t>>();
  card.set_host_sync_responder([=](const vyr_sim::HostMemoryView& view) {
    // Marks taken while region 1 is not attached are ignored and not recorded.
    if (!view.attached(1)) return;
    const uint32_t command = view.read_u32(0, 0);
    commands->push_back(command);
    // Command 1 is run; the weight test shows initialize arriving as command 2.
    if (command != 1) return;
    // Each output slot sits 2048 bytes past the input: input words {5, 7} become {0x105, 0x107} at
    // offsets 2048 and 2052.
    for (uint32_t i = 0; i < words; ++i) view.write_u32(1, 2048 + 4 * i, view.read_u32(1, 4 * i) + 0x100);
  });
  return commands;
}

// The distinct command words in the order the card first saw them.
std::vector<uint32_t> calls_seen(const std::vector<uint32_t>& commands) {
  std::vector<uint32_t> out;
  for (uint32_t c : commands) {
    // Zero words are dropped and consecutive repeats collapse: {0, 2, 2, 0, 1, 1} becomes {2, 1}.
    if (c != 0 && (out.empty() || out.back() != c)) out.push_back(c);
  }
  return out;
}

TEST(RunInitializedProgram, OneInferenceReturnsItsOutput) {
  auto app = host_call_application(64, 8, 8);
  auto loaded = load_sim(app);
  auto commands = respond(*loaded.sim.card, 2);
  auto out = run_initialized_program(*loaded.runtime, app, {}, words_bytes({5, 7}), 10);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, words_bytes({0x105, 0x107}));
  EXPECT_EQ(calls_seen(*commands), (std::vector<uint32_t>{1}));
}

TEST(RunInitializedProgram, CountMismatchFailsBeforeTouchingTheDevice) {
  // Per the expected message, this package is built for two run invocations, while a single
  // inference is requested.
  auto app = host_call_application(64, 4, 4, 0, 2);
  auto loaded = load_sim(app);
  auto out = run_initialized_program(*loaded.runtime, app, {}, words_bytes({1}), 10);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "requested 1 inference calls, but the package was built for 2");
  // The empty access log shows the count check happened before any session was opened.
  EXPECT_TRUE(loaded.sim.card->log().empty());
}

TEST(RunInitializedProgram, PackageWithoutRunCall) {
  auto app = host_call_application(64, 4, 4);
  // The trailing space is enough to make the exact name match fail.
  app.host_exchange.calls[0].name = "run ";
  auto loaded = load_sim(app);
  auto out = run_initialized_program(*loaded.runtime, app, {}, words_bytes({1}), 10);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "package has no run call");
  EXPECT_TRUE(loaded.sim.card->log().empty());
}

TEST(RunInitializedProgram, WeightsGoThroughInitializeOnlyWhenTheApplicationHasWeights) {
  {
    auto app = host_call_application(64, 4, 4);
    auto loaded = load_sim(app);
    auto commands = respond(*loaded.sim.card, 1);
    // A weights image without weight bindings is never sent.
    ASSERT_TRUE(run_initialized_program(*loaded.runtime, app, words_bytes({9, 9}), words_bytes({1}), 10));
    EXPECT_EQ(calls_seen(*commands), (std::vector<uint32_t>{1}));
  }
  {
    // The extra argument gives the application weights, so initialize (2) is seen before run (1).
    auto app = host_call_application(64, 4, 4, 8);
    auto loaded = load_sim(app);
    auto commands = respond(*loaded.sim.card, 1);
    ASSERT_TRUE(run_initialized_program(*loaded.runtime, app, words_bytes({9, 9}), words_bytes({1}), 10));
    EXPECT_EQ(calls_seen(*commands), (std::vector<uint32_t>{2, 1}));
  }
}

// Marks taken before the failing one: the start's acknowledge is the first.
struct FailureCase {
  const char* name;
  unsigned kept_mark;  // the first host sync mark the card never takes
  const char* printed_key;
  const char* message;
};

TEST(RunInitializedProgram, FailuresPrintTheirDumpOnlyForStartAndRun) {
  // Start fails at the first mark, initialize at the second, and run at the fourth. Only start and
  // run name a dump key.
  const FailureCase cases[] = {
      {"start", 1, "startFailureDiagnostics=", "device timeout: HSP register 0x3030: expected 0, observed 1"},
      {"initialize", 2, nullptr,
       "device timeout: host call initialize phase 0/2: device timeout: HSP register 0x3030: expected 0, observed 1"},
      {"run", 4, "runFailureDiagnostics=",
       "device timeout: host call run phase 0/2: device timeout: HSP register 0x3030: expected 0, observed 1"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = host_call_application(64, 4, 4, 4);
    auto loaded = load_sim(app);
    loaded.sim.card->keep_marks(host_sync, c.kept_mark);
    loaded.sim.card->set_context_state(1, 0, 1);
    std::expected<std::vector<uint8_t>, AnyError> out;
    const std::string err = standard_error_of(
        [&] { out = run_initialized_program(*loaded.runtime, app, words_bytes({3}), words_bytes({1}), 10); });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    // The driver's own error, without the dump.
    EXPECT_NE(out.error().as<vyr_driver::DriverError>(), nullptr);
    size_t dumps = 0;
    for (const char* key : {"startFailureDiagnostics=", "runFailureDiagnostics="}) {
      // Every occurrence of either key is counted, so a second dump or a wrong key fails the test.
      for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
        ++dumps;
        EXPECT_STREQ(key, c.printed_key);
        // This is the start of the dump summary for the 64-tile card in the state set above.
        const std::string_view summary = "counts=[63, 1, 0, 0] firstUnexpected=[(1, 1)] contexts=[(1, 1, ";
        EXPECT_EQ(err.substr(at + std::string_view(key).size(), summary.size()), summary);
      }
    }
    EXPECT_EQ(dumps, c.printed_key == nullptr ? 0u : 1u) << err;
  }
}

TEST(RunCheckedInferences, CompletionRunsOnceAfterTheLastFinishAndBeforeTheLastCheck) {
  // This package is built for three run invocations, matching the three inferences requested.
  auto app = host_call_application(64, 4, 4, 0, 3);
  auto loaded = load_sim(app);
  respond(*loaded.sim.card, 1);
  auto state_reads = [&] {
    size_t n = 0;
    // Counts reads of 0x30000, which do not happen before the completion check.
    for (const auto& a : loaded.sim.card->log()) n += a.kind == vyr_sim::Access::Kind::Read && a.address == 0x30000;
    return n;
  };
  std::vector<std::pair<uint32_t, size_t>> checks;
  std::vector<std::vector<uint8_t>> outputs;
  auto out = run_checked_inferences(
      *loaded.runtime, app, {},
      [](uint32_t n) -> std::expected<std::vector<uint8_t>, AnyError> { return words_bytes({10 * n}); }, 10, 3,
      [&](uint32_t n, std::span<const uint8_t> output) -> std::expected<void, AnyError> {
        checks.emplace_back(n, state_reads());
        outputs.emplace_back(output.begin(), output.end());
        return {};
      });
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, words_bytes({0x114}));
  EXPECT_EQ(outputs,
            (std::vector<std::vector<uint8_t>>{words_bytes({0x100}), words_bytes({0x10A}), words_bytes({0x114})}));
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].second, 0u);
  EXPECT_EQ(checks[1].second, 0u);
  // One pass of the completion check: one supervisor read of tile 0, then
  // its six workers share the same register.
  EXPECT_EQ(checks[2].second, 1u + 6u);
}

TEST(RunCheckedInferences, CompletionFailureHidesTheLastCheck) {
  auto app = host_call_application(64, 4, 4, 0, 3);
  auto loaded = load_sim(app);
  respond(*loaded.sim.card, 1);
  // This context state makes completion report one worker that did not halt.
  loaded.sim.card->set_context_state(1, 4, 1);
  std::vector<uint32_t> checked;
  auto out = run_checked_inferences(
      *loaded.runtime, app, {},
      [](uint32_t) -> std::expected<std::vector<uint8_t>, AnyError> { return words_bytes({0}); }, 0, 3,
      [&](uint32_t n, std::span<const uint8_t>) -> std::expected<void, AnyError> {
        checked.push_back(n);
        return {};
      });
  ASSERT_FALSE(out);
  // Checks 0 and 1 ran; the failed completion check before check 2 stops the run.
  EXPECT_EQ(checked, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(
      out.error().message().rfind("deviceFailureDiagnostics=counts=[64, 0, 0, 0] firstUnexpected=[] contexts=[]", 0),
      0u)
      << out.error().message();
  ASSERT_NE(out.error().cause(), nullptr);
  EXPECT_EQ(out.error().cause()->message(), "workers did not halt: [(1, 4, 1)]");
}

TEST(RunCheckedInferences, StepErrorsEndTheRun) {
  auto app = host_call_application(64, 4, 4, 0, 2);
  auto loaded = load_sim(app);
  respond(*loaded.sim.card, 1);
  auto prepare_fails = run_checked_inferences(
      *loaded.runtime, app, {},
      [](uint32_t n) -> std::expected<std::vector<uint8_t>, AnyError> {
        // The prepare error is returned unchanged, not wrapped.
        if (n == 1) return std::unexpected(AnyError(RunError("no input 1")));
        return words_bytes({0});
      },
      10, 2, [](uint32_t, std::span<const uint8_t>) -> std::expected<void, AnyError> { return {}; });
  ASSERT_FALSE(prepare_fails);
  EXPECT_EQ(prepare_fails.error().message(), "no input 1");

  std::vector<uint32_t> checked;
  auto check_fails = run_checked_inferences(
      *loaded.runtime, app, {},
      [](uint32_t) -> std::expected<std::vector<uint8_t>, AnyError> { return words_bytes({0}); }, 10, 2,
      [&](uint32_t n, std::span<const uint8_t>) -> std::expected<void, AnyError> {
        checked.push_back(n);
        return std::unexpected(AnyError(RunError("bad output")));
      });
  ASSERT_FALSE(check_fails);
  EXPECT_EQ(check_fails.error().message(), "bad output");
  // The first failing check stops the run before inference 1 starts.
  EXPECT_EQ(checked, (std::vector<uint32_t>{0}));
}

TEST(TimeoutFromSeconds, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(timeout_from_seconds(0), std::chrono::nanoseconds(0));
  EXPECT_EQ(timeout_from_seconds(7), std::chrono::seconds(7));
  // The largest value that still converts exactly, next to the first value that saturates.
  EXPECT_EQ(timeout_from_seconds(9'223'372'036), std::chrono::seconds(9'223'372'036));
  EXPECT_EQ(timeout_from_seconds(9'223'372'037), std::chrono::nanoseconds::max());
  EXPECT_EQ(timeout_from_seconds(UINT64_MAX), std::chrono::nanoseconds::max());
}

}  // namespace

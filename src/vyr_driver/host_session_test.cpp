/*
 * Tests HostSession against the simulated card from open_sim: the layout of pages in one arena,
 * the handshake and attach sequence of start, the detach order on reattach and release, and how a
 * call moves input and output batches through its phases. The helpers build a one-call exchange,
 * fill its inputs with the words 0xA0 + k, and install a host-sync responder that records what the
 * card saw and writes the mark count into every output slot. Most tests go through `started`,
 * which clears the card log after start so that each expectation covers only the accesses the test
 * itself causes.
 */
#include "vyr_driver/host_session.hpp"

#include <gtest/gtest.h>

#include "vyr_driver/registers.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_driver;
using namespace std::chrono_literals;
using sim_testing::open_sim;
using vyr_package::HostCall;
using vyr_package::HostExchange;
using vyr_sim::Access;
using vyr_sim::read_access;
using vyr_sim::request_access;
using vyr_sim::write_access;

// The page ids and offsets are shared by the exchange builder and the responder. Outputs start at
// 1024 so that they stay clear of the input slots at 16k for the small input counts used here.
constexpr uint32_t command_page = 0, data_page = 1;
constexpr uint64_t command_offset = 8;
constexpr uint64_t output_base = 1024;

// A call "run" with `inputs` input batches and `outputs` output batches of
// one 4-byte slice each: input k at data page offset 16k, output j at
// 1024 + 16j.
HostExchange exchange(uint32_t inputs, uint32_t outputs, uint32_t phases) {
  HostExchange e;
  e.startup_mark = 0x1234;
  e.command_page = command_page;
  e.command_offset = command_offset;
  e.pages = {{command_page, 4096}, {data_page, 4096}};
  e.attach_pages = {command_page, data_page};
  HostCall run;
  run.name = "run";
  run.command = 0xC0DE;
  run.phases = phases;
  for (uint32_t k = 0; k < inputs; ++k) {
    // Each slice is one batch, because the batch end is pushed as k + 1. Its third value, 4k,
    // matches where input_bytes puts word k.
    run.input_slices.push_back({data_page, 16ull * k, 4ull * k, 4});
    run.input_batch_ends.push_back(k + 1);
  }
  for (uint32_t j = 0; j < outputs; ++j) {
    run.output_slices.push_back({data_page, output_base + 16ull * j, 4ull * j, 4});
    run.output_batch_ends.push_back(j + 1);
  }
  e.calls.push_back(run);
  return e;
}

// The responder and MovementTables search each input slot for these values to find the first mark
// at which that batch had reached its page.
std::vector<uint8_t> input_bytes(uint32_t inputs) {
  std::vector<uint8_t> in;
  for (uint32_t k = 0; k < inputs; ++k) sim_testing::put_u32(in, 0xA0 + k);
  return in;
}

std::vector<uint32_t> words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out;
  // Decodes little-endian words and drops any trailing bytes short of a full word. The cast keeps
  // the shift of the top byte unsigned, because a byte of 0x80 or more shifted by 24 does not fit
  // in an int.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    out.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24);
  }
  return out;
}

// What the card's program saw at each host sync mark.
struct Seen {
  // One entry for each mark the responder acted on.
  std::vector<uint32_t> command;              // command word
  // One vector for each mark, holding input slot k at index k.
  std::vector<std::vector<uint32_t>> inputs;  // input slots
};

// The card answers every host sync mark by writing the number of marks taken
// into every output slot, and records the command word and the input slots.
std::shared_ptr<Seen> respond(vyr_sim::SimCard& card, uint32_t inputs, uint32_t outputs) {
  auto seen = std::make_shared<Seen>();
  // The lambda copies the shared_ptr, so the record outlives this function and the test reads what
  // the card wrote into it.
  card.set_host_sync_responder([=](const vyr_sim::HostMemoryView& view) {
    // Marks taken while the data page is not attached are not recorded and write nothing.
    if (!view.attached(data_page)) return;
    seen->command.push_back(view.read_u32(command_page, command_offset));
    std::vector<uint32_t> slots;
    for (uint32_t k = 0; k < inputs; ++k) slots.push_back(view.read_u32(data_page, 16ull * k));
    seen->inputs.push_back(slots);
    for (uint32_t j = 0; j < outputs; ++j) view.write_u32(data_page, output_base + 16ull * j, view.marks());
  });
  return seen;
}

// Each page starts at the first multiple of 4096 after the previous page's end. Page 7 (100 bytes)
// starts at 0, and page 3 (5000 bytes) starts at 4096 and ends at 9096. Page 9 is then placed at
// 12288, so the arena is 12288 + 4096 = 16384 bytes.
TEST(HostSessionLayout, PagesOnPageBoundaries) {
  auto opened = open_sim();
  HostExchange e;
  e.pages = {{7, 100}, {3, 5000}, {9, 4096}};
  auto session = HostSession::make(opened.device, e, 4096);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->page_range(7), (HostPageRange{0, 100}));
  EXPECT_EQ(session->page_range(3), (HostPageRange{4096, 5000}));
  EXPECT_EQ(session->page_range(9), (HostPageRange{12288, 4096}));
  EXPECT_EQ(session->page_range(1), std::nullopt);
  EXPECT_EQ(session->arena().size(), 16384u);

  e.pages = {{7, 100}, {3, 5000}};
  // The arena ends where the last page ends and is not rounded up: 4096 + 5000 = 9096.
  EXPECT_EQ(HostSession::make(opened.device, e, 4096)->arena().size(), 9096u);
  e.pages = {{7, 4096}, {3, 1}};
  // A page that fills exactly 4096 bytes puts the next page at 4096 rather than at 8192.
  EXPECT_EQ(HostSession::make(opened.device, e, 4096)->page_range(3), (HostPageRange{4096, 1}));
  e.pages = {};
  // With no pages at all the arena still holds one byte.
  EXPECT_EQ(HostSession::make(opened.device, e, 4096)->arena().size(), 1u);
  // Nothing reached the card.
  EXPECT_TRUE(opened.sim.card->log().empty());
}

TEST(HostSessionLayout, Errors) {
  auto opened = open_sim();
  HostExchange e;
  e.pages = {{1, 8}};
  // A size of 0 is rejected, and so are 3000 and 4097, while a size of 1 is accepted.
  for (uint64_t bad : {0ull, 3000ull, 4097ull}) {
    EXPECT_EQ(HostSession::make(opened.device, e, bad).error(), DriverError::invalid("invalid host page size"));
  }
  EXPECT_TRUE(HostSession::make(opened.device, e, 1));
  // Rounding the first page's end up to 4096 overflows before the second page can be placed.
  e.pages = {{1, UINT64_MAX - 10}, {2, 1}};
  EXPECT_EQ(HostSession::make(opened.device, e, 4096).error(), DriverError::invalid("host page arena is too large"));
  // The second page starts at 4096, and 4096 + (UINT64_MAX - 4095) wraps past UINT64_MAX.
  e.pages = {{1, 1}, {2, UINT64_MAX - 4095}};
  EXPECT_EQ(HostSession::make(opened.device, e, 4096).error(), DriverError::invalid("host page arena is too large"));
  // 2^62 bytes passes the layout checks but fails at allocation, and the error names that
  // operation.
  e.pages = {{1, 1ull << 62}};
  EXPECT_EQ(HostSession::make(opened.device, e, 4096).error().operation(), "allocate pinned host buffer");
}

// The device stays in place while the session refers to it.
struct Started {
  // Members are destroyed in reverse order, so the session goes before the device it refers to.
  std::unique_ptr<sim_testing::OpenedSim> opened;
  HostSession session;
};

Started started(const HostExchange& e) {
  auto opened = std::make_unique<sim_testing::OpenedSim>(open_sim());
  auto session = HostSession::make(opened->device, e, 4096);
  if (!session) vyr_support::fatal("session");
  if (!session->start()) vyr_support::fatal("start");
  opened->sim.card->clear_log();
  return {std::move(opened), std::move(*session)};
}

TEST(HostSessionStart, HandshakeAndAttachSequence) {
  auto opened = open_sim();
  auto session = HostSession::make(opened.device, exchange(1, 1, 2), 4096);
  ASSERT_TRUE(session);
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  ASSERT_TRUE(session->start());
  // Start writes 0x3044 before each of the three requests. It clears the old attachments with
  // 0xED12, then attaches pages 0 and 1 through 0xC008ED0B in the order of attach_pages. It ends
  // with a mark on 0x3030: a write of 1, then reads until 0 is seen.
  EXPECT_EQ(
      opened.sim.card->log(),
      (std::vector<Access>{write_access(0x3044, 0x800), write_access(0x302C, 1), read_access(0x302C, 0),
                           read_access(0x3030, 0), request_access(0xED12, 0), write_access(0x3044, 0x800),
                           request_access(0xC008ED0B, 0), write_access(0x3044, 0x800), request_access(0xC008ED0B, 1),
                           write_access(0x3030, 1), read_access(0x3030, 0), read_access(0x3030, 0)}));
  EXPECT_EQ(session->attached_pages(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(opened.sim.card->attached_buffers(), (std::vector<uint32_t>{0, 1}));
  auto starting = capture.find("starting host exchange session");
  ASSERT_EQ(starting.size(), 1u);
  // Log fields are rendered in decimal: 0x1234 appears as 4660.
  EXPECT_EQ(starting[0].field_text("startup_mark"), "4660");
  EXPECT_EQ(capture.find("attaching host exchange pages")[0].field_text("pages"), "2");
  EXPECT_EQ(capture.find("host exchange session started").size(), 1u);
}

TEST(HostSessionStart, TimeoutsAreUnchanged) {
  {
    auto opened = open_sim();
    opened.sim.card->stick_register(0x3030, 5);
    auto session = HostSession::make(opened.device, exchange(1, 1, 2), 4096);
    // A startup mark that fails is returned as the bare register timeout, without any call or
    // phase context, and nothing is left attached.
    EXPECT_EQ(session->start().error(), DriverError::timeout("HSP register 0x3030: expected 0, observed 5"));
    EXPECT_TRUE(session->attached_pages().empty());
  }
  {
    auto opened = open_sim();
    opened.sim.card->keep_marks(0x3030);
    auto session = HostSession::make(opened.device, exchange(1, 1, 2), 4096);
    EXPECT_EQ(session->start().error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
    // The wait ran the simulated clock forward by 10 s before giving up.
    EXPECT_EQ(opened.sim.card->clock().now(), 10s);
  }
}

TEST(HostSessionAttach, ReattachDetachesLastFirst) {
  auto s = started(exchange(1, 1, 2));
  ASSERT_TRUE(s.session.attach());
  // Reattach detaches the pages in reverse order (1, then 0) before it clears all attachments and
  // attaches again in order.
  EXPECT_EQ(s.opened->sim.card->log(),
            (std::vector<Access>{request_access(0xC008ED0C, 1), request_access(0xC008ED0C, 0),
                                 request_access(0xED12, 0), write_access(0x3044, 0x800), request_access(0xC008ED0B, 0),
                                 write_access(0x3044, 0x800), request_access(0xC008ED0B, 1)}));
}

TEST(HostSessionAttach, FailuresLeaveNothingAttached) {
  struct Case {
    std::string name;
    std::function<void(HostExchange&)> change;
    std::function<void(vyr_sim::SimCard&)> script;
    DriverError error;
  };
  std::vector<Case> cases = {
      {"missing page",
       [](auto& e) {
         // Page 7 appears in attach_pages but not in pages.
         e.attach_pages = {0, 7, 1};
       },
       [](auto&) {}, DriverError::invalid("missing host page 7")},
      {"empty page", [](auto& e) { e.pages[1].size = 0; }, [](auto&) {}, DriverError::invalid("empty host buffer")},
      {"attach fails", [](auto&) {}, [](auto& c) { c.fail_request(0xC008ED0B, ENOSPC, 2); },
       DriverError::io("attach host buffer", ENOSPC)},
      {"detach all fails", [](auto&) {}, [](auto& c) { c.fail_request(0xED12, EIO); },
       DriverError::io("detach all host buffers", EIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_sim();
    HostExchange e = exchange(1, 1, 2);
    c.change(e);
    auto session = HostSession::make(opened.device, e, 4096);
    ASSERT_TRUE(session);
    c.script(*opened.sim.card);
    auto r = session->attach();
    ASSERT_FALSE(r);
    // Each failure is reported as it is. The checks that follow show that no page stays attached,
    // neither in the session nor on the card.
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(session->attached_pages().empty());
    EXPECT_TRUE(opened.sim.card->attached_buffers().empty());
    // An unattached session refuses calls.
    EXPECT_EQ(session->invoke_streaming_deferred("run", input_bytes(1)).error(),
              DriverError::invalid("host session not attached"));
  }
}

struct Movement {
  std::string name;
  uint32_t inputs, outputs, phases;
  std::vector<uint32_t> output;  // what the outputs hold after `finish`
  // Counts the startup mark as mark 1.
  unsigned marks;                // host sync marks taken by the end of `finish`
  // Index of the first mark at which each input batch was in its page.
  std::vector<size_t> input_first_seen;
};

TEST(HostSessionCall, MovementTables) {
  // Mark 1 is the startup acknowledge; phase p acknowledges mark p + 2. An
  // output captured in phase 2I + 2 + 2j holds the value of the mark before.
  std::vector<Movement> cases = {
      {"I1 O1 P5: phase 4 captures, finish acknowledges once more", 1, 1, 5, {5}, 7, {2}},
      {"I1 O2 P4: both outputs left to collect", 1, 2, 4, {5, 5}, 5, {2}},
      {"I2 O1 P7", 2, 1, 7, {7}, 9, {2, 4}},
      {"I0 O1 P3: phase 0 moves nothing", 0, 1, 3, {3}, 5, {}},
      {"I3 O2 P12", 3, 2, 12, {9, 11}, 13, {2, 4, 6}},
      {"I1 O1 P0: command only", 1, 1, 0, {1}, 1, {}},
      {"I2 O0 P3: no outputs, no extra acknowledge", 2, 0, 3, {}, 4, {2, 4}},
  };
  // Trace of "I3 O2 P12": mark 1 is the startup, and phases 0 to 11 acknowledge marks 2 to 13.
  // Input k is first seen at mark 2 + 2k, that is 2, 4 and 6. Output j is captured in phase 2·3 +
  // 2 + 2j, which is 8 or 10, and these phases acknowledge marks 10 and 12, so the outputs hold 9
  // and 11. In "I1 O2 P4" the capture phases 4 and 6 lie beyond phase 3. Finish then copies from
  // the pages without an extra mark, giving 5, 5 and 5 marks in all.
  for (const Movement& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = started(exchange(c.inputs, c.outputs, c.phases));
    auto seen = respond(*s.opened->sim.card, c.inputs, c.outputs);
    // The startup mark happened before the responder: redo its effect.
    {
      // The responder's rule gives 1 as the value of mark 1. The P0 row reads it back unchanged,
      // because that call takes no marks.
      std::vector<uint8_t> one = {1, 0, 0, 0};
      for (uint32_t j = 0; j < c.outputs; ++j) {
        auto range = *s.session.page_range(data_page);
        std::copy(one.begin(), one.end(), s.session.arena().begin() + range.offset + output_base + 16 * j);
      }
    }
    auto call = s.session.invoke_streaming_deferred("run", input_bytes(c.inputs));
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(call->name, "run");
    auto out = s.session.finish(*call);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(words(*out), c.output);
    EXPECT_EQ(s.opened->sim.card->host_sync_marks(), c.marks);
    for (size_t k = 0; k < c.input_first_seen.size(); ++k) {
      // Finds the index of the first recorded mark at which slot k held 0xA0 + k. If the batch
      // never appeared, the index stops at the number of records.
      size_t first = 0;
      while (first < seen->inputs.size() && seen->inputs[first][k] != 0xA0 + k) ++first;
      // seen->inputs[0] is mark 2 (the first phase acknowledge).
      EXPECT_EQ(first + 2, c.input_first_seen[k]) << "input batch " << k;
    }
    // Every mark during the call saw that call's command word.
    for (uint32_t command : seen->command) EXPECT_EQ(command, 0xC0DEu);
  }
}

TEST(HostSessionCall, CommandWordWithoutHandshake) {
  auto s = started(exchange(1, 1, 0));
  ASSERT_TRUE(s.session.invoke_streaming_deferred("run", input_bytes(1)));
  auto range = *s.session.page_range(command_page);
  // With zero phases the invoke writes the command word into the arena at command_offset and never
  // touches the card, as the empty log shows.
  EXPECT_EQ(words(std::vector<uint8_t>(s.session.arena().begin() + range.offset + command_offset,
                                       s.session.arena().begin() + range.offset + command_offset + 4)),
            std::vector<uint32_t>{0xC0DE});
  EXPECT_TRUE(s.opened->sim.card->log().empty());
}

TEST(HostSessionCall, CallErrorsTouchNothing) {
  auto s = started(exchange(2, 1, 4));
  EXPECT_EQ(s.session.invoke_streaming_deferred("walk", input_bytes(2)).error(),
            DriverError::invalid("unknown host call walk"));
  // Two 4-byte input slices make the call expect exactly 8 bytes, so both 7 bytes and 9 bytes are
  // rejected.
  auto short_input = input_bytes(2);
  short_input.pop_back();
  // When rendered, the invalid error carries the prefix "invalid device data: ".
  EXPECT_EQ(s.session.invoke_streaming_deferred("run", short_input).error().message(),
            "invalid device data: run expects 8 bytes");
  auto long_input = input_bytes(2);
  long_input.push_back(0);
  EXPECT_EQ(s.session.invoke_streaming_deferred("run", long_input).error(),
            DriverError::invalid("run expects 8 bytes"));
  EXPECT_TRUE(s.opened->sim.card->log().empty());
  // Validation runs before any byte of the arena is written.
  for (uint8_t b : s.session.arena()) ASSERT_EQ(b, 0);
}

TEST(HostSessionCall, BrokenExchangeDescriptions) {
  {
    HostExchange e = exchange(1, 1, 2);
    e.command_page = 5;
    auto s = started(e);
    EXPECT_EQ(s.session.invoke_streaming_deferred("run", input_bytes(1)).error(),
              DriverError::invalid("missing command page"));
  }
  {
    HostExchange e = exchange(1, 1, 2);
    // 4093 + 4 = 4097, which runs past the 4096-byte page by one byte.
    e.calls[0].input_slices[0].page_offset = 4093;
    auto s = started(e);
    EXPECT_EQ(s.session.invoke_streaming_deferred("run", input_bytes(1)).error(),
              DriverError::invalid("host slice exceeds page 1"));
  }
  {
    HostExchange e = exchange(1, 1, 2);
    e.calls[0].output_slices[0].page = 9;
    auto s = started(e);
    ASSERT_TRUE(s.session.invoke_streaming_deferred("run", input_bytes(1)));
    // An output slice on a missing page passes invoke and fails only when collect reaches it.
    EXPECT_EQ(s.session.collect(e.calls[0]).error(), DriverError::invalid("missing host page 9"));
  }
  {
    // A slice ending exactly at the end of its page is fine.
    HostExchange e = exchange(1, 1, 2);
    // 4092 + 4 = 4096, which ends exactly at the page end.
    e.calls[0].input_slices[0].page_offset = 4092;
    auto s = started(e);
    EXPECT_TRUE(s.session.invoke_streaming_deferred("run", input_bytes(1)));
  }
}

TEST(HostSessionCall, CollectWithoutInvokeCopiesEveryOutputSlice) {
  HostExchange e = exchange(0, 3, 2);
  auto s = started(e);
  auto range = *s.session.page_range(data_page);
  for (uint32_t j = 0; j < 3; ++j)
    s.session.arena()[range.offset + output_base + 16 * j] = static_cast<uint8_t>(10 + j);
  auto out = s.session.collect(e.calls[0]);
  ASSERT_TRUE(out);
  EXPECT_EQ(words(*out), (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_TRUE(s.opened->sim.card->log().empty());
}

TEST(HostSessionCall, SecondInvokeDiscardsTheUncollectedOutput) {
  auto s = started(exchange(1, 1, 5));
  respond(*s.opened->sim.card, 1, 1);
  auto first = s.session.invoke_streaming_deferred("run", input_bytes(1));
  ASSERT_TRUE(first);
  auto second = s.session.invoke_streaming_deferred("run", input_bytes(1));
  ASSERT_TRUE(second);
  // The second call captured at its own phase 4 (mark 10); the first's 5 is gone.
  auto out = s.session.collect(*second);
  EXPECT_EQ(words(*out), std::vector<uint32_t>{10});
  // Nothing pending now: collect copies from the pages again.
  EXPECT_EQ(words(*s.session.collect(*second)), std::vector<uint32_t>{11});
}

TEST(HostSessionCall, TimeoutAfterAnAcknowledgeNamesThePhase) {
  auto s = started(exchange(1, 1, 7));
  // Mark 1 was the startup; the acknowledge of phase 3 is the 5th mark.
  s.opened->sim.card->keep_marks(0x3030, 4);
  auto r = s.session.invoke_streaming_deferred("run", input_bytes(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "device timeout: host call run phase 3/7: device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_EQ(s.opened->sim.card->clock().now(), 10s);
}

TEST(HostSessionCall, FirstWaitOfAPhaseFailsUnchanged) {
  auto s = started(exchange(1, 1, 3));
  // The register already reads 2 at the first wait of phase 0, so the error passes through
  // unwrapped.
  s.opened->sim.card->stick_register(0x3030, 2);
  EXPECT_EQ(s.session.invoke_streaming_deferred("run", input_bytes(1)).error(),
            DriverError::timeout("HSP register 0x3030: expected 0, observed 2"));
}

TEST(HostSessionCall, FinishTimeoutIsUnchanged) {
  auto s = started(exchange(1, 1, 5));
  auto call = s.session.invoke_streaming_deferred("run", input_bytes(1));
  ASSERT_TRUE(call);
  s.opened->sim.card->keep_marks(0x3030);
  // Finish's extra acknowledge fails with the bare register timeout, without the phase context.
  EXPECT_EQ(s.session.finish(*call).error(), DriverError::timeout("HSP register 0x3030: expected 0, observed 1"));
}

TEST(HostSessionCall, PollRunsOnlyWhileTheDeviceIsBusy) {
  auto s = started(exchange(1, 1, 4));
  int polls = 0;
  auto counting = [&](const Device&) -> std::expected<void, DriverError> {
    ++polls;
    return {};
  };
  ASSERT_TRUE(s.session.invoke_streaming_deferred_with_poll("run", input_bytes(1), counting));
  // Each wait found the register already cleared, so poll was never called.
  EXPECT_EQ(polls, 0);
  // A card that holds the acknowledge of phase 1 for 3 polls.
  s.opened->sim.card->keep_marks(0x3030, 2);
  auto releasing = [&](const Device&) -> std::expected<void, DriverError> {
    // Clearing the register on the third poll ends the wait, so the count stops at exactly 3.
    if (++polls == 3) s.opened->sim.card->stick_register(0x3030, 0);
    return {};
  };
  polls = 0;
  ASSERT_TRUE(s.session.invoke_streaming_deferred_with_poll("run", input_bytes(1), releasing));
  EXPECT_EQ(polls, 3);
}

TEST(HostSessionCall, PollErrors) {
  auto failing = [](const Device&) -> std::expected<void, DriverError> {
    return std::unexpected(DriverError::invalid("tile 5 stopped"));
  };
  {
    // During the first wait of a phase: returned as it is.
    auto s = started(exchange(1, 1, 2));
    // The register reads 1 before the first wait, so poll runs during that wait and its error
    // returns unchanged.
    s.opened->sim.card->stick_register(0x3030, 1);
    EXPECT_EQ(s.session.invoke_streaming_deferred_with_poll("run", input_bytes(1), failing).error(),
              DriverError::invalid("tile 5 stopped"));
  }
  {
    // During the wait after an acknowledge: wrapped with the phase.
    auto s = started(exchange(1, 1, 2));
    s.opened->sim.card->keep_marks(0x3030);
    // After an acknowledge the poll error is wrapped as a timeout that names phase 0/2 and embeds
    // the rendered inner message.
    EXPECT_EQ(s.session.invoke_streaming_deferred_with_poll("run", input_bytes(1), failing).error(),
              DriverError::timeout("host call run phase 0/2: invalid device data: tile 5 stopped"));
  }
}

TEST(HostSessionCall, InvokeLogsTheCall) {
  auto s = started(exchange(1, 1, 2));
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  ASSERT_TRUE(s.session.invoke_streaming_deferred("run", input_bytes(1)));
  auto events = capture.find("invoking host exchange call");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_text("call"), "run");
  // 0xC0DE rendered in decimal is 49374.
  EXPECT_EQ(events[0].field_text("command"), "49374");
  EXPECT_EQ(events[0].field_text("phases"), "2");
}

TEST(HostSessionRelease, DetachesBeforeTheArenaGoes) {
  auto s = started(exchange(1, 1, 2));
  { HostSession gone = std::move(s.session); }
  // Release detaches in reverse order, 1 and then 0, and does not clear all attachments. The
  // moved-from session issued nothing by this point.
  EXPECT_EQ(s.opened->sim.card->log(),
            (std::vector<Access>{request_access(0xC008ED0C, 1), request_access(0xC008ED0C, 0)}));
  EXPECT_TRUE(s.opened->sim.card->attached_buffers().empty());
}

}  // namespace

/*
 * Tests Device against a simulated card that logs each open, map, unmap, close, request and
 * register access, and compares those logs and the returned DriverError values with what each
 * operation must produce. Path checking is driven through a test port prefix registered here,
 * through the simulated card's own parser, and through real paths that are missing or are not
 * devices. Failures injected into the simulated card show each failing open or initialize step
 * ending the sequence and releasing what was acquired. BufferAttachments ordering, HostBuffer
 * allocation and moves, and per-thread signal blocking are covered at the end.
 */
#include "vyr_driver/device.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "vyr_driver/registers.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_driver;
using sim_testing::open_sim;
using sim_testing::sim_card;
using vyr_sim::Access;
using vyr_sim::request_access;
using Kind = Access::Kind;

// Accesses that carry no request number or register, compared against entries of the card's log.
const Access open_access{Kind::Open}, map_access{Kind::Map}, unmap_access{Kind::Unmap}, close_access{Kind::Close};

TEST(DeviceOpen, RequestSequence) {
  auto sim = sim_card();
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  auto device = Device::open(sim.path);
  ASSERT_TRUE(device) << device.error().message();
  // Opening logs open and map, then the attach VYR and set VYR ID requests, in the order the
  // failure cases below confirm through their logs.
  EXPECT_EQ(sim.card->log(), (std::vector<Access>{open_access, map_access, request_access(0xC008ED0A, 0),
                                                  request_access(0xC008ED0E, 0)}));
  EXPECT_TRUE(sim.card->is_open());
  EXPECT_TRUE(sim.card->is_mapped());
  // Both records carry the path as given, since a sim path is valid UTF-8 and lossy_utf8 leaves it
  // unchanged.
  auto opening = capture.find("opening VYR device");
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0].field_text("path"), sim.path);
  EXPECT_EQ(opening[0].target, "vyr_driver");
  auto attached = capture.find("VYR device attached");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].field_text("path"), sim.path);
  // Opening the simulated card warns that it is not hardware.
  auto warnings = capture.find("opened a simulated card: its results are not hardware results");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, vyr_support::log::Level::Warn);
}

TEST(DeviceOpen, DestroyUnmapsThenCloses) {
  auto opened = open_sim();
  { Device gone = std::move(opened.device); }
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{unmap_access, close_access}));
  EXPECT_FALSE(opened.sim.card->is_open());
}

TEST(DeviceOpen, NulInPathOpensNothing) {
  auto sim = sim_card();
  // Two bytes, a NUL then 'x', appended to a good path.
  auto device = Device::open(sim.path + std::string("\0x", 2));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), DriverError::invalid("NUL in path"));
  // An empty log shows that the check ran before anything was opened.
  EXPECT_TRUE(sim.card->log().empty());
}

// A port's path check runs before its factory: a refused path opens
// nothing and fails to open as a missing device node does, its path and the
// port's reason in place of the system's error, the path shown with every
// byte that is not UTF-8 replaced.
TEST(DeviceOpen, APathThePortRefusesOpensNothing) {
  // The registration outlives the test: it counts in a static.
  static int made;
  // Reset so the counts below start from zero even if the test body runs again.
  made = 0;
  // The factory counts its calls; the check accepts only paths ending in "ok" and otherwise
  // answers with a reason that holds a byte that is not UTF-8.
  register_port_prefix(
      "refusing:",
      [] {
        ++made;
        return make_kernel_driver_port();
      },
      [](std::string_view path) -> std::expected<void, std::string> {
        if (path.ends_with("ok")) return {};
        return std::unexpected(std::string("no card at \xff"));
      });
  const auto refused = Device::open("refusing:\xff");
  ASSERT_FALSE(refused);
  // Both \xff bytes, the one in the path and the one in the reason, become U+FFFD.
  const auto reason = vyr_support::files::IoError::other("\"refusing:\xEF\xBF\xBD\": no card at \xEF\xBF\xBD");
  EXPECT_EQ(refused.error(), DriverError::io("open VYR device", reason));
  EXPECT_EQ(refused.error().os_error(), 0);
  // check_path alone gives the same error that open returns.
  EXPECT_EQ(Device::check_path("refusing:\xff").error(), refused.error());
  EXPECT_EQ(made, 0);
  // An accepted path reaches the port's own open.
  EXPECT_TRUE(Device::check_path("refusing:ok"));
  // The kernel driver port made by the factory then fails to open a file of that name, under the
  // same label.
  const auto accepted = Device::open("refusing:ok");
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().operation(), "open VYR device");
  EXPECT_EQ(made, 1);
  // The kernel driver's paths are found out only by opening them.
  EXPECT_TRUE(Device::check_path("/nonexistent-vyr-test-dir/vyr0"));
  // These nine bytes end in a NUL, which is caught before the simulated card's parser sees the
  // path.
  EXPECT_EQ(Device::check_path(std::string("sim:k537\0", 9)).error(), DriverError::invalid("NUL in path"));
}

// The simulated card's check is its path parser: only its board's name
// opens from a device path.
TEST(DeviceOpen, AnUnknownSimulatedCardIsRefusedByName) {
  vyr_sim::SimCard::install();
  // k573 is not one of the simulated boards, so the parser refuses the name.
  const auto device = Device::open("sim:k573");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), DriverError::Kind::Io);
  EXPECT_EQ(device.error().message(),
            "open VYR device: \"sim:k573\": unknown simulated card \"k573\"; the simulated cards are: k537");
  // A misspelled option is refused at check_path, with the list of accepted options in the
  // message.
  EXPECT_EQ(Device::check_path("sim:k537,thread=4").error().message(),
            "open VYR device: \"sim:k537,thread=4\": unknown option \"thread\"; the options are poison (0 to "
            "0xffffffff), threads (0 to 256, where 0 is the pool's default) and cap (1 to 18446744073709551615)");
  EXPECT_TRUE(Device::check_path("sim:k537,threads=4"));
  EXPECT_TRUE(Device::check_path(sim_card().path));
}

TEST(DeviceOpen, MissingDeviceFile) {
  // The missing directory makes the port's open fail with ENOENT, labelled with the open
  // operation.
  auto device = Device::open("/nonexistent-vyr-test-dir/vyr0");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().operation(), "open VYR device");
  EXPECT_EQ(device.error().os_error(), ENOENT);
  EXPECT_TRUE(device.error().message().starts_with("open VYR device: ")) << device.error().message();
}

TEST(DeviceOpen, KernelDriverPortRefusesAFileWithoutTheDriver) {
  // A regular file opens but is no device: mapping it past its end or
  // issuing requests fails with the kernel's error, labelled.
  auto device = Device::open("/dev/null");
  ASSERT_FALSE(device);
  // The open itself succeeds, so the label shows the failure came at the map step.
  EXPECT_EQ(device.error().operation(), "map configuration BAR");
}

// One injected failure: the script arms the card, and label, error and log are what open must
// return and leave behind.
struct OpenFailure {
  std::string name;
  std::function<void(vyr_sim::SimCard&)> script;
  std::string label;
  int error;
  std::vector<Access> log;
};

TEST(DeviceOpen, EachFailureReleasesWhatWasAcquired) {
  std::vector<OpenFailure> cases = {
      {"open", [](auto& c) { c.fail_open(EACCES); }, "open VYR device", EACCES, {open_access}},
      {"map",
       [](auto& c) { c.fail_map(ENOMEM); },
       "map configuration BAR",
       ENOMEM,
       {open_access, map_access, close_access}},
      {"attach",
       [](auto& c) { c.fail_request(request::attach_vyr, EIO); },
       "attach VYR",
       EIO,
       {open_access, map_access, request_access(0xC008ED0A, 0), unmap_access, close_access}},
      {"set id",
       [](auto& c) { c.fail_request(request::set_vyr_id, EPERM); },
       "set VYR ID",
       EPERM,
       {open_access, map_access, request_access(0xC008ED0A, 0), request_access(0xC008ED0E, 0), unmap_access,
        close_access}},
  };
  // A map failure closes without unmapping, attach and set ID failures unmap then close through
  // the Device destructor, and an open failure leaves nothing to release.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = sim_card();
    c.script(*sim.card);
    auto device = Device::open(sim.path);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), DriverError::io(c.label, c.error));
    EXPECT_EQ(sim.card->log(), c.log);
    EXPECT_FALSE(sim.card->is_open());
    EXPECT_FALSE(sim.card->is_mapped());
  }
}

// The six requests initialize issues, in order, as the simulated card logs them; prefixes of this
// list are the expected logs of early failures.
const std::vector<Access> initialize_requests = {
    request_access(0xED22, 0), request_access(0xC008ED1F, 0x4078020E), request_access(0xED23, 0),
    request_access(0xED24, 0), request_access(0x4004ED2D, 0),          request_access(0x4008ED2F, 0),
};

TEST(DeviceInitialize, RequestSequenceTouchesNoRegister) {
  auto opened = open_sim();
  vyr_support::log::Capture capture(vyr_support::log::Level::Info);
  ASSERT_TRUE(opened.device.initialize());
  // The log holds only requests, no register read or write.
  EXPECT_EQ(opened.sim.card->log(), initialize_requests);
  EXPECT_EQ(capture.find("initializing VYR device").size(), 1u);
  EXPECT_EQ(capture.find("VYR device initialized").size(), 1u);
}

TEST(DeviceInitialize, SecondaryIdIsEightZeroBytes) {
  auto opened = open_sim();
  // The card reads the 8 bytes the request declares.
  ASSERT_TRUE(opened.device.initialize());
  EXPECT_EQ(opened.sim.card->log().back(), request_access(0x4008ED2F, 0));
}

TEST(DeviceInitialize, IcuReplyUpperHalfDecides) {
  // Both replies have 0x4078 in their upper half and differ only below it.
  for (uint32_t reply : {0x40780000u, 0x4078FFFFu}) {
    auto opened = open_sim();
    opened.sim.card->set_icu_reply(reply);
    EXPECT_TRUE(opened.device.initialize()) << std::hex << reply;
  }
  // Each of these differs in the upper half, a reply of zero included.
  for (uint32_t reply : {0x40790000u, 0x40770001u, 0u}) {
    auto opened = open_sim();
    opened.sim.card->set_icu_reply(reply);
    auto r = opened.device.initialize();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DriverError::invalid("unexpected ICU reset response"));
    // "start monitoring" is never issued.
    EXPECT_EQ(opened.sim.card->log(),
              (std::vector<Access>(initialize_requests.begin(), initialize_requests.begin() + 2)));
  }
}

TEST(DeviceInitialize, EachStepStopsAtItsFailure) {
  const std::vector<std::pair<unsigned long, std::string>> steps = {
      {0xED22, "stop monitoring"},  {0xC008ED1F, "ICU mailbox transaction"},
      {0xED23, "start monitoring"}, {0xED24, "accumulate errors"},
      {0x4004ED2D, "notify reset"}, {0x4008ED2F, "set secondary VYR ID"},
  };
  // Failing step i leaves i + 1 requests in the log: for i = 2, start monitoring, the log holds
  // stop monitoring, the ICU mailbox request and start monitoring.
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].second);
    auto opened = open_sim();
    opened.sim.card->fail_request(steps[i].first, EIO);
    auto r = opened.device.initialize();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DriverError::io(steps[i].second, EIO));
    // EIO is errno 5, so the message shows the label, the system's text and the number.
    EXPECT_EQ(r.error().message(), steps[i].second + ": Input/output error (os error 5)");
    EXPECT_EQ(opened.sim.card->log(),
              (std::vector<Access>(initialize_requests.begin(), initialize_requests.begin() + i + 1)));
  }
}

TEST(DeviceRegisters, OffsetBoundaries) {
  auto opened = open_sim();
  const Device& device = opened.device;
  // 0x7FFFC, the highest aligned offset tried here, is accepted.
  ASSERT_TRUE(device.write_config(0x7FFFC, 0xABCD));
  EXPECT_EQ(device.read_config(0x7FFFC), 0xABCDu);
  EXPECT_EQ(device.read_config(0), 0u);
  // 0x2002 and 0x7FFFD fail the alignment test; 0x80000 and 0xFFFFFFFC are aligned but past the
  // last offset.
  for (uint32_t bad : {0x80000u, 0x2002u, 0x7FFFDu, 0xFFFFFFFCu}) {
    auto expected = DriverError::invalid(fmt::format("configuration offset 0x{:x}", bad));
    EXPECT_EQ(device.read_config(bad).error(), expected);
    EXPECT_EQ(device.write_config(bad, 1).error(), expected);
  }
  // The message puts the Invalid kind's text before the offset.
  EXPECT_EQ(device.read_config(0x80000).error().message(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(device.read_config(0x2002).error().message(), "invalid device data: configuration offset 0x2002");
  // Only the two good writes and reads reached the card.
  EXPECT_EQ(opened.sim.card->log(),
            (std::vector<Access>{vyr_sim::write_access(0x7FFFC, 0xABCD), vyr_sim::read_access(0x7FFFC, 0xABCD),
                                 vyr_sim::read_access(0, 0)}));
}

TEST(DeviceBuffers, AttachChecksSizeBeforeEmptiness) {
  auto opened = open_sim();
  int memory = 0;
  // 1 << 32 is one past UINT32_MAX, so it fails the size check, which comes before the emptiness
  // check.
  EXPECT_EQ(opened.device.attach_buffer(1, &memory, 1ull << 32).error(), DriverError::invalid("host buffer too large"));
  EXPECT_EQ(opened.device.attach_buffer(1, &memory, 0).error(), DriverError::invalid("empty host buffer"));
  EXPECT_TRUE(opened.sim.card->log().empty());
  // 0xFFFFFFFF, the largest size that fits the record's 32-bit field, reaches the card.
  ASSERT_TRUE(opened.device.attach_buffer(1, &memory, 0xFFFFFFFF));
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{request_access(0xC008ED0B, 1)}));
  EXPECT_EQ(opened.sim.card->attached_buffers(), (std::vector<uint32_t>{1}));
  opened.sim.card->fail_request(request::attach_host_buffer, EFAULT);
  // An injected EFAULT comes back labelled with the attach operation.
  EXPECT_EQ(opened.device.attach_buffer(2, &memory, 4).error(), DriverError::io("attach host buffer", EFAULT));
}

TEST(DeviceBuffers, AttachmentsDetachLastFirst) {
  auto opened = open_sim();
  int memory = 0;
  {
    BufferAttachments attachments(opened.device);
    for (uint32_t id : {0u, 1u, 2u}) {
      ASSERT_TRUE(opened.device.attach_buffer(id, &memory, 4));
      attachments.push(id);
    }
    // Clearing the log leaves only the detaches made when the attachments go out of scope.
    opened.sim.card->clear_log();
    // A failing detach does not stop the release.
    opened.sim.card->fail_request(request::detach_host_buffer, EIO);
  }
  // Destruction detaches 2, 1 and 0, newest first.
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{request_access(0xC008ED0C, 2), request_access(0xC008ED0C, 1),
                                                         request_access(0xC008ED0C, 0)}));
  // The first detach failed on the card's side; the others went through.
  EXPECT_EQ(opened.sim.card->attached_buffers(), (std::vector<uint32_t>{2}));
}

TEST(DeviceBuffers, ReleaseEmptiesTheList) {
  auto opened = open_sim();
  BufferAttachments attachments(opened.device);
  attachments.push(7);
  attachments.release();
  EXPECT_TRUE(attachments.ids().empty());
  // The second release finds an empty list and sends no request.
  attachments.release();
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{request_access(0xC008ED0C, 7)}));
}

TEST(DeviceRequests, UnknownRequestsFailWithEnotty) {
  auto opened = open_sim();
  // request returns the errno unchanged, here ENOTTY for numbers the card does not know.
  EXPECT_EQ(opened.device.request(0xED99, 0), ENOTTY);
  EXPECT_EQ(opened.device.request(0xC008AB0A, 0), ENOTTY);  // not type 0xED
  // A known request with no failure armed returns 0.
  EXPECT_EQ(opened.device.request(request::detach_all_host_buffers, 0), 0);
}

TEST(HostBufferTest, ZeroedAndSized) {
  // 10000 is not a multiple of the page size, yet size() reports exactly the bytes asked for.
  auto buffer = HostBuffer::make(10000);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->size(), 10000u);
  for (uint8_t b : buffer->bytes()) ASSERT_EQ(b, 0);
  buffer->bytes()[9999] = 1;
  // The move carries the mapping over, so the byte written before is visible through moved and the
  // source is left null.
  HostBuffer moved = std::move(*buffer);
  EXPECT_EQ(moved.bytes()[9999], 1);
  EXPECT_EQ(buffer->data(), nullptr);
}

TEST(HostBufferTest, FailureIsLabelled) {
  // mmap refuses a length of 0 with EINVAL.
  auto buffer = HostBuffer::make(0);
  ASSERT_FALSE(buffer);
  EXPECT_EQ(buffer.error(), DriverError::io("allocate pinned host buffer", EINVAL));
}

TEST(Signals, BlockingCoversEverySignalOfTheCallingThread) {
  sigset_t mask;
  bool blocked_int = false, blocked_term = false;
  // The blocking runs on a worker thread so that the test thread's own mask stays as it was.
  std::thread worker([&] {
    ASSERT_TRUE(block_device_interrupt_signals());
    // A null new set makes the call only report the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked_int = sigismember(&mask, SIGINT) == 1;
    blocked_term = sigismember(&mask, SIGTERM) == 1;
  });
  worker.join();
  EXPECT_TRUE(blocked_int);
  EXPECT_TRUE(blocked_term);
  // The test's own thread is untouched.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGINT), 0);
}

}  // namespace

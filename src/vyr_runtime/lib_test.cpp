/*
 * Tests the runtime facade against a simulated card whose log records each open, map, request,
 * register read and write, unmap and close. Every Runtime::open runs on a separate thread, because
 * opening blocks that thread's signals and the test thread must keep its own mask. The cases check
 * the order of accesses while opening, that each failure path unmaps and closes the device, that
 * post-load writes keep list order and stop at a rejected offset, how the final mark reaches the
 * card, that making a session touches nothing, and how logging is configured.
 */
#include "vyr_runtime/lib.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <thread>

#include "vyr_driver/test_support.hpp"
#include "vyr_support/log.hpp"

namespace {

using namespace vyr_runtime;
using vyr_driver::sim_testing::application;
using vyr_driver::sim_testing::config_image;
using vyr_driver::sim_testing::default_bootloader;
using vyr_driver::sim_testing::sim_card;
using vyr_sim::Access;
using vyr_sim::read_access;
using vyr_sim::request_access;
using vyr_sim::write_access;
using Kind = Access::Kind;

// Runtime::open blocks every signal of its thread: keep that off the test's.
template <class F>
void on_own_thread(F f) {
  // The thread is joined before returning, so references captured from the test's locals stay
  // valid throughout.
  std::thread t(f);
  t.join();
}

TEST(RuntimeOpen, OpensInitializesAndReplaysInOrder) {
  auto sim = sim_card();
  bool int_blocked = false;
  on_own_thread([&] {
    auto runtime = Runtime::open(sim.path, config_image({{0x100, 5}, {0x3030, 1}}));
    ASSERT_TRUE(runtime) << runtime.error().message();
    sigset_t mask;
    // A null new set with SIG_BLOCK only queries the thread's current mask and changes nothing.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    int_blocked = sigismember(&mask, SIGINT) == 1;
    // The expected log fixes the exact order of accesses: open and map, then the initialisation
    // requests, then the replayed image. Any reordering in the driver fails this comparison.
    EXPECT_EQ(sim.card->log(), (std::vector<Access>{
                                   {Kind::Open},
                                   {Kind::Map},
                                   request_access(0xC008ED0A, 0),
                                   request_access(0xC008ED0E, 0),
                                   request_access(0xED22, 0),
                                   request_access(0xC008ED1F, 0x4078020E),
                                   request_access(0xED23, 0),
                                   request_access(0xED24, 0),
                                   request_access(0x4004ED2D, 0),
                                   request_access(0x4008ED2F, 0),
                                   write_access(0x100, 5),
                                   read_access(0x2000, 0),
                                   write_access(0x302C, 0),
                                   read_access(0x302C, 0),
                                   write_access(0x3030, 0),
                                   read_access(0x3030, 0),
                               }));
    // After clearing, the log holds only what destroying the runtime records, which is checked
    // once the thread has ended.
    sim.card->clear_log();
  });
  // The flag was set on the opening thread, where SIGINT must show as blocked.
  EXPECT_TRUE(int_blocked);
  // The runtime went out of scope on its thread: unmapped, then closed.
  EXPECT_EQ(sim.card->log(), (std::vector<Access>{{Kind::Unmap}, {Kind::Close}}));
}

TEST(RuntimeOpen, FailuresReleaseTheDevice) {
  struct Case {
    std::string name;
    std::function<void(vyr_sim::SimCard&)> script;
    std::vector<uint8_t> image;
    std::string error;
  };
  // Each case fails in a different place: a scripted ICU reply, an 11-byte image that is rejected,
  // and an offset of 0x80000. Together they show that every failure path releases the device.
  std::vector<Case> cases = {
      {"ICU reply", [](auto& c) { c.set_icu_reply(0x40790000); }, config_image({}),
       "invalid device data: unexpected ICU reset response"},
      {"image", [](auto&) {}, std::vector<uint8_t>(11, 0), "invalid device data: bad configuration image"},
      {"image offset", [](auto&) {}, config_image({{0x80000, 1}}), "invalid device data: configuration offset 0x80000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = sim_card();
    c.script(*sim.card);
    on_own_thread([&] {
      auto runtime = Runtime::open(sim.path, c.image);
      ASSERT_FALSE(runtime);
      EXPECT_EQ(runtime.error().message(), c.error);
    });
    // Only the last two accesses matter here: unmap, then close, whatever came before them.
    auto log = sim.card->log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], Access{Kind::Unmap});
    EXPECT_EQ(log.back(), Access{Kind::Close});
    EXPECT_FALSE(sim.card->is_open());
  }
}

TEST(RuntimeOpen, MissingDevicePath) {
  on_own_thread([] {
    auto runtime = Runtime::open("/nonexistent-vyr-test-dir/vyr0", config_image({}));
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().operation(), "open VYR device");
    EXPECT_EQ(runtime.error().os_error(), ENOENT);
  });
}

TEST(RuntimeLoad, AppliesPostLoadWritesInOrder) {
  auto sim = sim_card();
  on_own_thread([&] {
    auto runtime = Runtime::open(sim.path, config_image({}));
    ASSERT_TRUE(runtime);
    auto app = application(64);
    // The two writes are out of address order, 0x104 then 0x100, so the tail check shows that list
    // order is kept rather than sorted.
    app.device_config_writes = {{0x104, 7}, {0x100, 9}};
    ASSERT_TRUE(runtime->load(app, default_bootloader(), 0));
    EXPECT_EQ(sim.card->final_mark(), 1u);
    auto writes = sim.card->register_writes();
    ASSERT_GE(writes.size(), 2u);
    // Only the last two register writes are compared; anything logged before them is ignored.
    EXPECT_EQ(std::vector<Access>(writes.end() - 2, writes.end()),
              (std::vector<Access>{write_access(0x104, 7), write_access(0x100, 9)}));
  });
}

TEST(RuntimeLoad, TheCallersFinalMarkReachesTheCard) {
  // 0 stands for one mark per 64-tile batch; any other mark is the caller's.
  struct Case {
    uint32_t given;
    uint32_t seen;
  };
  // Traced: given 0, the card sees 1, because application(64) is one batch. Given 23 or 0xFFFF,
  // the value passes through unchanged.
  for (const Case& c : std::vector<Case>{{0, 1}, {23, 23}, {0xFFFF, 0xFFFF}}) {
    SCOPED_TRACE(c.given);
    auto sim = sim_card();
    on_own_thread([&] {
      auto runtime = Runtime::open(sim.path, config_image({}));
      ASSERT_TRUE(runtime);
      ASSERT_TRUE(runtime->load(application(64), default_bootloader(), c.given));
      EXPECT_EQ(sim.card->final_mark(), c.seen);
    });
  }
}

TEST(RuntimeLoad, BadPostLoadOffsetStopsAfterTheEarlierWrites) {
  auto sim = sim_card();
  on_own_thread([&] {
    auto runtime = Runtime::open(sim.path, config_image({}));
    ASSERT_TRUE(runtime);
    auto app = application(64);
    // Validation rejects an offset past the window only if it is unaligned;
    // 0x80000 is aligned and passes, so the driver's check must catch it.
    app.device_config_writes = {{0x104, 7}, {0x80000, 1}, {0x100, 9}};
    // The failure comes after the tiles were started and after 0x104 was written. 0x100 follows
    // the bad offset and is never written, so the last write is 0x104.
    auto r = runtime->load(app, default_bootloader(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), vyr_driver::DriverError::invalid("configuration offset 0x80000"));
    EXPECT_TRUE(sim.card->tiles_started());
    auto writes = sim.card->register_writes();
    EXPECT_EQ(writes.back(), write_access(0x104, 7));
  });
}

TEST(RuntimeLoad, LoaderErrorsPassThrough) {
  auto sim = sim_card();
  on_own_thread([&] {
    auto runtime = Runtime::open(sim.path, config_image({}));
    ASSERT_TRUE(runtime);
    // An ELF whose only segment is at 0x50000 lacks the bootloader segment the loader requires.
    auto no_bootloader = vyr_driver::sim_testing::bootloader_elf({{0x50000, {1}}});
    EXPECT_EQ(runtime->load(application(64), no_bootloader, 0).error(),
              vyr_driver::DriverError::invalid("missing bootloader segment"));
    // 65 tiles is not a whole number of 64-tile batches.
    EXPECT_EQ(runtime->load(application(65), default_bootloader(), 0).error(),
              vyr_driver::DriverError::invalid("tile count is not complete loader batches"));
  });
}

TEST(RuntimeSession, SessionOverTheApplicationsExchangeIsNotStarted) {
  auto sim = sim_card();
  on_own_thread([&] {
    auto runtime = Runtime::open(sim.path, config_image({}));
    ASSERT_TRUE(runtime);
    auto app = application(64);
    app.host_exchange.pages = {{4, 10}, {2, 20}};
    // Pages are listed for attaching, yet the session must report none attached, because it has
    // not been started.
    app.host_exchange.attach_pages = {2, 4};
    app.host_exchange.command_page = 2;
    // Clearing first means an empty log afterwards proves that making the session touched the card
    // not at all.
    sim.card->clear_log();
    auto session = runtime->host_session(app);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->page_range(4)->offset, 0u);
    EXPECT_EQ(session->page_range(2)->size, 20u);
    EXPECT_TRUE(session->attached_pages().empty());
    EXPECT_TRUE(sim.card->log().empty());
  });
}

TEST(Tracing, ConfigurationFromTheEnvironment) {
  struct Case {
    const char* filter;
    const char* format;
    TracingConfig expected;
  };
  // An unknown level, or a directive with an empty target, falls back to "info". Format matching
  // is exact and case-sensitive, so "JSON", "json " and " json" all give text.
  std::vector<Case> cases = {
      {nullptr, nullptr, {"info", false}},
      {"debug", nullptr, {"debug", false}},
      {"warn,vyr_driver=trace", "json", {"warn,vyr_driver=trace", true}},
      {"vyr_driver=loud", nullptr, {"info", false}},
      {"info,=debug", nullptr, {"info", false}},
      {nullptr, "JSON", {"info", false}},
      {nullptr, "json ", {"info", false}},
      {nullptr, " json", {"info", false}},
      {nullptr, "text", {"info", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.filter ? c.filter : "unset", c.format ? c.format : "unset"));
    EXPECT_EQ(tracing_config(c.filter, c.format), c.expected);
  }
}

TEST(Tracing, InfoButNotDebugByDefaultAndTheFirstInstallationStays) {
  ::unsetenv("VYR_LOG");
  ::unsetenv("VYR_LOG_FORMAT");
  // The first installation, with both variables unset, enables info but neither debug nor trace
  // for vyr_driver.
  init_tracing();
  EXPECT_TRUE(vyr_support::log::enabled(vyr_support::log::Level::Info, "vyr_driver"));
  EXPECT_FALSE(vyr_support::log::enabled(vyr_support::log::Level::Debug, "vyr_driver"));
  EXPECT_FALSE(vyr_support::log::enabled(vyr_support::log::Level::Trace, "vyr_driver"));
  ::setenv("VYR_LOG", "trace", 1);
  // With VYR_LOG now "trace", this second call changes nothing: debug stays off because the
  // one-time installation has already run.
  init_tracing();
  EXPECT_FALSE(vyr_support::log::enabled(vyr_support::log::Level::Debug, "vyr_driver"));
  ::unsetenv("VYR_LOG");
}

}  // namespace

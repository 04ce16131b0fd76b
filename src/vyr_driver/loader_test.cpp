/*
 * Checks the loader against a simulated card. Frame and bootloader tests inspect bytes directly,
 * while autoloader and load tests compare the card's logged register accesses with sequences built
 * by `autoloader_log`, `guard_writes` and `load_writes`. The `load` helper seeds the control
 * register, clears the log, runs an optional fault script and then loads. Every load test then
 * checks the outcome on the card: the images in tile memory, the handshake marks, and that
 * registers and the transport buffer were given back.
 */
#include "vyr_driver/loader.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vyr_driver/registers.hpp"
#include "vyr_driver/test_support.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/progress.hpp"
#include "vyr_target/k537.hpp"

namespace {

using namespace vyr_driver;
using namespace std::chrono_literals;
using sim_testing::application;
using sim_testing::bootloader_elf;
using sim_testing::default_bootloader;
using sim_testing::open_sim;
using sim_testing::pattern;
using sim_testing::wide_big_endian_bootloader;
using vyr_sim::Access;
using vyr_sim::read_access;
using vyr_sim::write_access;

// Reads a little-endian word, so bytes 34 12 00 00 give 0x1234. The top byte is cast first because
// an int-promoted byte shifted by 24 could reach the sign bit.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// --- frames ---

TEST(FrameTile, EmptyImageIsRefused) {
  // An empty image is refused outright rather than producing a single frame of padding.
  EXPECT_EQ(frame_tile(3, {}).error(), DriverError::invalid("cannot frame empty tile image"));
}

// A frame is laid out as: frame index at bytes 0–3, tile at 4–7, flags at 8–11, zero at 12–15, 992
// payload bytes at 16–1007, and 0xFF at 1008–1023. A one-byte image is frame 0 and also the last
// frame.
TEST(FrameTile, OneByteImageIsOneLastFrame) {
  std::vector<uint8_t> image = {0xAB};
  auto frames = frame_tile(0x1234, image);
  ASSERT_TRUE(frames);
  std::vector<uint8_t> expected(1024, 0);
  expected[4] = 0x34;
  expected[5] = 0x12;
  expected[11] = 0x08;  // flags 0x08000000, little-endian
  expected[16] = 0xAB;
  for (size_t i = 1008; i < 1024; ++i) expected[i] = 0xFF;
  EXPECT_EQ(*frames, expected);
}

TEST(FrameTile, PayloadBoundaries) {
  // These lengths straddle multiples of 992, the payload size. For example, 991 and 992 bytes take
  // one frame, 993 and 1984 take two, and 1985 takes three, matching count = ceil(length / 992).
  for (size_t length : {991u, 992u, 993u, 1984u, 1985u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> image = pattern(length, 9);
    auto frames = frame_tile(77, image);
    ASSERT_TRUE(frames);
    const size_t count = (length + 991) / 992;
    ASSERT_EQ(frames->size(), count * 1024);
    for (size_t k = 0; k < count; ++k) {
      SCOPED_TRACE(k);
      const size_t at = k * 1024;
      EXPECT_EQ(u32_at(*frames, at), k);
      EXPECT_EQ(u32_at(*frames, at + 4), 77u);
      // Only the final frame of a tile carries the last flag; every earlier frame has zero flags.
      EXPECT_EQ(u32_at(*frames, at + 8), k + 1 == count ? 0x08000000u : 0u);
      EXPECT_EQ(u32_at(*frames, at + 12), 0u);
      for (size_t i = 0; i < 992; ++i) {
        const size_t source = k * 992 + i;
        // Payload bytes past the end of the image are zero. The 16-byte tail that follows stays
        // 0xFF.
        ASSERT_EQ((*frames)[at + 16 + i], source < length ? image[source] : 0) << i;
      }
      for (size_t i = 1008; i < 1024; ++i) ASSERT_EQ((*frames)[at + i], 0xFF);
    }
  }
}

// --- the bootloader file ---

TEST(LoaderMake, BootloaderSegmentRules) {
  auto opened = open_sim();
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> segments;
    std::string error;       // empty: accepted
    size_t image_bytes = 0;  // when accepted
  };
  // The accepted image is the segment's bytes rounded up to whole 1024-byte units, so 1 byte
  // becomes 1024 and 1025 becomes 2048. Anything over 4096 bytes is refused. Segments at other
  // addresses and empty segments do not count, but two non-empty segments at 0x4C000 are refused.
  std::vector<Case> cases = {
      {"1 byte", {{0x4C000, pattern(1)}}, "", 1024},
      {"1024 bytes", {{0x4C000, pattern(1024)}}, "", 1024},
      {"1025 bytes", {{0x4C000, pattern(1025)}}, "", 2048},
      {"4096 bytes", {{0x4C000, pattern(4096)}}, "", 4096},
      {"4097 bytes", {{0x4C000, pattern(4097)}}, "bootloader exceeds descriptor area"},
      {"other addresses ignored", {{0x4C010, pattern(8)}, {0x4C000, pattern(16)}, {0x50000, pattern(8)}}, "", 1024},
      {"empty segment ignored", {{0x4C000, {}}, {0x4C000, pattern(16)}}, "", 1024},
      {"none", {{0x4C400, pattern(16)}}, "missing bootloader segment"},
      {"only empty", {{0x4C000, {}}}, "missing bootloader segment"},
      {"two", {{0x4C000, pattern(16)}, {0x4C000, pattern(16)}}, "multiple bootloader load segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = Loader::make(opened.device, bootloader_elf(c.segments));
    if (!c.error.empty()) {
      ASSERT_FALSE(loader);
      EXPECT_EQ(loader.error(), DriverError::invalid(c.error));
      continue;
    }
    ASSERT_TRUE(loader) << loader.error().message();
    // The file bytes of the segment at 0x4C000, then zeros.
    std::vector<uint8_t> expected;
    // In every accepted case exactly one non-empty segment sits at 0x4C000, so this picks it. The
    // `resize` on the next line then supplies the zero padding.
    for (const auto& [address, bytes] : c.segments) {
      if (address == 0x4C000 && !bytes.empty()) expected = bytes;
    }
    expected.resize(c.image_bytes, 0);
    EXPECT_EQ(loader->bootloader_image(), expected);
  }
  // Building a loader only parses the file; it never touches the card.
  EXPECT_TRUE(opened.sim.card->log().empty());
}

TEST(LoaderMake, AnyElfClassAndByteOrder) {
  auto opened = open_sim();
  auto loader = Loader::make(opened.device, wide_big_endian_bootloader(pattern(20)));
  ASSERT_TRUE(loader) << loader.error().message();
  std::vector<uint8_t> expected = pattern(20);
  expected.resize(1024, 0);
  EXPECT_EQ(loader->bootloader_image(), expected);
}

TEST(LoaderMake, UnreadableObjectIsAnElfError) {
  auto opened = open_sim();
  // The ELF magic is intact and the class byte is 1, but the data-encoding byte is 0. The object
  // reader rejects that, and the error comes back wrapped as an ELF error.
  std::vector<uint8_t> junk = {0x7F, 'E', 'L', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto loader = Loader::make(opened.device, junk);
  ASSERT_FALSE(loader);
  EXPECT_EQ(loader.error(), DriverError::elf(vyr_elf::ObjectError("unknown ELF data encoding 0")));
  EXPECT_EQ(loader.error().message(), "ELF error: unknown ELF data encoding 0");
}

// --- the autoloader ---

std::vector<Access> autoloader_log(const std::vector<uint8_t>& image, uint32_t tiles) {
  // Expected autoloader sequence: clear 0x2068, stream each image word into 0x2070 with a read of
  // 0x2068 after every 32 words, then issue two command pairs. Each pair is a 0x206C word carrying
  // the count of 1024-byte units, then a 0x2068 word followed by a read.
  std::vector<Access> log = {write_access(0x2068, 0)};
  for (size_t w = 0; w < image.size() / 4; ++w) {
    log.push_back(write_access(0x2070, u32_at(image, 4 * w)));
    if ((w + 1) % 32 == 0) log.push_back(read_access(0x2068, 0));
  }
  const uint32_t units = static_cast<uint32_t>(image.size() / 1024);
  log.push_back(write_access(0x206C, (units << 10) | 0x2000000));
  log.push_back(write_access(0x2068, 0x10013F));
  log.push_back(read_access(0x2068, 0));
  log.push_back(write_access(0x206C, units | 0x209C000));
  // The second command scales with the tile count. For 64 tiles, 64 * 512 - 193 gives 0x7F3F.
  log.push_back(write_access(0x2068, tiles * 512 - 193));
  log.push_back(read_access(0x2068, 0));
  return log;
}

TEST(Autoloader, WritesTheImageAndBothCommands) {
  // The cases pair tile counts from the smallest to the largest accepted (1 to 2048) with images
  // of one, two and four 1024-byte units.
  for (auto [tiles, bytes] : std::vector<std::pair<uint32_t, size_t>>{{1, 1024}, {64, 2048}, {2048, 4096}}) {
    SCOPED_TRACE(tiles);
    auto opened = open_sim();
    std::vector<uint8_t> image = pattern(bytes, tiles);
    ASSERT_TRUE(opened.device.initialize_tile_memory(tiles, image));
    EXPECT_EQ(opened.sim.card->log(), autoloader_log(image, tiles));
    EXPECT_EQ(opened.sim.card->autoloaded_image(), image);
    EXPECT_EQ(opened.sim.card->autoloaded_tiles(), tiles);
    EXPECT_TRUE(opened.sim.card->faults().empty());
  }
  // The command words as numbers: 64 tiles give 0x7F3F.
  EXPECT_EQ(autoloader_log(pattern(1024), 64)[269], write_access(0x2068, 0x7F3F));
}

TEST(Autoloader, InvalidArgumentsTouchNothing) {
  auto opened = open_sim();
  for (auto [tiles, bytes] :
       std::vector<std::pair<uint32_t, size_t>>{{0, 1024}, {2049, 1024}, {1, 0}, {1, 1000}, {1, 5120}, {1, 1025}}) {
    SCOPED_TRACE(fmt::format("{} tiles, {} bytes", tiles, bytes));
    EXPECT_EQ(opened.device.initialize_tile_memory(tiles, pattern(bytes)).error(),
              DriverError::invalid("invalid autoloader memory initialization"));
  }
  // Argument checks run before any register access, so the log stays empty.
  EXPECT_TRUE(opened.sim.card->log().empty());
}

TEST(Autoloader, BusyForTwoSecondsTimesOut) {
  auto opened = open_sim();
  opened.sim.card->autoloader_stays_busy(true);
  auto r = opened.device.wait_autoloader();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DriverError::timeout("hardware autoloader"));
  EXPECT_EQ(r.error().message(), "device timeout: hardware autoloader");
  // The wait gives up once the simulated clock reaches 2 s.
  EXPECT_EQ(opened.sim.card->clock().now(), 2s);
  // One read up front, then one per 100 us step.
  EXPECT_EQ(opened.sim.card->log().size(), 20001u);
}

TEST(Autoloader, IdleAnswersAfterOneRead) {
  auto opened = open_sim();
  EXPECT_TRUE(opened.device.wait_autoloader());
  EXPECT_EQ(opened.sim.card->log(), (std::vector<Access>{read_access(0x2068, 0)}));
}

// --- loading ---

constexpr uint32_t saved_control = 0xFFFF;

std::vector<Access> guard_writes(bool loading) {
  std::vector<Access> log;
  // While loading, both banks of eight registers (stride 0x400) hold 0x7FFFFFA. Restoring writes 2
  // to the first bank and 0x20820A to the second.
  for (uint32_t i = 0; i < 8; ++i) log.push_back(write_access(0x5404 + 0x400 * i, loading ? 0x7FFFFFA : 2));
  for (uint32_t i = 0; i < 8; ++i) log.push_back(write_access(0x1B804 + 0x400 * i, loading ? 0x7FFFFFA : 0x20820A));
  // Loading clears bits 1 and 10 of the saved control value, so 0xFFFF becomes 0xFBFD; restoring
  // writes 0xFFFF back unchanged.
  log.push_back(write_access(0x2000, loading ? (saved_control & ~0x402u) : saved_control));
  return log;
}

// The register writes of a successful load after the autoloader's.
std::vector<Access> load_writes(uint32_t batches, uint32_t final_mark) {
  // The 0x3044 write is the first register write after the autoloader's, which lets
  // `writes_after_autoloader` cut the log there.
  std::vector<Access> log = {write_access(0x3044, 0x800)};
  auto append = [&](const std::vector<Access>& more) { log.insert(log.end(), more.begin(), more.end()); };
  append(guard_writes(true));
  // The first bank goes back to 2 before any batch is submitted, while the second bank and the
  // control register stay in their loading state.
  for (uint32_t i = 0; i < 8; ++i) log.push_back(write_access(0x5404 + 0x400 * i, 2));
  // There is one mark write of 1 per 64-tile batch, then one for the execute sentinel. With a
  // final mark of 0, the final mark equals the batch count, so `load_writes(1, 1)` describes 64
  // tiles.
  for (uint32_t b = 0; b < batches; ++b) log.push_back(write_access(0x302C, 1));
  log.push_back(write_access(0x302C, 1));  // execute sentinel
  log.push_back(write_access(0x302C, final_mark));
  append(guard_writes(false));  // restore_all
  append(guard_writes(false));  // and again when the guard goes
  return log;
}

std::vector<Access> writes_after_autoloader(const vyr_sim::SimCard& card) {
  auto writes = card.register_writes();
  // If the 0x3044 write never happened, `find` returns end and the result is empty.
  auto first = std::find(writes.begin(), writes.end(), write_access(0x3044, 0x800));
  return std::vector<Access>(first, writes.end());
}

struct Loaded {
  sim_testing::OpenedSim opened;
  std::expected<void, DriverError> result;
};

Loaded load(const vyr_package::Application& app, uint32_t final_mark,
            std::function<void(vyr_sim::SimCard&)> script = nullptr) {
  auto opened = open_sim();
  // Seeding the control register gives the guard a known value to save; clearing the log keeps
  // this seeding write out of every comparison.
  opened.sim.card->write32(0x2000, saved_control);
  opened.sim.card->clear_log();
  // The script runs before the loader exists, so injected faults are already in place for the
  // whole load.
  if (script) script(*opened.sim.card);
  auto loader = Loader::make(opened.device, default_bootloader());
  if (!loader) vyr_support::fatal("bootloader rejected");
  auto result = loader->load(app, final_mark);
  return {std::move(opened), std::move(result)};
}

// The card ends a load, good or bad, with the registers restored and no
// buffer attached.
void expect_released(const vyr_sim::SimCard& card) {
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(card.register_value(0x5404 + 0x400 * i), 2u);
    EXPECT_EQ(card.register_value(0x1B804 + 0x400 * i), 0x20820Au);
  }
  EXPECT_TRUE(card.attached_buffers().empty());
  // The last card access is the 0xC008ED0C request, which is the detach that follows the
  // 0xC008ED0B attach.
  EXPECT_EQ(card.log().back(), vyr_sim::request_access(0xC008ED0C, 0));
}

// Each tile's memory from 0x4C010 holds its image, zero-extended to 16692 bytes.
void expect_images(const vyr_sim::SimCard& card, const vyr_package::Application& app) {
  for (const auto& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile);
    ASSERT_TRUE(image);
    // 16692 bytes is the minimum image size (0x4134), so shorter images are compared with their
    // zero padding included.
    if (image->size() < 16692) image->resize(16692, 0);
    ASSERT_EQ(card.tile_memory(tile.physical_tile, 0x4C010, image->size()), *image) << tile.physical_tile;
  }
}

TEST(Load, SixtyFourTiles) {
  auto app = application(64);
  vyr_support::log::Capture capture;
  auto loaded = load(app, 0);
  ASSERT_TRUE(loaded.result) << loaded.result.error().message();
  const auto& card = *loaded.opened.sim.card;
  EXPECT_TRUE(card.faults().empty()) << fmt::format("{}", fmt::join(card.faults(), "\n"));
  EXPECT_EQ(writes_after_autoloader(card), load_writes(1, 1));
  EXPECT_EQ(card.loaded_batches(), 1u);
  EXPECT_TRUE(card.tiles_started());
  EXPECT_EQ(card.final_mark(), 1u);
  expect_images(card, app);
  expect_released(card);
  // The transport buffer was attached as id 0 and detached at the end.
  std::vector<Access> requests;
  for (const Access& a : card.log()) {
    if (a.kind == Access::Kind::Request) requests.push_back(a);
  }
  // The test expects exactly one attach and one detach request for the whole load.
  EXPECT_EQ(requests,
            (std::vector<Access>{vyr_sim::request_access(0xC008ED0B, 0), vyr_sim::request_access(0xC008ED0C, 0)}));

  auto loading = capture.find("loading application");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(loading[0].field_text("tile_count"), "64");
  EXPECT_EQ(loading[0].field_text("final_mark"), "0");
  auto batches = capture.find("submitting application tile batch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].level, vyr_support::log::Level::Debug);
  EXPECT_EQ(batches[0].field_text("batch"), "0");
  EXPECT_EQ(batches[0].field_text("first_tile"), "0");
  // Every image is padded to 17 frames.
  EXPECT_EQ(batches[0].field_text("transport_bytes"), std::to_string(4096 + 64 * 17 * 1024));
  auto loaded_event = capture.find("application loaded and initial synchronization completed");
  ASSERT_EQ(loaded_event.size(), 1u);
  EXPECT_EQ(loaded_event[0].field_text("tile_count"), "64");
}

TEST(Load, FullBoardOnItsPhysicalTiles) {
  vyr_package::Application app = application(1472);
  for (uint16_t t = 0; t < 1472; ++t) app.tiles[t].physical_tile = vyr_target::k537::logical_to_physical(t);
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  auto loaded = load(app, 0);
  ASSERT_TRUE(loaded.result) << loaded.result.error().message();
  const auto& card = *loaded.opened.sim.card;
  EXPECT_TRUE(card.faults().empty());
  // 1472 tiles make 23 batches. Since the final mark is 0, the card sees 23 batch marks and then
  // 23 as the final mark.
  EXPECT_EQ(writes_after_autoloader(card), load_writes(23, 23));
  EXPECT_EQ(card.final_mark(), 23u);
  expect_images(card, app);
  expect_released(card);
  auto batches = capture.find("submitting application tile batch");
  ASSERT_EQ(batches.size(), 23u);
  EXPECT_EQ(batches[22].field_text("batch"), "22");
  // The last batch, index 22, starts at tile 22 * 64 = 1408.
  EXPECT_EQ(batches[22].field_text("first_tile"), "1408");
}

// A load that runs longer than the progress interval says, while the images
// go to the card, how many tiles it loaded: between the load's first event
// and its last, growing by whole batches; a quick one says nothing.
TEST(Load, ALoadLongerThanTheIntervalSaysHowManyTilesItLoaded) {
  namespace log = vyr_support::log;
  namespace progress = vyr_support::progress;
  vyr_package::Application app = application(1472);
  for (uint16_t t = 0; t < 1472; ++t) app.tiles[t].physical_tile = vyr_target::k537::logical_to_physical(t);
  // The warn filter keeps info events out of the output while the capture still records them.
  log::set_filter("warn");  // captured, not printed
  {
    const progress::IntervalScope rarely(1h);
    log::Capture capture(log::Level::Info);
    EXPECT_TRUE(load(app, 0).result);
    // With an interval of an hour, the load finishes before any progress report is due.
    EXPECT_TRUE(capture.find("application load running").empty());
  }
  const progress::IntervalScope every(1ms);
  // A report on the steady clock: hand-moved clocks may have left one ahead of it.
  progress::Task("t", "steps", 1).finish();
  log::Capture capture(log::Level::Info);
  EXPECT_TRUE(load(app, 0).result);
  log::set_filter("info");
  std::vector<std::string> seen;
  uint64_t loaded = 0;
  for (const log::Event& e : capture.events()) {
    if (e.target != "vyr_driver") continue;
    if (e.message != "application load running") {
      seen.push_back(e.message);
      continue;
    }
    // Consecutive progress events collapse into one entry, so `seen` records only where progress
    // fell relative to the other messages.
    if (seen.empty() || seen.back() != e.message) seen.push_back(e.message);
    EXPECT_EQ(e.field_text("tile_count"), "1472");
    const uint64_t now = std::stoull(std::string(e.field_text("tiles_loaded").value_or("-")));
    // Progress is only reported after whole batches, and the reported count never shrinks or
    // passes the tile count.
    EXPECT_EQ(now % 64, 0u) << now;
    EXPECT_LE(now, 1472u);
    EXPECT_GE(now, loaded);
    loaded = now;
    EXPECT_GE(std::stod(std::string(e.field_text("elapsed_s").value_or("0"))), 0.001);
  }
  const std::vector<std::string> expected = {"opening VYR device", "VYR device attached", "loading application",
                                             "application load running",
                                             "application loaded and initial synchronization completed"};
  EXPECT_EQ(seen, expected);
}

TEST(Load, GivenFinalMark) {
  // 128 tiles make 2 batches. A given final mark is written as is, here the largest allowed,
  // 0xFFFF.
  auto loaded = load(application(128), 0xFFFF);
  ASSERT_TRUE(loaded.result);
  EXPECT_EQ(writes_after_autoloader(*loaded.opened.sim.card), load_writes(2, 0xFFFF));
  EXPECT_EQ(loaded.opened.sim.card->final_mark(), 0xFFFFu);
}

TEST(Load, FinalMarkOutOfRange) {
  // 0x10000 exceeds the 16-bit mark range. The refusal comes while the transport buffer is
  // attached, yet the card is still released.
  auto loaded = load(application(64), 0x10000);
  EXPECT_EQ(loaded.result.error(), DriverError::invalid("HSP mark out of range"));
  expect_released(*loaded.opened.sim.card);
}

TEST(Load, PackageWrittenAndReadBackReassemblesByteExact) {
  vyr_package::Application app = application(64, 16);
  for (uint32_t t = 0; t < 64; ++t) {
    auto& tile = app.tiles[t];
    tile.physical_tile = 1000 + 7 * t;
    // Code, a gap, data and a zero-filled tail of different sizes per tile.
    tile.segments = {{0x4C010, static_cast<uint32_t>(3000 + 37 * t), 5, pattern(3000 + 37 * t, t)},
                     {0x52000, 0x8000, 3, pattern(20000 + 111 * t, 100 + t)},
                     {0x60000, 64 + t, 3, {}}};
  }
  std::stringstream file;
  ASSERT_TRUE(app.write(file));
  auto read = vyr_package::Application::read(file);
  ASSERT_TRUE(read) << read.error().message();
  auto loaded = load(*read, 0);
  ASSERT_TRUE(loaded.result) << loaded.result.error().message();
  EXPECT_TRUE(loaded.opened.sim.card->faults().empty());
  // The images are compared against the application before it was written to the package, so
  // writing and reading it back must lose nothing.
  expect_images(*loaded.opened.sim.card, app);
}

TEST(Load, TileCountsThatAreNotWholeBatchesTouchNothing) {
  // 65 and 63 are not whole batches. 2112 is 33 whole batches but exceeds 2048 tiles, and it gets
  // the same refusal. In all three cases nothing reaches the card.
  for (uint32_t tiles : {65u, 2112u, 63u}) {
    SCOPED_TRACE(tiles);
    auto loaded = load(application(tiles, 4), 0);
    EXPECT_EQ(loaded.result.error(), DriverError::invalid("tile count is not complete loader batches"));
    EXPECT_TRUE(loaded.opened.sim.card->log().empty());
  }
  auto full = load(application(2048, 4), 0);
  EXPECT_TRUE(full.result);
  // 2048 tiles make 32 batches, the most accepted.
  EXPECT_EQ(full.opened.sim.card->final_mark(), 32u);
}

TEST(Load, InvalidApplicationIsAPackageErrorAndTouchesNothing) {
  auto app = application(64);
  // Giving tile 1 physical tile 0 makes the package invalid. Validation happens before any card
  // access.
  app.tiles[1].physical_tile = 0;
  auto loaded = load(app, 0);
  ASSERT_FALSE(loaded.result);
  EXPECT_EQ(loaded.result.error().kind(), DriverError::Kind::Package);
  EXPECT_TRUE(loaded.result.error().message().starts_with("package error: invalid package: "))
      << loaded.result.error().message();
  EXPECT_TRUE(loaded.opened.sim.card->log().empty());
}

TEST(Load, ImageMustBeginAtTheSecondaryLoaderAddressAndNothingChanges) {
  auto app = application(128);
  app.tiles[69].physical_tile = 5;
  app.tiles[5].physical_tile = 69;
  // Tiles 5 and 69 swap physical tiles, so the entry at index 69 loads physical tile 5. The error
  // names that physical tile and its start address, 311296 = 0x4C000.
  app.tiles[69].segments[0].address = 0x4C000;
  auto loaded = load(app, 0);
  EXPECT_EQ(loaded.result.error().message(),
            "invalid device data: tile 5 begins at Some(311296), not secondary-loader address 0x4c010");
  EXPECT_TRUE(loaded.opened.sim.card->log().empty());

  auto empty = application(64);
  // A tile with no segments has no start address, which is reported as None.
  empty.tiles[9].segments.clear();
  auto loaded_empty = load(empty, 0);
  EXPECT_EQ(loaded_empty.result.error(),
            DriverError::invalid("tile 9 begins at None, not secondary-loader address 0x4c010"));
  EXPECT_TRUE(loaded_empty.opened.sim.card->log().empty());

  // The lowest segment decides, not the first.
  auto reordered = application(64);
  // A segment at 0x60000 placed first still passes, because the start is the lowest segment
  // address.
  reordered.tiles[0].segments.insert(reordered.tiles[0].segments.begin(), {0x60000, 4, 3, {}});
  EXPECT_TRUE(load(reordered, 0).result);
  auto lower_second = application(64);
  // Here 0x4C000 is listed last but is the lowest address, so the tile is refused.
  lower_second.tiles[3].segments.push_back({0x4C000, 4, 3, {}});
  lower_second.tiles[3].segments[0].address = 0x4C010;
  EXPECT_EQ(load(lower_second, 0).result.error(),
            DriverError::invalid("tile 3 begins at Some(311296), not secondary-loader address 0x4c010"));
}

TEST(Load, FrameLimit) {
  auto app = application(64);
  // 643 frames carry 643 * 992 = 637856 bytes, which is exactly the limit.
  app.tiles[0].segments[0] = {0x4C010, 992 * 643, 5, pattern(992 * 643)};
  auto fits = load(app, 0);
  ASSERT_TRUE(fits.result) << fits.result.error().message();
  expect_images(*fits.opened.sim.card, app);

  // One more byte needs a 644th frame. The reported end is 0x4C010 + 637856 = 0xE7BB0, and this
  // check also runs with the buffer attached.
  app.tiles[0].segments[0] = {0x4C010, 992 * 643 + 1, 5, pattern(992 * 643 + 1)};
  auto too_long = load(app, 0);
  EXPECT_EQ(too_long.result.error().message(),
            "invalid device data: tile 0 application image needs 644 frames, but the secondary loader accepts at most "
            "643; image ends beyond 0xe7bb0");
  expect_released(*too_long.opened.sim.card);
}

TEST(Load, HandshakeTimeoutsCarryTheirLabel) {
  struct Case {
    std::string name;
    std::function<void(vyr_sim::SimCard&)> script;
    std::string error;
  };
  // For 256 tiles, mark writes 1–4 are the batches, write 5 is the sentinel and write 6 is the
  // final mark. `keep_marks(0x302C, n)` leaves write n uncleared. A raised mark of 0x30009 reads
  // back as 9 because only the low 16 bits are compared.
  std::vector<Case> cases = {
      {"batch 3", [](auto& c) { c.keep_marks(0x302C, 4); },
       "device timeout: bootloader batch 3: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"before the sentinel", [](auto& c) { c.raise_loader_mark_after_batches(4, 0x30009); },
       "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 9"},
      {"sentinel", [](auto& c) { c.keep_marks(0x302C, 5); },
       "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"initial sync", [](auto& c) { c.keep_marks(0x302C, 6); },
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load(application(256), 0, c.script);
    ASSERT_FALSE(loaded.result);
    EXPECT_EQ(loaded.result.error().message(), c.error);
    EXPECT_EQ(loaded.result.error().kind(), DriverError::Kind::Timeout);
    expect_released(*loaded.opened.sim.card);
    // Every stalled handshake ends with the simulated clock at 10 s, and the control register
    // holds its saved value again.
    EXPECT_EQ(loaded.opened.sim.card->clock().now(), 10s);
    EXPECT_EQ(loaded.opened.sim.card->register_value(0x2000), saved_control);
  }
}

TEST(Load, BusyAutoloaderStopsBeforeTheBuffer) {
  auto loaded = load(application(64), 0, [](auto& c) { c.autoloader_stays_busy(true); });
  EXPECT_EQ(loaded.result.error(), DriverError::timeout("hardware autoloader"));
  // The busy autoloader fails the load before any request, so no buffer is ever attached.
  for (const Access& a : loaded.opened.sim.card->log()) EXPECT_NE(a.kind, Access::Kind::Request);
}

TEST(Load, AttachFailureLeavesTheRegistersAlone) {
  auto loaded = load(application(64), 0, [](auto& c) { c.fail_request(0xC008ED0B, ENOMEM); });
  EXPECT_EQ(loaded.result.error(), DriverError::io("attach host buffer", ENOMEM));
  auto writes = writes_after_autoloader(*loaded.opened.sim.card);
  // Attach fails before any guard exists, so the only write after the autoloader is the 0x3044
  // one; no bank or control register was changed.
  EXPECT_EQ(writes, (std::vector<Access>{write_access(0x3044, 0x800)}));
  EXPECT_TRUE(loaded.opened.sim.card->attached_buffers().empty());
}

}  // namespace

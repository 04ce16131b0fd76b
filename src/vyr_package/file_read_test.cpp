// Package bytes of large applications, reading from a path, and what reading
// costs in memory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "vyr_package/test_fixtures.hpp"
#include "vyr_support/hash.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/temporary.hpp"

namespace {

using namespace vyr_package;
using fixtures::encoded;
using fixtures::le_words;
using fixtures::pattern;
using fixtures::read_bytes;
using fixtures::small_application;
using fixtures::u32_at;
using fixtures::written;

// An application whose segment data spans many message segments: `tiles`
// tiles with data of `bytes` each (and a few small and empty segments).
Application large_application(uint32_t tiles, size_t bytes) {
  Application app = small_application();
  app.tiles.clear();
  for (uint32_t t = 0; t < tiles; ++t) {
    TileImage tile{t, 0x4C010, 0, 0x58000, {}};
    tile.segments.push_back({0x4C010, 8, 5, pattern(8, t)});
    tile.segments.push_back({0x58000, 4, 3, {}});
    tile.segments.push_back({0x5C000, static_cast<uint32_t>(bytes), 5, pattern(bytes, t + 1)});
    tile.segments.push_back({0x5C000 + static_cast<uint32_t>(bytes), 3, 1, pattern(3, t + 2)});
    app.tiles.push_back(std::move(tile));
  }
  app.inputs[0].slices[0].tile = 0;
  app.outputs[0].slices[0].tile = 0;
  return app;
}

class TempFile {
 public:
  explicit TempFile(const std::string& name)
      : path_(vyr_support::testing::temporary_directory() / fmt::format("vyr_read_test_{}_{}", getpid(), name)) {}
  TempFile(const std::string& name, const std::string& bytes) : TempFile(name) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The writer's bytes are the bytes of the message it builds, segment table
// included, whatever the size: segment data sent from the application's own
// buffers lands exactly where the message holds its room.
TEST(PackageBytes, WriterSendsTheBuiltMessage) {
  const Application cases[] = {small_application(), fixtures::full_application(), large_application(3, 40000),
                               large_application(40, 70000)};
  for (const Application& app : cases) {
    SCOPED_TRACE(app.tiles.size());
    EXPECT_EQ(written(app), encoded(app));
  }
  // Many segments: the table lists them all.
  const std::string file = written(large_application(40, 70000));
  EXPECT_GT(u32_at(file, 0), 4u);
}

// The bytes of one larger application, pinned: a change of layout, order or
// builder settings shows here.
TEST(PackageBytes, BytesOfALargeApplicationArePinned) {
  const std::string file = written(large_application(12, 50000));
  EXPECT_EQ(file.size(), 602608u);
  EXPECT_EQ(u32_at(file, 0), 5u);
  EXPECT_EQ(vyr_support::fixed_hash(file), 0xdf0974167c14568fu);
}

TEST(PackageReadPath, RoundTripThroughAFile) {
  for (const Application& app : {small_application(), fixtures::full_application(), large_application(9, 300000)}) {
    TempFile file("round_trip", written(app));
    vyr_support::log::Capture capture;
    auto back = Application::read_path(file.path());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, app);
    EXPECT_EQ(capture.find("reading application package").size(), 1u);
    EXPECT_EQ(capture.find("application package read").size(), 1u);
  }
}

TEST(PackageReadPath, FailuresOfTheFileAndItsFraming) {
  const std::string file = written(small_application());
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", "Cap'n Proto error: Premature EOF"},
      {"inside the segment table", file.substr(0, 4), "Cap'n Proto error: Premature EOF"},
      {"segment table only", file.substr(0, 8), "Cap'n Proto error: Premature EOF"},
      {"second table word cut short", le_words({2, 1, 1}), "Cap'n Proto error: Premature EOF"},
      {"one word short", file.substr(0, file.size() - 8), "Cap'n Proto error: Premature EOF"},
      {"one byte short", file.substr(0, file.size() - 1), "Cap'n Proto error: Premature EOF"},
      {"512 segments", le_words({511, 1}) + std::string(8 * 600, '\0'),
       "Cap'n Proto error: Message has too many segments."},
      {"beyond the 1 GiB limit", le_words({0, (1u << 27) + 1}) + std::string(64, '\0'),
       "Cap'n Proto error: Message is too large."},
      {"1 GiB claimed in 16 bytes", le_words({0, (1u << 27) - 1}) + std::string(8, '\0'),
       "Cap'n Proto error: Premature EOF"},
      {"null root", le_words({0, 1}) + std::string(8, '\0'), "invalid package: unsupported package target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile path("framing", c.bytes);
    auto r = Application::read_path(path.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The stream form answers the same.
    auto s = read_bytes(c.bytes);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
  // Bytes after the message are ignored.
  TempFile trailing("trailing", file + "TRAILER");
  EXPECT_EQ(Application::read_path(trailing.path()), small_application());
}

TEST(PackageReadPath, FilesThatCannotBeRead) {
  auto missing = Application::read_path("/nonexistent/vyr/package.vyrexe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory");
  auto directory = Application::read_path(vyr_support::testing::temporary_directory());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "I/O error: Is a directory");
}

// A pipe cannot be mapped: it is read as a stream.
TEST(PackageReadPath, PipesAreReadAsStreams) {
  const Application app = large_application(4, 100000);
  const std::string file = written(app);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < file.size()) {
      ssize_t n = ::write(fds[1], file.data() + sent, file.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto back = Application::read_path(fmt::format("/proc/self/fd/{}", fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, app);
}

// A stream that cannot seek, serving its bytes in small pieces: the reader
// cannot learn the size ahead and grows its buffer as bytes arrive.
class UnseekableBuffer : public std::streambuf {
 public:
  explicit UnseekableBuffer(std::string bytes) : bytes_(std::move(bytes)) {}

 protected:
  int_type underflow() override {
    if (at_ == bytes_.size()) return traits_type::eof();
    const size_t n = std::min<size_t>(4096, bytes_.size() - at_);
    char* p = bytes_.data() + at_;
    setg(p, p, p + n);
    at_ += n;
    return traits_type::to_int_type(*p);
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

TEST(PackageReadStream, UnseekableStreamsGrowTheBuffer) {
  // The first buffer holds 1 MiB; these need one and two growths.
  for (uint32_t tiles : {3u, 8u}) {
    SCOPED_TRACE(tiles);
    const Application app = large_application(tiles, 500000);
    const std::string file = written(app);
    {
      UnseekableBuffer buffer(file);
      std::istream in(&buffer);
      auto back = Application::read(in);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, app);
    }
    for (size_t cut : {size_t{8}, file.size() / 2, file.size() - 8}) {
      UnseekableBuffer buffer(file.substr(0, file.size() - cut));
      std::istream in(&buffer);
      auto r = Application::read(in);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Cap'n Proto error: Premature EOF");
    }
  }
}

// A figure of /proc/self/status in bytes ("VmSize", "VmHWM"); only the
// tests that a sanitized build leaves out read it.
[[maybe_unused]] uint64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// A segment table, then zeros without end, from a stream that cannot seek.
class ClaimThenZeros : public std::streambuf {
 public:
  explicit ClaimThenZeros(std::string table) : table_(std::move(table)) {
    setg(table_.data(), table_.data(), table_.data() + table_.size());
  }

 protected:
  int_type underflow() override {
    setg(zeros_, zeros_, zeros_ + sizeof zeros_);
    return 0;
  }

 private:
  std::string table_;
  char zeros_[65536] = {};
};

// The address-space limit that the death test below relies on leaves no room
// for AddressSanitizer's shadow memory.
#ifndef __SANITIZE_ADDRESS__
// Lowers this process's address-space limit to what it uses plus `spare`.
void limit_address_space(uint64_t spare) {
  const uint64_t bytes = status_bytes("VmSize") + spare;
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
}

void report(const std::expected<Application, PackageError>& r) {
  std::cerr << (r ? std::string("read") : r.error().message()) << std::endl;
  std::_Exit(0);
}

// Run in a child process whose address-space limit lies far below the sizes
// claimed, so that reserving what a table claims fails there.
constexpr uint64_t spare_address_space = 64u << 20;

TEST(PackageReadDeathTest, ClaimedSizesAreNotReserved) {
  const std::string claim = le_words({0, (1u << 27) - 1}) + std::string(8, '\0');
  ASSERT_EQ(claim.size(), 16u);
  EXPECT_EXIT(
      {
        limit_address_space(spare_address_space);
        report(read_bytes(claim));
      },
      ::testing::ExitedWithCode(0), "Cap'n Proto error: Premature EOF");
  TempFile file("claim", claim);
  EXPECT_EXIT(
      {
        limit_address_space(spare_address_space);
        report(Application::read_path(file.path()));
      },
      ::testing::ExitedWithCode(0), "Cap'n Proto error: Premature EOF");
}

TEST(PackageReadDeathTest, AllocationFailureIsACapnpError) {
  EXPECT_EXIT(
      {
        ClaimThenZeros source(le_words({0, (1u << 27) - 1}));
        std::istream in(&source);
        limit_address_space(spare_address_space);
        report(Application::read(in));
      },
      ::testing::ExitedWithCode(0), "Cap'n Proto error: out of memory");
}
#endif

// What reading a file by path adds to memory stays near the application
// itself (the benchmark measures it at whole-board size): the file's pages
// go back as their data is copied out. Holding them would add twice the
// file.
#ifndef __SANITIZE_ADDRESS__
// Restarts the kernel's count of this process's peak resident memory.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

TEST(PackageReadPath, MemoryStaysNearTheApplication) {
  TempFile file("memory");
  size_t file_size = 0;
  {
    const std::string bytes = written(large_application(64, 1 << 19));
    file_size = bytes.size();
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A fresh process, not a copy of this one, measures only the read. It runs
  // this test again up to here, so it has written a file of its own, which
  // it removes itself: it ends without running destructors.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string said = "read added little (no peak reset here)";
        if (reset_peak()) {
          const uint64_t before = status_bytes("VmHWM");
          auto app = Application::read_path(file.path());
          const double added = double(status_bytes("VmHWM") - before) / double(file_size);
          said = fmt::format("{} added {} {}", app ? "read" : "failed", added <= 1.3 ? "little" : "much", added);
        }
        std::error_code ec;
        std::filesystem::remove(file.path(), ec);
        std::cerr << said << std::endl;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "read added little");
  GTEST_FLAG_SET(death_test_style, style);
}
#endif

}  // namespace

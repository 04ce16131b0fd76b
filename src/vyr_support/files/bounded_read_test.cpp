/*
 * Tests read_file_bounded on regular files, pipes and endless devices. Inputs on either side of
 * the limit are read whole or refused with the exact report, and system errors carry the errno
 * text and code under the read context. A writer thread feeds a pipe read through its /dev/fd
 * path, so the reader cannot learn the size up front.
 */
#include "vyr_support/files/bounded_read.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vyr_support/debug.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

using vyr_support::files::read_file_bounded;
using vyr_support::files::ReadLimit;

// `n` bytes that differ from their neighbours, so a lost or repeated chunk shows.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  // Example: i = 251 gives 251*7 + 1 = 1758, stored as 1758 mod 256 = 222; the i / 251 term shifts
  // the sequence so it does not repeat every 256 bytes.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A pipe whose writer puts `bytes` in and closes its end, read through the
// /dev/fd name a process substitution (`<(cat file)`) gives. The writer
// ignores a reader that stops early.
class Pipe {
 public:
  explicit Pipe(std::vector<uint8_t> bytes) {
    if (::pipe(ends_) != 0) ADD_FAILURE() << "pipe";
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      // With SIGPIPE blocked in the writer thread, a write to a pipe whose reader has closed
      // returns an error, which ends the loop instead of killing the test.
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(ends_[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(ends_[1]);
    });
  }
  // Closing the read end before joining lets a writer blocked on a full pipe fail and exit, so the
  // join cannot hang.
  ~Pipe() {
    ::close(ends_[0]);
    writer_.join();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // The read end as a path; opening it in this process reaches the same pipe.
  std::filesystem::path path() const { return fmt::format("/dev/fd/{}", ends_[0]); }

 private:
  int ends_[2] = {-1, -1};
  std::thread writer_;
};

constexpr ReadLimit image{1000, "test image"};

std::string too_large(const std::filesystem::path& path, uint64_t limit) {
  return fmt::format("Error: read {0}\n\nCaused by:\n    \"{0}\" is larger than {1} bytes, the most a test image can hold",
                     path.string(), limit);
}

// Either side of the limit, from a regular file and from a pipe; sizes past
// one read's chunk (64 KiB) make the buffer grow while bytes arrive.
TEST(ReadFileBounded, EachSideOfTheLimit) {
  struct Case {
    size_t size;
    uint64_t limit;
  };
  // Sizes around 64 KiB and 128 KiB reach the points where a pipe read's buffer, which starts at
  // one chunk, fills and must grow; each case at limit + 1 checks that the one extra byte is
  // refused.
  const Case cases[] = {
      {0, 0},         {1, 0},           {0, 1000},           {999, 1000},         {1000, 1000},
      {1001, 1000},   {3000, 1000},     {200000, 200000},    {200001, 200000},    {65536, 65536},
      {65537, 65536}, {65535, 65536},   {131073, 131072},    {131072, 131072},
  };
  vyr_support::testing::ScopedDirectory dir;
  for (const Case& c : cases) {
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(fmt::format("{} bytes, limit {}, {}", c.size, c.limit, piped ? "pipe" : "file"));
      const std::vector<uint8_t> bytes = pattern(c.size);
      const std::filesystem::path file = dir.path() / "input";
      write_file(file, bytes);
      // A file case still builds a Pipe, an empty one whose writer closes its end at once.
      const Pipe pipe(piped ? bytes : std::vector<uint8_t>{});
      const std::filesystem::path path = piped ? pipe.path() : file;
      auto read = read_file_bounded(path, {c.limit, image.what});
      if (c.size <= c.limit) {
        ASSERT_TRUE(read) << vyr_support::error_report(read.error());
        EXPECT_EQ(*read, bytes);
      } else {
        ASSERT_FALSE(read);
        // The refusal names the path as given, so a pipe is named by its /dev/fd path.
        EXPECT_EQ(vyr_support::error_report(read.error()), too_large(path, c.limit));
      }
    }
  }
}

TEST(ReadFileBounded, EndlessDeviceStopsPastTheLimit) {
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    // With a limit of 1 << 20 = 1048576 bytes, the read stops after 1048577 bytes instead of
    // running on.
    auto read = read_file_bounded(device, {1 << 20, image.what});
    ASSERT_FALSE(read) << device;
    EXPECT_EQ(vyr_support::error_report(read.error()), too_large(device, 1 << 20));
  }
}

// The system's refusals come with its text and number under the context.
TEST(ReadFileBounded, SystemErrorsNameTheFile) {
  vyr_support::testing::ScopedDirectory dir;
  const std::filesystem::path missing = dir.path() / "missing";
  struct Case {
    std::filesystem::path path;
    std::string cause;
    int code;
  };
  // A directory opens read-only without trouble, so its "Is a directory" error comes from the
  // read.
  const Case cases[] = {
      {missing, "No such file or directory (os error 2)", 2},
      {dir.path(), "Is a directory (os error 21)", 21},
      {missing / "below", "No such file or directory (os error 2)", 2},
  };
  for (const Case& c : cases) {
    auto read = read_file_bounded(c.path, image);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(vyr_support::error_report(read.error()),
              fmt::format("Error: read {}\n\nCaused by:\n    {}", c.path.string(), c.cause));
    const auto* cause = dynamic_cast<const vyr_support::files::IoError*>(read.error().cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), c.code);
  }
}

TEST(BoundedRead, ALargerFileIsARefusalWithNoSystemCode) {
  const auto large = vyr_support::files::larger_than_limit("a.bin", {12, "test image"});
  // A code of 0 marks the refusal as not coming from the system.
  EXPECT_EQ(large.code(), 0);
  EXPECT_EQ(vyr_support::debug(large),
            "Custom { message: \"\\\"a.bin\\\" is larger than 12 bytes, the most a test image can hold\" }");
}

}  // namespace

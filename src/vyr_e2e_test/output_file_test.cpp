/*
 * Tests of write_output_file. Each kind of path (a new name, a regular file, a link, a chain of
 * links, a dangling link, a link into another directory) must leave the bytes in a regular file,
 * with every link still holding its text and no temporary left behind. During the write, the
 * temporary sits beside the final file. A FIFO keeps its node and gets every byte. A path that
 * cannot hold a file fails with the context "create {path}" and the OS cause, and creates nothing.
 */
#include "vyr_e2e_test/output_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "vyr_e2e_test/testing.hpp"

namespace output_file_test {

using namespace vyr_e2e_test;
namespace helpers = vyr_e2e_test::testing;

// The whole file as text, to compare with what a writer produced.
std::string text_in(const std::filesystem::path& path) {
  const auto bytes = helpers::file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// The entries are sorted because directory_iterator gives no fixed order, and the cases compare
// the whole list.
std::vector<std::string> names_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A writer that never fails. It owns its text, so the OutputWriter can outlive the argument.
OutputWriter writes(std::string text) {
  return [text = std::move(text)](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    out << text;
    return {};
  };
}

// Where each case's path sits and what must hold afterwards.
struct PathCase {
  std::string label;
  std::function<void(const std::filesystem::path& dir)> prepare;
  std::string path;                      // relative to the directory
  std::string file;                      // the regular file that gets the bytes
  // Flattened pairs: an even index holds a link's name and the next index the text read_symlink
  // must still return, checked two at a time.
  std::vector<std::string> links;        // link name and the target text it keeps
  // Listed in sorted order, as names_of returns them, e.g. {"F", "L", "M"}. Only the top level is
  // listed.
  std::vector<std::string> names;        // what the directory holds afterwards
};

// The target is stored exactly as given, so a relative text like "sub/F" resolves against `dir`.
void link(const std::filesystem::path& dir, const std::string& name, const std::string& target) {
  std::filesystem::create_symlink(target, dir / name);
}

TEST(OutputFile, EachKindOfPathIsWrittenWhereItLeads) {
  const std::vector<PathCase> cases = {
      {"new name", [](const auto&) {}, "app.vyrexe", "app.vyrexe", {}, {"app.vyrexe"}},
      {"regular file", [](const auto& d) { std::ofstream(d / "app.vyrexe") << std::string(5000, 'o'); },
       "app.vyrexe", "app.vyrexe", {}, {"app.vyrexe"}},
      {"link", [](const auto& d) {
         // The regular-file case above holds 5000 bytes, so a write that only overwrote the start
         // would leave trailing 'o's and fail the text check.
         std::ofstream(d / "F") << "old bytes";
         link(d, "L", "F");
       }, "L", "F", {"L", "F"}, {"F", "L"}},
      {"link chain", [](const auto& d) {
         // L → M → F takes two hops through destination_of. Both links must keep their own text,
         // and only F is replaced.
         std::ofstream(d / "F") << "old bytes";
         link(d, "M", "F");
         link(d, "L", "M");
       }, "L", "F", {"L", "M", "M", "F"}, {"F", "L", "M"}},
      {"dangling link", [](const auto& d) { link(d, "L", "F"); }, "L", "F", {"L", "F"}, {"F", "L"}},
      {"link into another directory", [](const auto& d) {
         // The target is in "sub", so the top-level names are just {"L", "sub"}.
         std::filesystem::create_directory(d / "sub");
         std::ofstream(d / "sub" / "F") << "old bytes";
         link(d, "L", "sub/F");
       }, "L", "sub/F", {"L", "sub/F"}, {"L", "sub"}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh directory, so no case sees another's files.
    helpers::ScopedDirectory dir;
    c.prepare(dir.path());
    ASSERT_TRUE(write_output_file(dir.path() / c.path, writes("the new package")));
    struct stat status{};
    // lstat does not follow links, so this proves the bytes landed in a regular file rather than
    // replacing a link with one.
    ASSERT_EQ(::lstat((dir.path() / c.file).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(text_in(dir.path() / c.file), "the new package");
    EXPECT_EQ(text_in(dir.path() / c.path), "the new package");  // read back through the path itself
    for (size_t i = 0; i < c.links.size(); i += 2) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / c.links[i])) << c.links[i];
      EXPECT_EQ(std::filesystem::read_symlink(dir.path() / c.links[i]), c.links[i + 1]);
    }
    // A leftover temporary, or a link replaced by a file, would change this list.
    EXPECT_EQ(names_of(dir.path()), c.names) << "no temporary left";
  }
}

// The temporary sits beside the file it becomes, so the rename stays within
// one directory (and one file system), and that directory is swept.
TEST(OutputFile, ALinksTemporaryIsBesideItsTarget) {
  helpers::ScopedDirectory dir;
  std::filesystem::create_directory(dir.path() / "sub");
  link(dir.path(), "L", "sub/F");
  std::vector<std::string> during_write;
  // During the write the temporary has not been renamed yet, and F does not exist. So "sub" holds
  // exactly one entry: the temporary.
  auto written = write_output_file(dir.path() / "L", [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    during_write = names_of(dir.path() / "sub");
    out << "bytes";
    return {};
  });
  ASSERT_TRUE(written);
  ASSERT_EQ(during_write.size(), 1u);
  // Only the prefix is compared, because the counter after the pid differs from run to run.
  EXPECT_TRUE(during_write[0].starts_with(fmt::format(".F.{}-", ::getpid()))) << during_write[0];
  EXPECT_EQ(names_of(dir.path() / "sub"), std::vector<std::string>{"F"});
}

TEST(OutputFile, AFifoIsWrittenInPlace) {
  helpers::ScopedDirectory dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading and writing, the FIFO has a reader from the start (the
  // write's open does not wait) and never reports an end: the reader takes
  // the package's length, or stops after a second without data.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string package(300000, 'p');  // beyond a pipe's buffer
  std::string received;
  // The reader must run concurrently. Writing 300000 bytes fills the pipe's buffer, and without a
  // reader the write would block. poll returns 0 after 1000 ms without data, which ends the loop.
  std::thread reader([&] {
    char buffer[1 << 16];
    pollfd ready{fd, POLLIN, 0};
    while (received.size() < package.size() && ::poll(&ready, 1, 1000) > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
    }
  });
  // The FIFO is not a regular file, so write_output_file opens it where it is instead of renaming
  // a temporary over it.
  auto written = write_output_file(fifo, writes(package));
  // The reader is joined before `fd` is closed because it reads from that descriptor.
  reader.join();
  ::close(fd);
  ASSERT_TRUE(written) << written.error().message();
  // EXPECT_TRUE on == keeps a failure from printing both 300000-byte strings; it prints the size
  // instead.
  EXPECT_TRUE(received == package) << received.size() << " bytes received";
  struct stat status{};
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(names_of(dir.path()), std::vector<std::string>{"pipe"});
}

TEST(OutputFile, PathsThatCannotHoldTheFileFail) {
  helpers::ScopedDirectory dir;
  // A link to itself: destination_of stops after 40 hops with ELOOP (os error 40).
  link(dir.path(), "loop", "loop");
  std::filesystem::create_directory(dir.path() / "directory");
  // "directory" is neither a link nor a regular file, so it is opened in place, and that open
  // fails with EISDIR. "to-directory" reaches the same open after one hop.
  link(dir.path(), "to-directory", "directory");
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {"loop", "Too many levels of symbolic links (os error 40)"},
      {"directory", "Is a directory (os error 21)"},
      {"to-directory", "Is a directory (os error 21)"},
      {"missing/app.vyrexe", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const auto path = dir.path() / c.path;
    auto written = write_output_file(path, writes("bytes"));
    ASSERT_FALSE(written) << c.path;
    // error_report prints the context, then the cause under "Caused by:".
    EXPECT_EQ(vyr_support::error_report(written.error()),
              fmt::format("Error: create {}\n\nCaused by:\n    {}", path.string(), c.cause));
  }
  // Nothing was created: no temporary, and no "missing" directory.
  EXPECT_EQ(names_of(dir.path()), (std::vector<std::string>{"directory", "loop", "to-directory"}));
  EXPECT_TRUE(names_of(dir.path() / "directory").empty());
}

}  // namespace output_file_test

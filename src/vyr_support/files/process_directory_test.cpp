#include "vyr_support/files/process_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_support/testing/files.hpp"

namespace process_directory_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;

constexpr std::string_view prefix = "vyr-run-kernels-";
constexpr uid_t nobody = 65534;

// A directory open as make_process_directory and the sweep take it.
class Opened {
 public:
  explicit Opened(const fs::path& path) : fd_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~Opened() {
    if (fd_ >= 0) ::close(fd_);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A directory of `name` holding a file and a folder with a file in it.
void fill(const fs::path& directory) {
  fs::create_directories(directory / "entry");
  std::ofstream(directory / "entry" / "kernel.o") << "object";
  std::ofstream(directory / "notes") << "notes";
}

std::string stale_name(pid_t pid, std::string_view letters = "Ab3xZ9") {
  return fmt::format("{}{}-{}", prefix, pid, letters);
}

TEST(ProcessDirectory, OwnerOnlyOfAnExactName) {
  struct Case {
    std::string_view entry;
    std::optional<pid_t> owner;
  };
  const Case cases[] = {
      {"vyr-run-kernels-123-AbC9xz", 123},
      {"vyr-run-kernels-1-000000", 1},
      {"vyr-run-kernels-2147483647-zzzzzz", 2147483647},
      {"vyr-run-kernels-2147483648-zzzzzz", std::nullopt},  // beyond any process id
      {"vyr-run-kernels-0-AbC9xz", std::nullopt},
      {"vyr-run-kernels-0123-AbC9xz", std::nullopt},
      {"vyr-run-kernels--1-AbC9xz", std::nullopt},
      {"vyr-run-kernels-+1-AbC9xz", std::nullopt},
      {"vyr-run-kernels-12a-AbC9xz", std::nullopt},
      {"vyr-run-kernels--AbC9xz", std::nullopt},
      {"vyr-run-kernels-123-AbC9x", std::nullopt},    // five letters
      {"vyr-run-kernels-123-AbC9xzq", std::nullopt},  // seven
      {"vyr-run-kernels-123-AbC.xz", std::nullopt},
      {"vyr-run-kernels-123-AbC-xz", std::nullopt},
      {"vyr-run-kernels-123", std::nullopt},
      {"vyr-run-kernels-AbC9xz", std::nullopt},  // the form mkdtemp gave before
      {"vyr-run-kernel-123-AbC9xz", std::nullopt},
      {"xvyr-run-kernels-123-AbC9xz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(process_directory_owner(c.entry, prefix), c.owner) << c.entry;
}

// Owner-only whatever the umask, a new name each time, and named for this
// process.
TEST(ProcessDirectory, IsMadeOwnerOnlyWhateverTheUmask) {
  helpers::ScopedDirectory dir;
  const Opened parent(dir.path());
  std::vector<std::string> names;
  for (const mode_t mask : {mode_t{0777}, mode_t{0022}, mode_t{0}}) {
    const mode_t saved = ::umask(mask);
    auto made = make_process_directory(parent.fd(), prefix);
    ::umask(saved);
    ASSERT_TRUE(made) << mask;
    struct stat status{};
    ASSERT_EQ(::lstat((dir.path() / *made).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << *made;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << mask;
    EXPECT_EQ(process_directory_owner(*made, prefix), ::getpid()) << *made;
    names.push_back(*made);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(helpers::entry_names(dir.path()), names);
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST(ProcessDirectory, MakingFailsWithTheSystemsReason) {
  helpers::ScopedDirectory dir;
  std::ofstream(dir.path() / "file") << "a file";
  const int file = ::open((dir.path() / "file").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_EQ(make_process_directory(file, prefix), std::unexpected(ENOTDIR));
  ::close(file);
}

// A link inside is removed as a link: the directory and the file it names
// keep everything.
TEST(ProcessDirectory, RemovingATreeNeverFollowsALink) {
  helpers::ScopedDirectory dir;
  fill(dir.path() / "outside");
  const std::string outside_before = helpers::tree_state(dir.path() / "outside");
  const fs::path tree = dir.path() / "tree";
  fill(tree);
  fs::create_directories(tree / "a" / "b" / "c");
  std::ofstream(tree / "a" / "b" / "c" / "deep") << "deep";
  fs::create_directory_symlink(dir.path() / "outside", tree / "a" / "to-directory");
  fs::create_symlink(dir.path() / "outside" / "notes", tree / "entry" / "kernel.tb");
  fs::create_symlink(dir.path() / "missing", tree / "dangling");
  ASSERT_EQ(::mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);
  const Opened parent(dir.path());
  EXPECT_TRUE(remove_tree(parent.fd(), "tree"));
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(helpers::tree_state(dir.path() / "outside"), outside_before);
  // A link at the name itself is removed, not what it names.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "link");
  EXPECT_TRUE(remove_tree(parent.fd(), "link"));
  EXPECT_EQ(helpers::tree_state(dir.path() / "outside"), outside_before);
  EXPECT_TRUE(remove_tree(parent.fd(), "missing"));
}

// Only a directory of an ended process goes, with everything in it; a
// live process's, another prefix's, a name of another form, and a file or
// a link of a stale name stay, as does what the link names.
TEST(ProcessDirectory, SweepRemovesOnlyTheDirectoriesOfEndedProcesses) {
  helpers::ScopedDirectory dir;
  const pid_t ended = helpers::ended_process();
  const std::vector<std::string> stale = {stale_name(ended, "000000"), stale_name(ended)};
  for (const std::string& name : stale) fill(dir.path() / name);
  const std::vector<std::string> kept_directories = {
      stale_name(::getpid()),
      stale_name(1),  // init is always alive
      fmt::format("vyr-run-other-{}-Ab3xZ9", ended),
      stale_name(ended, "Ab3xZ"),
      fmt::format("{}0{}-Ab3xZ9", prefix, ended),
      "outside",
  };
  for (const std::string& name : kept_directories) fill(dir.path() / name);
  const std::string stale_file = stale_name(ended, "file00");
  std::ofstream(dir.path() / stale_file) << "a file";
  const std::string stale_link = stale_name(ended, "link00");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / stale_link);
  const std::string outside_before = helpers::tree_state(dir.path() / "outside");

  const Opened parent(dir.path());
  auto removed = remove_stale_process_directories(parent.fd(), dir.path(), prefix);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{dir.path() / stale[0], dir.path() / stale[1]}));
  std::vector<std::string> expected = kept_directories;
  expected.push_back(stale_file);
  expected.push_back(stale_link);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(helpers::entry_names(dir.path()), expected);
  EXPECT_EQ(helpers::tree_state(dir.path() / "outside"), outside_before);
  EXPECT_EQ(helpers::entry_names(dir.path() / stale_name(::getpid())), (std::vector<std::string>{"entry", "notes"}));
}

// Anyone who may write the directory may make a directory of such a name:
// the sweep removes only the running user's own, root's as any other
// user's, and leaves another user's with everything in it. Checked both
// ways in a directory every user may write: as nobody beside root's, and as
// root beside nobody's.
TEST(ProcessDirectory, SweepRemovesOnlyTheRunningUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  helpers::ScopedDirectory dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const pid_t ended = helpers::ended_process();
  const fs::path roots = dir.path() / stale_name(ended, "root00");
  const fs::path nobodys = dir.path() / stale_name(ended, "nobody");
  const auto leave = [](const fs::path& path, uid_t owner) {
    fill(path);
    for (const auto& file : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(file.path().c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  };
  const auto sweep = [&] {
    const Opened parent(dir.path());
    std::string names;
    for (const fs::path& path : remove_stale_process_directories(parent.fd(), dir.path(), prefix)) {
      names += path.filename().string() + ";";
    }
    return names;
  };
  leave(roots, 0);
  leave(nobodys, nobody);
  const std::string roots_before = helpers::tree_state(roots);
  EXPECT_EQ(helpers::as_user(nobody, sweep), nobodys.filename().string() + ";");
  EXPECT_EQ(helpers::tree_state(roots), roots_before);
  leave(nobodys, nobody);
  const std::string nobodys_before = helpers::tree_state(nobodys);
  EXPECT_EQ(sweep(), roots.filename().string() + ";");
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{nobodys.filename().string()});
  EXPECT_EQ(helpers::tree_state(nobodys), nobodys_before);
}

}  // namespace process_directory_test

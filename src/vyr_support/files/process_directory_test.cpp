#include "vyr_support/files/process_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_support/files/liveness_lock.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/maker_process.hpp"

namespace process_directory_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;
using helpers::HeldLock;
using helpers::MakerProcess;

constexpr std::string_view prefix = "vyr-run-kernels-";
constexpr uid_t nobody = 65534;

using Opened = helpers::OpenedDirectory;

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

// Owner-only whatever the umask, a new name each time, named for this
// process, and holding its lock file, owner-only too, locked while its
// descriptor is open.
TEST(ProcessDirectory, IsMadeOwnerOnlyWhateverTheUmask) {
  helpers::ScopedDirectory dir;
  const Opened parent(dir.path());
  std::vector<std::string> names;
  std::vector<int> locks;
  for (const mode_t mask : {mode_t{0777}, mode_t{0022}, mode_t{0}}) {
    const mode_t saved = ::umask(mask);
    auto made = make_process_directory(parent.fd(), prefix);
    ::umask(saved);
    ASSERT_TRUE(made) << mask;
    struct stat status{};
    ASSERT_EQ(::lstat((dir.path() / made->name).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << made->name;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << mask;
    EXPECT_EQ(process_directory_owner(made->name, prefix), ::getpid()) << made->name;
    EXPECT_EQ(helpers::entry_names(dir.path() / made->name), std::vector<std::string>{"process.lock"});
    ASSERT_EQ(::lstat((dir.path() / made->name / "process.lock").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u) << mask;
    EXPECT_EQ(::fcntl(made->lock, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(remove_stale_process_directories(parent.fd(), dir.path(), prefix), std::vector<fs::path>{})
        << "its lock held, it lives";
    locks.push_back(made->lock);
    names.push_back(made->name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(helpers::entry_names(dir.path()), names);
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  for (const int lock : locks) ::close(lock);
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

// A directory as a run leaves it: filled, its lock file free.
void leave(const fs::path& directory) {
  fill(directory);
  std::ofstream(directory / "process.lock") << "";
}

// Only a directory whose maker has ended (its lock file's lock free) goes,
// with everything in it, whatever process id its name carries (that of a
// live process on this host too: the name may come from another PID
// namespace); a directory whose lock is held, whatever its name's process
// id (one that ended here too), one without its lock file or with a link
// or a directory there, another prefix's, a name of another form, and a
// file or a link of such a name stay, as does what the link names.
TEST(ProcessDirectory, SweepRemovesOnlyTheDirectoriesOfEndedProcesses) {
  helpers::ScopedDirectory dir;
  const pid_t ended = helpers::ended_process();
  const std::vector<std::string> stale = {stale_name(ended, "000000"), stale_name(ended), stale_name(::getpid()),
                                          stale_name(1)};
  for (const std::string& name : stale) leave(dir.path() / name);
  const std::string held = stale_name(ended, "held00");
  leave(dir.path() / held);
  const HeldLock lock(dir.path() / held / "process.lock");
  const std::string unlocked = stale_name(ended, "nolock");
  fill(dir.path() / unlocked);
  const std::string linked = stale_name(ended, "linked");
  leave(dir.path() / linked);
  fs::rename(dir.path() / linked / "process.lock", dir.path() / linked / "elsewhere.lock");
  fs::create_symlink("elsewhere.lock", dir.path() / linked / "process.lock");
  const std::string folder = stale_name(ended, "folder");
  fill(dir.path() / folder);
  fs::create_directory(dir.path() / folder / "process.lock");
  std::vector<std::string> kept_directories = {
      held,
      unlocked,
      linked,
      folder,
      fmt::format("vyr-run-other-{}-Ab3xZ9", ended),
      stale_name(ended, "Ab3xZ"),
      fmt::format("{}0{}-Ab3xZ9", prefix, ended),
      "outside",
  };
  for (size_t i = 4; i < kept_directories.size(); ++i) leave(dir.path() / kept_directories[i]);
  const std::string stale_file = stale_name(ended, "file00");
  std::ofstream(dir.path() / stale_file) << "a file";
  const std::string stale_link = stale_name(ended, "link00");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / stale_link);
  const std::string outside_before = helpers::tree_state(dir.path() / "outside");
  const std::string held_before = helpers::tree_state(dir.path() / held);

  const Opened parent(dir.path());
  vyr_support::log::Capture capture;
  auto removed = remove_stale_process_directories(parent.fd(), dir.path(), prefix);
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected_removed;
  for (const std::string& name : stale) expected_removed.push_back(dir.path() / name);
  std::sort(expected_removed.begin(), expected_removed.end());
  EXPECT_EQ(removed, expected_removed);
  std::vector<std::string> logged;
  for (const auto& event : capture.find("removed the directory of an ended process")) {
    logged.push_back(event.field_text("path").value_or(""));
  }
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{expected_removed.begin(), expected_removed.end()}));
  std::vector<std::string> expected = kept_directories;
  expected.push_back(stale_file);
  expected.push_back(stale_link);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(helpers::entry_names(dir.path()), expected);
  EXPECT_EQ(helpers::tree_state(dir.path() / "outside"), outside_before);
  EXPECT_EQ(helpers::tree_state(dir.path() / held), held_before);
  EXPECT_EQ(helpers::entry_names(dir.path() / linked), (std::vector<std::string>{"elsewhere.lock", "entry", "notes", "process.lock"}));
}

// A directory made by a process that still runs stays through sweeps, in
// this PID namespace, in one of its own (root only can make one: the
// maker's process id there is 1, a process that lives on this host), and
// under a name whose process id is one that ended here (as a process of
// another namespace or host may carry); once the maker is killed, the
// next sweep removes it.
TEST(ProcessDirectory, ADirectoryLivesUntilItsMakerEndsWhereverItRuns) {
  helpers::ScopedDirectory dir;
  const Opened parent(dir.path());
  const pid_t ended = helpers::ended_process();
  struct Case {
    const char* what;
    MakerProcess::Namespace where;
    std::function<std::string()> make;
  };
  const auto make_own = [&] {
    auto made = make_process_directory(parent.fd(), prefix);
    if (!made) return fmt::format("failed: {}", made.error());
    std::ofstream(dir.path() / made->name / "kernel.tb") << "being built";
    return made->name;
  };
  const std::vector<Case> cases = {
      {"here", MakerProcess::Namespace::Shared, make_own},
      {"in a PID namespace of its own", MakerProcess::Namespace::Own, make_own},
      {"under an ended process id", MakerProcess::Namespace::Shared,
       [&] {
         const std::string name = stale_name(ended, "foreig");
         const fs::path path = dir.path() / name;
         if (::mkdir(path.c_str(), 0700) != 0) return std::string("failed: mkdir");
         const Opened made(path);
         return create_locked_file(made.fd(), "process.lock", 0600) ? name : "failed: lock";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.where == MakerProcess::Namespace::Own && ::geteuid() != 0) continue;
    MakerProcess maker(c.make, c.where);
    ASSERT_FALSE(maker.made().starts_with("failed")) << maker.made();
    ASSERT_FALSE(maker.made().starts_with("maker:")) << maker.made();
    if (c.where == MakerProcess::Namespace::Own) {
      EXPECT_EQ(process_directory_owner(maker.made(), prefix), 1);
    }
    for (int sweep = 0; sweep < 2; ++sweep) {
      EXPECT_EQ(remove_stale_process_directories(parent.fd(), dir.path(), prefix), std::vector<fs::path>{});
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / maker.made()));
    maker.kill();
    EXPECT_EQ(remove_stale_process_directories(parent.fd(), dir.path(), prefix),
              std::vector<fs::path>{dir.path() / maker.made()});
    EXPECT_TRUE(helpers::entry_names(dir.path()).empty());
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root; the other cases ran";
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
    process_directory_test::leave(path);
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

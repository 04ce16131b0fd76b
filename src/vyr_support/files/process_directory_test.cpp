#include "vyr_support/files/process_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The state of the tree at `path`, or that it is gone.
std::string state_of(const fs::path& path) {
  return fs::is_directory(fs::symlink_status(path)) ? helpers::tree_state(path) : "(gone)";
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
    // The descriptor handed over holds the very directory made.
    struct stat held{};
    ASSERT_EQ(::fstat(made->directory, &held), 0);
    ASSERT_EQ(::lstat((dir.path() / made->name).c_str(), &status), 0);
    EXPECT_EQ(std::pair(held.st_dev, held.st_ino), std::pair(status.st_dev, status.st_ino)) << made->name;
    EXPECT_EQ(::fcntl(made->directory, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(made->directory);
    EXPECT_EQ(remove_stale_process_directories(parent.fd(), dir.path(), prefix), std::vector<fs::path>{})
        << "its lock held, it lives";
    locks.push_back(made->lock);
    names.push_back(made->name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(helpers::entry_names(dir.path()), names) << "no making lock stays beside a directory made";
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

// A directory as a run leaves it: owner-only, as its maker made it,
// filled, its lock file free.
void leave(const fs::path& directory) {
  fill(directory);
  std::ofstream(directory / "process.lock") << "";
  fs::permissions(directory, fs::perms::owner_all);
}

// A directory as a build leaves it once its lock file is gone: the
// compiler's output alone.
void build(const fs::path& directory) {
  fs::create_directories(directory);
  std::ofstream(directory / "kernel.tb") << "compiled";
}

// An ended run's own directory (its own lock file free, no one else's to
// write) goes with everything in it; a link inside is removed as a link:
// the directory and the file it names keep everything.
TEST(ProcessDirectory, SweepEmptiesAnEndedRunsOwnDirectoryWholeNeverThroughALink) {
  helpers::ScopedDirectory dir;
  fill(dir.path() / "outside");
  const std::string outside_before = helpers::tree_state(dir.path() / "outside");
  const std::string name = stale_name(helpers::ended_process());
  const fs::path tree = dir.path() / name;
  leave(tree);
  fs::create_directories(tree / "a" / "b" / "c");
  std::ofstream(tree / "a" / "b" / "c" / "deep") << "deep";
  fs::create_directory_symlink(dir.path() / "outside", tree / "a" / "to-directory");
  fs::create_symlink(dir.path() / "outside" / "notes", tree / "entry" / "kernel.tb");
  fs::create_symlink(dir.path() / "missing", tree / "dangling");
  ASSERT_EQ(::mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);
  const Opened parent(dir.path());
  EXPECT_EQ(remove_stale_process_directories(parent.fd(), dir.path(), prefix), std::vector<fs::path>{tree});
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(helpers::tree_state(dir.path() / "outside"), outside_before);
}

// A directory the sweep finds without lock files may be anything a user
// who may rename in the place put at such a name: it goes only when it
// holds nothing but the files a run makes there, and then only those are
// removed; anything else (a subdirectory, even an empty one or one at a
// made file's name, or a name a run does not make) keeps it whole, named
// once in a warning. A directory with its own lock file free is judged the
// same when others may write it, as no run makes its own; one no one else
// may write goes whole. A making lock beside goes with its directory only.
TEST(ProcessDirectory, SweepEmptiesADirectoryOnlyOfWhatARunMakesThereUnlessItIsTheRunsOwn) {
  struct Case {
    const char* label;
    std::vector<std::string_view> files;        // regular files in the directory
    std::vector<std::string_view> directories;  // empty subdirectories
    std::optional<mode_t> locked;               // process.lock, free, the directory of this mode
    bool making;                                // a free making lock beside
    bool removed;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, false, true},
      {"the compiler's output", {"kernel.tb"}, {}, {}, false, true},
      {"every file a build makes", {"kernel.tb", "kernel.o", "kernel.json", "kernel.sha256"}, {}, {}, false, true},
      {"its making lock beside", {"kernel.o"}, {}, {}, true, true},
      {"a file a run does not make", {"kernel.tb", "notes"}, {}, {}, false, false},
      {"a name that only begins as a made one", {"kernel.tbx"}, {}, {}, false, false},
      {"a made name's stem", {"kernel"}, {}, {}, false, false},
      {"a made name in other letters", {"Kernel.tb"}, {}, {}, false, false},
      {"an empty subdirectory", {"kernel.tb"}, {"results"}, {}, false, false},
      {"a directory at a made file's name", {}, {"kernel.o"}, {}, false, false},
      {"a subdirectory, its making lock beside", {}, {"results"}, {}, true, false},
      {"its own lock, no one else's to write", {"notes"}, {"results"}, mode_t{0700}, false, true},
      {"its own lock, group's to read and search", {"notes"}, {"results"}, mode_t{0750}, false, true},
      {"its own lock, group's to write", {"notes"}, {"results"}, mode_t{0770}, false, false},
      {"its own lock, others' to write", {"notes"}, {"results"}, mode_t{0702}, false, false},
      {"its own lock, others' to write, only made files", {"kernel.tb"}, {}, mode_t{0777}, false, true},
  };
  const pid_t ended = helpers::ended_process();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    helpers::ScopedDirectory dir;
    const std::string name = stale_name(ended, "Rslts2");
    const fs::path path = dir.path() / name;
    fs::create_directory(path);
    for (const std::string_view file : c.files) std::ofstream(path / file) << "bytes of " << file;
    for (const std::string_view folder : c.directories) fs::create_directory(path / folder);
    if (c.locked) {
      std::ofstream(path / "process.lock") << "";
      ASSERT_EQ(::chmod(path.c_str(), *c.locked), 0);
    }
    if (c.making) std::ofstream(dir.path() / (name + ".lock")) << "";
    const std::vector<std::string> names_before = helpers::entry_names(dir.path());
    const std::string before = helpers::tree_state(path);

    const Opened parent(dir.path());
    vyr_support::log::Capture capture;
    const std::vector<fs::path> removed = remove_stale_process_directories(parent.fd(), dir.path(), prefix);
    const auto warnings = capture.find("left a directory that holds what no run makes there");
    if (c.removed) {
      EXPECT_EQ(removed, std::vector<fs::path>{path});
      EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{});
      EXPECT_EQ(warnings.size(), 0u);
      continue;
    }
    EXPECT_EQ(removed, std::vector<fs::path>{});
    EXPECT_EQ(helpers::entry_names(dir.path()), names_before);
    EXPECT_EQ(state_of(path), before);
    EXPECT_EQ(warnings.size(), 1u);
    for (const auto& warning : warnings) {
      EXPECT_EQ(warning.level, vyr_support::log::Level::Warn);
      EXPECT_EQ(warning.field_text("path"), path.string());
    }
  }
}

// A tree of the user's own that someone who may rename in the place moved
// to such a name (another user sharing its group may move one its group
// may write) stays whole, its subdirectory and their files, through any
// number of sweeps, named in a warning by the first alone.
TEST(ProcessDirectory, SweepLeavesWholeATreeMovedToAProcessDirectorysName) {
  helpers::ScopedDirectory dir;
  const fs::path results = dir.path() / "shared" / "results";
  fs::create_directories(results / "private");
  std::ofstream(results / "private" / "file") << "private bytes";
  std::ofstream(results / "kernel.tb") << "a file of a made name";
  std::ofstream(results / "summary") << "summary";
  fs::create_symlink("summary", results / "kernel.o");
  ASSERT_EQ(::chmod(results.c_str(), 0775), 0);
  ASSERT_EQ(::chmod((results / "private").c_str(), 0755), 0);
  const std::string name = stale_name(3, "Rslts3");
  fs::rename(results, dir.path() / name);
  const std::string before = helpers::tree_state(dir.path() / name);
  const Opened parent(dir.path());
  for (const size_t warnings : {1u, 0u}) {
    vyr_support::log::Capture capture;
    EXPECT_EQ(remove_stale_process_directories(parent.fd(), dir.path(), prefix), std::vector<fs::path>{});
    EXPECT_EQ(capture.find("left a directory that holds what no run makes there").size(), warnings);
    EXPECT_EQ(state_of(dir.path() / name), before);
  }
}

// What the sweep removes by name is the very directory and making lock it
// judged: a directory put at the directory's name between the judging and
// the removal, empty or not, stays, and the one judged is emptied where it
// then is, as it would have been at its name; a live process's making
// lock put at the making lock's name stays once the directory is gone.
TEST(ProcessDirectory, SweepRemovesByNameOnlyWhatItJudged) {
  struct Case {
    const char* label;
    bool locked;              // its own lock file, no one else's to write
    std::optional<std::string_view> put;  // put at the directory's name: a file in a directory, or nothing in one
    bool making;              // a free making lock beside, replaced by another file
  };
  const Case cases[] = {
      {"without locks, an empty directory put at its name", false, "", false},
      {"without locks, a directory with a file put at its name", false, "theirs", false},
      {"its lock taken, an empty directory put at its name", true, "", false},
      {"its making lock replaced", false, std::nullopt, true},
  };
  const pid_t ended = helpers::ended_process();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    helpers::ScopedDirectory dir;
    const std::string name = stale_name(ended);
    const fs::path path = dir.path() / name;
    const fs::path making = dir.path() / (name + ".lock");
    if (c.locked) {
      leave(path);
    } else {
      build(path);
    }
    if (c.making) std::ofstream(making) << "";
    const Opened parent(dir.path());
    std::vector<std::string> judged;
    std::optional<HeldLock> theirs;
    const auto swap = [&](const std::string& at) {
      judged.push_back(at);
      if (c.put) {
        fs::rename(dir.path() / at, dir.path() / "moved");
        fs::create_directory(dir.path() / at);
        if (!c.put->empty()) std::ofstream(dir.path() / at / *c.put) << "their bytes";
      }
      if (c.making) {
        fs::rename(making, dir.path() / "moved.lock");
        std::ofstream(making) << "their lock";
        theirs.emplace(making);
      }
    };
    const std::vector<fs::path> removed =
        detail::remove_stale_process_directories(parent.fd(), dir.path(), prefix, {.judged = swap});
    EXPECT_EQ(judged, std::vector<std::string>{name});
    if (c.put) {
      EXPECT_EQ(removed, std::vector<fs::path>{});
      EXPECT_EQ(helpers::entry_names(dir.path()), (std::vector<std::string>{"moved", name}));
      EXPECT_EQ(helpers::entry_names(dir.path() / "moved"), std::vector<std::string>{});
      const std::vector<std::string> theirs = c.put->empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{std::string(*c.put)};
      EXPECT_EQ(fs::is_directory(path) ? helpers::entry_names(path) : std::vector<std::string>{"(gone)"}, theirs);
    } else {
      EXPECT_EQ(removed, std::vector<fs::path>{path});
      EXPECT_EQ(helpers::entry_names(dir.path()), (std::vector<std::string>{"moved.lock", name + ".lock"}));
      const std::vector<uint8_t> bytes = helpers::file_bytes(making);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "their lock");
    }
  }
}

// Only a directory whose maker has ended (its lock file's lock free, or no
// lock file at all: its maker was killed making or removing it) goes,
// whatever process id its name carries (that of a
// live process on this host too: the name may come from another PID
// namespace); a directory whose lock is held, whatever its name's process
// id (one that ended here too), one with a link or a directory at its lock
// file's name, another prefix's, a name of another form, and a file or a
// link of such a name stay, as does what the link names.
TEST(ProcessDirectory, SweepRemovesOnlyTheDirectoriesOfEndedProcesses) {
  helpers::ScopedDirectory dir;
  const pid_t ended = helpers::ended_process();
  std::vector<std::string> stale = {stale_name(ended, "000000"), stale_name(ended), stale_name(::getpid()),
                                    stale_name(1)};
  for (const std::string& name : stale) leave(dir.path() / name);
  const std::string held = stale_name(ended, "held00");
  leave(dir.path() / held);
  const HeldLock lock(dir.path() / held / "process.lock");
  const std::string unlocked = stale_name(ended, "nolock");
  build(dir.path() / unlocked);
  stale.push_back(unlocked);
  const std::string linked = stale_name(ended, "linked");
  leave(dir.path() / linked);
  fs::rename(dir.path() / linked / "process.lock", dir.path() / linked / "elsewhere.lock");
  fs::create_symlink("elsewhere.lock", dir.path() / linked / "process.lock");
  const std::string folder = stale_name(ended, "folder");
  fill(dir.path() / folder);
  fs::create_directory(dir.path() / folder / "process.lock");
  std::vector<std::string> kept_directories = {
      held,
      linked,
      folder,
      fmt::format("vyr-run-other-{}-Ab3xZ9", ended),
      stale_name(ended, "Ab3xZ"),
      fmt::format("{}0{}-Ab3xZ9", prefix, ended),
      "outside",
  };
  for (size_t i = 3; i < kept_directories.size(); ++i) leave(dir.path() / kept_directories[i]);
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
  // The files and directories it lays out (and the modes it expects of
  // what is made through the umask) are those of the usual umask, whatever
  // the caller's.
  const vyr_support::testing::UmaskScope usual_umask(022);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  helpers::ScopedDirectory dir(helpers::reachable_place(nobody));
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

// What a process killed at each moment of making or removing its directory
// leaves, and what the next sweep makes of it: the making lock beside the
// directory, named before the directory, tells while there is one, then
// the directory's own lock; a directory with neither is an ended
// process's, and a making lock alone goes once free. Each removal is
// logged once; nothing a live maker holds goes.
TEST(ProcessDirectory, SweepJudgesByTheMakingLockThenTheDirectorysOwn) {
  struct Case {
    const char* moment;
    bool directory;
    std::optional<bool> making_held;  // none: no making lock
    std::optional<bool> own_held;     // none: no process.lock
    bool removed;
  };
  const Case cases[] = {
      {"killed once its making lock was named", false, false, {}, true},
      {"alive, its making lock named", false, true, {}, false},
      {"killed right after making its directory", true, false, {}, true},
      {"alive right after making its directory", true, true, {}, false},
      {"killed once its process.lock was named", true, false, false, true},
      {"alive, about to let its making lock go", true, true, true, false},
      {"alive, its making lock left free", true, false, true, false},
      {"alive, its directory made", true, {}, true, false},
      {"ended", true, {}, false, true},
      {"killed once it removed its process.lock", true, {}, {}, true},
  };
  const pid_t ended = helpers::ended_process();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    helpers::ScopedDirectory dir;
    const std::string name = stale_name(ended, "case00");
    const fs::path making = dir.path() / (name + ".lock");
    if (c.directory) build(dir.path() / name);
    if (c.making_held) std::ofstream(making) << "";
    if (c.own_held) std::ofstream(dir.path() / name / "process.lock") << "";
    std::optional<HeldLock> making_lock;
    std::optional<HeldLock> own_lock;
    if (c.making_held.value_or(false)) making_lock.emplace(making);
    if (c.own_held.value_or(false)) own_lock.emplace(dir.path() / name / "process.lock");
    const std::vector<std::string> before = helpers::entry_names(dir.path());

    const Opened parent(dir.path());
    vyr_support::log::Capture capture;
    const std::vector<fs::path> removed = remove_stale_process_directories(parent.fd(), dir.path(), prefix);
    if (!c.removed) {
      EXPECT_EQ(removed, std::vector<fs::path>{});
      EXPECT_EQ(helpers::entry_names(dir.path()), before);
      continue;
    }
    EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{});
    const fs::path gone = c.directory ? dir.path() / name : making;
    EXPECT_EQ(removed, std::vector<fs::path>{gone});
    const auto logged = capture.find(c.directory ? "removed the directory of an ended process"
                                                 : "removed the lock file of an ended process");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field_text("path"), gone.string());
  }
}

// A making lock is judged only as one of a directory name the sweep takes,
// and only the running user's own: another form of name, another prefix's,
// and (as root) user nobody's free one stay.
TEST(ProcessDirectory, SweepLeavesMakingLocksOfOtherNamesAndUsers) {
  helpers::ScopedDirectory dir;
  const pid_t ended = helpers::ended_process();
  const std::vector<std::string> kept = {
      stale_name(ended, "Ab3xZ") + ".lock",
      stale_name(ended) + ".locks",
      stale_name(ended) + "lock",
      fmt::format("vyr-run-other-{}-Ab3xZ9.lock", ended),
  };
  for (const std::string& name : kept) std::ofstream(dir.path() / name) << "";
  const std::string nobodys = stale_name(ended, "nobody") + ".lock";
  std::ofstream(dir.path() / nobodys) << "";
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown((dir.path() / nobodys).c_str(), nobody, nobody), 0);
  }
  const Opened parent(dir.path());
  const std::vector<fs::path> removed = remove_stale_process_directories(parent.fd(), dir.path(), prefix);
  std::vector<std::string> expected = kept;
  if (as_root) expected.push_back(nobodys);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(helpers::entry_names(dir.path()), expected);
  EXPECT_EQ(removed.size(), as_root ? 0u : 1u);
}

// Making and removing directories while being killed at any moment leaves
// nothing the next sweep keeps: each round a child makes and removes
// directories until it is killed 1 to 40 ms in, and the sweep then finds
// the place empty.
TEST(ProcessDirectory, AKillAtAnyMomentLeavesNothingTheNextSweepKeeps) {
  helpers::ScopedDirectory dir;
  const Opened parent(dir.path());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = helpers::fork_child([&] {
      for (;;) {
        auto made = make_process_directory(parent.fd(), prefix);
        if (!made) return 1;
        std::ofstream(dir.path() / made->name / "kernel.tb") << "being built";
        remove_own_process_directory(parent.fd(), made->name, made->directory);
        ::close(made->lock);
        ::close(made->directory);
      }
    });
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(1000 + round * 1000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed to make a directory";
    remove_stale_process_directories(parent.fd(), dir.path(), prefix);
    EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{});
  }
}

// The process's own directory goes with everything in it, its lock file
// among them, a link inside removed as a link; asked again, it is gone
// already.
TEST(ProcessDirectory, RemovingItsOwnTakesEverythingItsLockFileLast) {
  helpers::ScopedDirectory dir;
  const Opened parent(dir.path());
  auto made = make_process_directory(parent.fd(), prefix);
  ASSERT_TRUE(made);
  fill(dir.path() / made->name);
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / made->name / "to-outside");
  fill(dir.path() / "outside");
  const std::string outside_before = helpers::tree_state(dir.path() / "outside");
  EXPECT_TRUE(remove_own_process_directory(parent.fd(), made->name, made->directory));
  ::close(made->lock);
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(helpers::tree_state(dir.path() / "outside"), outside_before);
  EXPECT_TRUE(remove_own_process_directory(parent.fd(), made->name, made->directory));
  ::close(made->directory);
}

// The process removes the directory it holds, never what stands at its
// name: moved away by someone who may rename in the place, it is emptied
// where it now is, its lock file among its files, and whatever was put at
// its name (an empty directory too) stays as it is.
TEST(ProcessDirectory, RemovingItsOwnTakesTheDirectoryItHoldsNotWhatIsAtItsName) {
  struct Case {
    const char* label;
    bool moved;
    std::optional<std::string_view> put;  // what is put at the name: a file in a directory, or nothing in one
    bool gone;
  };
  const Case cases[] = {
      {"still at its name", false, std::nullopt, true},
      {"moved away, the name left free", true, std::nullopt, false},
      {"moved away, an empty directory put at its name", true, "", false},
      {"moved away, a directory with a file put at its name", true, "theirs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    helpers::ScopedDirectory dir;
    const Opened parent(dir.path());
    auto made = make_process_directory(parent.fd(), prefix);
    ASSERT_TRUE(made);
    const fs::path at_name = dir.path() / made->name;
    fill(at_name);
    const int held = made->directory;
    if (c.moved) {
      ASSERT_EQ(::rename(at_name.c_str(), (dir.path() / "moved").c_str()), 0);
    }
    if (c.put) {
      fs::create_directory(at_name);
      if (!c.put->empty()) std::ofstream(at_name / *c.put) << "their bytes";
    }
    const std::string put_before = c.put ? helpers::tree_state(at_name) : "";
    EXPECT_EQ(remove_own_process_directory(parent.fd(), made->name, held), c.gone);
    ::close(held);
    ::close(made->lock);
    std::vector<std::string> left;
    if (c.moved) left.emplace_back("moved");
    if (c.put) left.push_back(made->name);
    EXPECT_EQ(helpers::entry_names(dir.path()), left);
    if (c.moved) {
      EXPECT_EQ(helpers::entry_names(dir.path() / "moved"), std::vector<std::string>{});
    }
    if (c.put) {
      EXPECT_EQ(helpers::tree_state(at_name), put_before);
    }
  }
}

}  // namespace process_directory_test

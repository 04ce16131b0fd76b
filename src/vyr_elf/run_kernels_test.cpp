// The run's own kernel directory: its place in the temporary directory,
// checked as every output's, the directory made there owner-only and never
// through a link, removed when the process exits, and the directories of
// the user's ended runs removed when a run is given its place.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_elf/cache.hpp"
#include "vyr_elf/process.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/maker_process.hpp"

namespace run_kernels_test {

namespace fs = std::filesystem;
using vyr_elf::testing::EnvironmentChange;
using vyr_elf::testing::io_error_chain;
using vyr_elf::testing::write_text;
using vyr_support::testing::ScopedDirectory;

constexpr uid_t nobody = 65534;

// What run_kernel_place says of `directory`: the directory it resolved, or
// its refusal.
std::string place_of(const fs::path& directory) {
  auto place = vyr_elf::run_kernel_place(directory);
  return place ? place->file.string() : vyr_support::error_chain_text(place.error());
}

// What a fresh process of these tests reports (RunKernelChild) when its
// run is given `place`: the run's kernel directory lives as long as its
// process, so each check takes a process of its own.
std::string child_report(const fs::path& place, const fs::path& report) {
  EnvironmentChange given_place("VYR_ELF_TEST_RUN_PLACE", place.string());
  EnvironmentChange given_report("VYR_ELF_TEST_RUN_REPORT", report.string());
  // A sharded run hands its shard to the child, whose one test would then
  // mostly fall in another shard and never run.
  EnvironmentChange no_shards("GTEST_TOTAL_SHARDS", std::nullopt);
  EnvironmentChange no_shard_index("GTEST_SHARD_INDEX", std::nullopt);
  vyr_elf::Command command{fs::read_symlink("/proc/self/exe"),
                           {"--gtest_filter=RunKernelChild.DISABLED_ReportsItsDirectory",
                            "--gtest_also_run_disabled_tests"},
                           ::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  auto ran = vyr_elf::run(command, "child");
  ::close(command.standard_output);
  if (!ran) return "child: " + ran.error().message();
  return vyr_elf::testing::read_text(report);
}

// The temporary directory as the place of the run's kernel directory: an
// existing directory, followed through the user's own link; a missing one,
// a file and a directory below a file are refused, each naming it.
TEST(RunKernelPlace, IsAnExistingDirectory) {
  ScopedDirectory dir;
  fs::create_directory(dir / "tmp");
  write_text(dir / "file", "x");
  fs::create_directory_symlink(dir / "tmp", dir / "link");
  const fs::path missing = dir / "missing";
  EXPECT_EQ(place_of(dir / "tmp"), (dir / "tmp").string());
  EXPECT_EQ(place_of(dir / "link"), (dir / "tmp").string());
  EXPECT_EQ(place_of(missing),
            fmt::format("create {0}: the temporary directory \"{0}\" does not exist", missing.string()));
  EXPECT_EQ(place_of(missing / "below"),
            fmt::format("create {0}: the temporary directory \"{0}\" does not exist", (missing / "below").string()));
  EXPECT_EQ(place_of(dir / "file"),
            fmt::format("create {0}: \"{0}\" is a regular file, not a directory", (dir / "file").string()));
  EXPECT_EQ(place_of(dir / "file" / "below"),
            fmt::format("create {}/below: Not a directory (os error 20)", (dir / "file").string()));
  EXPECT_FALSE(fs::exists(missing));
}

// As root, in a sticky, world-writable directory: user nobody's link as
// the temporary directory is refused naming the link and its owner; root's
// own link there is followed.
TEST(RunKernelPlace, AnotherUsersLinkInAStickyDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  ScopedDirectory dir;
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory(dir / "victim");
  fs::create_directory_symlink(dir / "victim", shared / "nobodys");
  ASSERT_EQ(::lchown((shared / "nobodys").c_str(), nobody, nobody), 0);
  fs::create_directory_symlink(dir / "victim", shared / "roots");
  EXPECT_EQ(place_of(shared / "nobodys"),
            fmt::format("create {0}/nobodys: symbolic link \"{0}/nobodys\" is owned by user \"nobody\" in the "
                        "sticky, world-writable directory \"{0}\"; it is not followed",
                        shared.string()));
  EXPECT_EQ(place_of(shared / "roots"), (dir / "victim").string());
}

// As user nobody, below root's directories: a missing temporary directory
// below one nobody may search but not write into is named as missing, not
// refused as a directory nobody could make it in (the run never makes it);
// that directory itself is refused with the system's reason; below one
// nobody may not even search, whether it exists cannot be told, and the
// system's reason it is.
TEST(RunKernelPlace, AMissingOneBelowADirectoryTheUserMayNotWriteIntoIsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directory(dir / "readable");
  ASSERT_EQ(::chmod((dir / "readable").c_str(), 0755), 0);
  fs::create_directory(dir / "closed");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "readable" / "missing",
       fmt::format("create {0}: the temporary directory \"{0}\" does not exist", (dir / "readable" / "missing").string())},
      {dir / "readable" / "missing" / "below",
       fmt::format("create {0}: the temporary directory \"{0}\" does not exist",
                   (dir / "readable" / "missing" / "below").string())},
      {dir / "readable", fmt::format("create {}: Permission denied (os error 13)", (dir / "readable").string())},
      {dir / "closed" / "missing",
       fmt::format("create {}: Permission denied (os error 13)", (dir / "closed" / "missing").string())},
  };
  for (const auto& [given, refusal] : cases) {
    EXPECT_EQ(vyr_support::testing::as_user(nobody, [&] { return place_of(given); }), refusal) << given;
  }
}

// Given its place, a run removes there the directories its user's ended
// runs left (their lock free) and, at its first need, makes its own there,
// owner-only whatever the umask, the same one for every later need; the
// process's exit removes it with everything in it. A directory whose lock
// is held stays, whatever process id its name carries.
TEST(RunKernelDirectory, IsMadeOwnerOnlyInThePlaceGivenAndRemovedAtExit) {
  ScopedDirectory dir;
  const fs::path place = dir / "tmp";
  fs::create_directory(place);
  const std::string stale = fmt::format("vyr-run-kernels-{}-Ab3xZ9", vyr_support::testing::ended_process());
  fs::create_directories(place / stale / "entry");
  write_text(place / stale / "entry" / "kernel.o", "object");
  write_text(place / stale / "process.lock", "");
  // Owner-only, as a run makes it, whatever the umask.
  fs::permissions(place / stale, fs::perms::owner_all);
  const std::string live = fmt::format("vyr-run-kernels-{}-Ab3xZ9", vyr_support::testing::ended_process());
  fs::create_directory(place / live);
  write_text(place / live / "process.lock", "");
  const vyr_support::testing::HeldLock held(place / live / "process.lock");
  EXPECT_EQ(child_report(place, dir / "report"),
            fmt::format("removed {}\nmade in {} mode 700, named for its process\n", stale, place.string()));
  EXPECT_EQ(vyr_support::testing::entry_names(place), std::vector<std::string>{live});
}

// The place as the plan resolved it holds no link; a link put there since
// is refused, not followed, and nothing is made where it leads.
TEST(RunKernelDirectory, ALinkPutAtItsPlaceSinceIsNotFollowed) {
  ScopedDirectory dir;
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "tmp");
  EXPECT_EQ(child_report(dir / "tmp", dir / "report"),
            "refused: " + io_error_chain("open " + (dir / "tmp").string(), "Not a directory (os error 20)") + "\n");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// The run's kernel directory is its maker's, a process as one user: a
// child forked from a process that made one, and a child that changes user
// (as the tests' children do), each make their own, named for its process,
// of its user, in the temporary directory it has, never write into the one
// they inherited. Both children end with _exit, which removes nothing:
// each is given a temporary directory that the test removes.
TEST(RunKernelDirectory, AProcessOfItsOwnOrOfAnotherUserMakesItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path forked = dir / "forked";
  fs::create_directory(forked);
  // What a child's own directory is, or its refusal.
  const auto own_directory = [] {
    auto own = vyr_elf::run_kernel_directory();
    if (!own) return "refused: " + vyr_support::error_chain_text(own.error());
    struct stat status{};
    if (::lstat(own->c_str(), &status) != 0) return std::string("not made");
    const char* temporary = std::getenv("TMPDIR");
    return fmt::format("uid {} mode {:o} {} {} writable {}", status.st_uid, status.st_mode & 07777,
                       own->parent_path() == fs::path(temporary == nullptr ? "" : temporary) ? "in its TMPDIR"
                                                                                          : "elsewhere",
                       own->filename().string().starts_with(fmt::format("vyr-run-kernels-{}-", ::getpid()))
                           ? "named for its process"
                           : "named otherwise",
                       ::access(own->c_str(), W_OK) == 0);
  };
  const std::string seen = vyr_support::testing::in_child([&] {
    vyr_elf::use_run_kernel_place(dir.path());
    if (!vyr_elf::run_kernel_directory()) return std::string("the maker's is refused");
    const std::string of_fork = vyr_support::testing::in_child([&] {
      ::setenv("TMPDIR", forked.c_str(), 1);
      return own_directory();
    });
    const std::string of_nobody = vyr_support::testing::as_user(nobody, own_directory);
    return of_fork + "\n" + of_nobody;
  });
  EXPECT_EQ(seen, "uid 0 mode 700 in its TMPDIR named for its process writable true\n"
                  "uid 65534 mode 700 in its TMPDIR named for its process writable true");
}

// A process that changes user without forking (as a set-user-id tool may)
// makes a directory of the user it now is, and keeps the one it made as
// the user it was, held live: a sweep of that user's ended runs, while the
// process lives, passes it over; once the process is that user again, it
// is the process's directory again. The child ends with _exit, which
// removes nothing: the directories are in one the test removes.
TEST(RunKernelDirectory, AProcessThatChangesUserKeepsTheOneItMadeLive) {
  // The files and directories it lays out (and the modes it expects of
  // what is made through the umask) are those of the usual umask, whatever
  // the caller's.
  const vyr_support::testing::UmaskScope usual_umask(022);
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path nobodys = dir / "nobodys";
  fs::create_directory(nobodys);
  ASSERT_EQ(::chown(nobodys.c_str(), nobody, nobody), 0);
  const std::string seen = vyr_support::testing::in_child([&] {
    vyr_elf::use_run_kernel_place(dir.path());
    auto roots = vyr_elf::run_kernel_directory();
    if (!roots) return "root's is refused: " + vyr_support::error_chain_text(roots.error());
    ::setenv("TMPDIR", nobodys.c_str(), 1);
    if (::seteuid(nobody) != 0) return std::string("cannot become nobody");
    auto of_nobody = vyr_elf::run_kernel_directory();
    if (::seteuid(0) != 0) return std::string("cannot become root again");
    if (!of_nobody) return "nobody's is refused: " + vyr_support::error_chain_text(of_nobody.error());
    struct stat status{};
    if (::lstat(of_nobody->c_str(), &status) != 0) return std::string("nobody's is not made");
    std::string text = fmt::format("nobody's: uid {} {}\n", status.st_uid,
                                   of_nobody->parent_path() == nobodys ? "in its TMPDIR" : "elsewhere");
    for (const fs::path& removed : vyr_elf::use_run_kernel_place(dir.path())) {
      text += "swept " + removed.filename().string() + "\n";
    }
    auto again = vyr_elf::run_kernel_directory();
    return text + fmt::format("root's: {}, {}", fs::exists(*roots) ? "kept" : "removed",
                              again && *again == *roots ? "its own again" : "another");
  });
  EXPECT_EQ(seen, "nobody's: uid 65534 in its TMPDIR\nroot's: kept, its own again");
}

// Run by the tests above in a process of its own: gives its run the place
// they name, and reports what the run removed there and the directory it
// made (where, its mode, whether its name carries this process's id), or
// its refusal.
TEST(RunKernelChild, DISABLED_ReportsItsDirectory) {
  const char* place = std::getenv("VYR_ELF_TEST_RUN_PLACE");
  const char* report = std::getenv("VYR_ELF_TEST_RUN_REPORT");
  if (place == nullptr || report == nullptr) GTEST_SKIP() << "only run as a child process";
  std::string text;
  for (const fs::path& removed : vyr_elf::use_run_kernel_place(place)) {
    text += "removed " + removed.filename().string() + "\n";
  }
  const mode_t saved = ::umask(0777);
  auto own = vyr_elf::run_kernel_directory();
  ::umask(saved);
  if (!own) {
    text += "refused: " + vyr_support::error_chain_text(own.error()) + "\n";
  } else {
    write_text(*own / "kernel.o", "object");
    auto again = vyr_elf::run_kernel_directory();
    EXPECT_TRUE(again && *again == *own);
    struct stat status{};
    ASSERT_EQ(::lstat(own->c_str(), &status), 0);
    ASSERT_TRUE(S_ISDIR(status.st_mode));
    const bool named = own->filename().string().starts_with(fmt::format("vyr-run-kernels-{}-", ::getpid()));
    text += fmt::format("made in {} mode {:o}, {}\n", own->parent_path().string(), status.st_mode & 07777,
                        named ? "named for its process" : "named otherwise");
  }
  write_text(report, text);
}

}  // namespace run_kernels_test

// What a sweep of ended processes' directories leaves where permissions
// bind its user, and where someone renames a name it, or a maker, is
// removing.
#include "vyr_support/files/process_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vyr_support/log.hpp"
#include "vyr_support/testing/change_notice.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/maker_process.hpp"

namespace process_directory_sweep_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;

constexpr std::string_view prefix = "vyr-run-kernels-";
constexpr uid_t nobody = 65534;
constexpr std::string_view foreign_warning = "left a directory that holds what no run makes there";
constexpr std::string_view kept_warning =
    "a file found at the name of an ended process's lock file could not go back to that name; kept elsewhere";

std::string stale_name(pid_t pid) { return fmt::format("{}{}-Swept0", prefix, pid); }

// A directory its owner may use whatever the umask.
void make_directory(const fs::path& path) {
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all);
}

std::string text_of(const fs::path& file) {
  const std::vector<uint8_t> bytes = helpers::file_bytes(file);
  return {bytes.begin(), bytes.end()};
}

// Ends root's leave to pass over files' permissions in this process (a
// child's), so that they bind root as they bind any user.
void drop_leave_to_pass_permissions() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
  data[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
}

// What `scene` returns in a child where permissions bind: as this user
// when that is not root; as root, both as user nobody and as root without
// its leave to pass over them. The places made for it are their owner's
// to use whatever the caller's umask.
std::vector<std::string> where_permissions_bind(const std::function<std::string()>& scene) {
  const helpers::UmaskScope mask(077);
  if (::geteuid() != 0) return {helpers::in_child(scene)};
  return {helpers::as_user(nobody, scene), helpers::in_child([&] {
            drop_leave_to_pass_permissions();
            return scene();
          })};
}

// A sweep in a fresh directory holding the directory that `make` makes,
// told as what it removed, how many warnings named that directory, what
// it holds (given back its owner's leave), and what `also` tells of the
// fresh directory then.
std::string sweep_told(const std::function<void(const fs::path&)>& make,
                       const std::function<std::string(const fs::path&)>& also = {}) {
  const helpers::ScopedDirectory dir;
  const fs::path path = dir.path() / stale_name(helpers::ended_process());
  make(path);
  const helpers::OpenedDirectory parent(dir.path());
  vyr_support::log::Capture capture;
  const std::vector<fs::path> removed = remove_stale_process_directories(parent.fd(), dir.path(), prefix);
  size_t warnings = 0;
  for (const auto& warning : capture.find(foreign_warning)) {
    if (warning.field_text("path") == path.string()) ++warnings;
  }
  std::string held = "(gone)";
  if (::chmod(path.c_str(), 0700) == 0) held = fmt::format("{}", fmt::join(helpers::entry_names(path), " "));
  return fmt::format("removed {}, warned {}, holds {}{}", removed.size(), warnings, held,
                     also ? also(dir.path()) : "");
}

// A directory of an ended run that its user may not look into, list or
// empty stays as it is, named in the warning: one without a lock file may
// hold anything, though the one name the sweep could try is a made file's;
// one whose own free lock file the sweep could take, goes with everything
// in it only where the user may list and empty it; and one whose mode
// hides whether it holds a lock file tells nothing of its maker.
TEST(ProcessDirectorySweep, LeavesWholeADirectoryItCannotListOrEmpty) {
  struct Case {
    mode_t mode;
    bool locked;  // its own lock file, free
    const char* told;
  };
  const Case cases[] = {
      {0300, false, "removed 0, warned 1, holds keep.txt kernel.tb"},
      {0000, false, "removed 0, warned 1, holds keep.txt kernel.tb"},
      {0000, true, "removed 0, warned 1, holds keep.txt kernel.tb process.lock"},
      {0100, true, "removed 0, warned 1, holds keep.txt kernel.tb process.lock"},
      {0300, true, "removed 0, warned 1, holds keep.txt kernel.tb process.lock"},
      {0500, true, "removed 0, warned 1, holds keep.txt kernel.tb process.lock"},
      {0700, true, "removed 1, warned 0, holds (gone)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:04o}{}", c.mode, c.locked ? ", its lock free" : ""));
    const auto scene = [&] {
      return sweep_told([&](const fs::path& path) {
        make_directory(path);
        std::ofstream(path / "kernel.tb") << "compiled";
        std::ofstream(path / "keep.txt") << "the user's";
        if (c.locked) std::ofstream(path / "process.lock") << "";
        ::chmod(path.c_str(), c.mode);
      });
    };
    for (const std::string& told : where_permissions_bind(scene)) EXPECT_EQ(told, c.told);
  }
}

// A `process.lock` that is a second name of a file kept unreadable
// elsewhere (mode 0000) is not made usable: the file keeps its mode, and
// the directory, whose lock cannot be tried, stays.
TEST(ProcessDirectorySweep, NeverChangesTheModeOfALockFileWithAnotherName) {
  const auto scene = [] {
    const auto make = [](const fs::path& path) {
      const fs::path elsewhere = path.parent_path() / "elsewhere";
      std::ofstream(elsewhere) << "kept unreadable";
      ::chmod(elsewhere.c_str(), 0);
      make_directory(path);
      fs::create_hard_link(elsewhere, path / "process.lock");
      std::ofstream(path / "kernel.tb") << "compiled";
    };
    return sweep_told(make, [](const fs::path& dir) {
      struct stat status{};
      if (::lstat((dir / "elsewhere").c_str(), &status) != 0) return std::string("; elsewhere gone");
      return fmt::format("; elsewhere {:04o}", status.st_mode & 07777);
    });
  };
  for (const std::string& told : where_permissions_bind(scene)) {
    EXPECT_EQ(told, "removed 0, warned 0, holds kernel.tb process.lock; elsewhere 0000");
  }
}

// A making lock the sweep is about to remove, once found at its name,
// exchanged for a live process's lock file: that file stays at the name,
// locked, and the one judged, now at the other name, stays too; the
// sweep leaves nothing of its own behind. Alone, and beside the ended
// run's directory, which goes.
TEST(ProcessDirectorySweep, RemovesNoFilePutAtAMakingLocksNameAfterItsCheck) {
  const helpers::UmaskScope mask(077);
  const pid_t ended = helpers::ended_process();
  for (const bool with_directory : {false, true}) {
    SCOPED_TRACE(with_directory ? "beside its directory" : "alone");
    helpers::ScopedDirectory dir;
    const std::string name = stale_name(ended);
    const std::string making = name + ".lock";
    if (with_directory) make_directory(dir.path() / name);
    std::ofstream(dir.path() / making) << "judged";
    std::ofstream(dir.path() / "live.lock") << "live";
    fs::permissions(dir.path() / "live.lock", fs::perms::owner_read | fs::perms::owner_write);
    const helpers::HeldLock live(dir.path() / "live.lock");
    const helpers::OpenedDirectory parent(dir.path());
    std::vector<std::string> removing;
    const auto exchange = [&](const std::string& at) {
      removing.push_back(at);
      ASSERT_EQ(::renameat2(parent.fd(), at.c_str(), parent.fd(), "live.lock", RENAME_EXCHANGE), 0);
    };
    const std::vector<fs::path> removed =
        detail::remove_stale_process_directories(parent.fd(), dir.path(), prefix, {.removing = exchange});
    EXPECT_EQ(removing, std::vector<std::string>{making});
    EXPECT_EQ(removed, with_directory ? std::vector<fs::path>{dir.path() / name} : std::vector<fs::path>{});
    EXPECT_EQ(helpers::entry_names(dir.path()), (std::vector<std::string>{"live.lock", making}));
    EXPECT_EQ(text_of(dir.path() / making), "live");
    EXPECT_EQ(text_of(dir.path() / "live.lock"), "judged");
  }
}

// The names in `dir` with the contents of the files, the random letters of
// a name kept beside a making lock's written XXXXXX.
std::string kept_state(const fs::path& dir) {
  std::string state;
  for (std::string name : helpers::entry_names(dir)) {
    const std::string contents = fs::is_regular_file(fs::symlink_status(dir / name)) ? text_of(dir / name) : "";
    if (const size_t kept = name.find(".kept-"); kept != std::string::npos) {
      name = name.substr(0, kept) + ".kept-XXXXXX";
    }
    state += fmt::format("{}[{}] ", name, contents);
  }
  return state;
}

// A sweep removing an ended run's making lock by name, caught at each
// moment: before the move aside, and after it; killed there (SIGKILL) or
// running on; with a live run's lock exchanged for the judged file at its
// name after the check, or not; with the name taken again by another
// live lock once the file has been moved aside, or not. Nothing is
// removed that no sweep judged: a directory aside that a killed sweep
// left is never emptied whole, the next sweep puts back what it holds,
// and judges it at its name; what cannot go back to its name, taken again,
// stays beside it as NAME.kept-XXXXXX, where whoever put it there can reach
// it, named in a warning. Nothing of a sweep's own stays after the next.
TEST(ProcessDirectorySweep, AMoveAsideCaughtAtAnyMomentLeavesNothingRemovedUnjudged) {
  const helpers::UmaskScope mask(077);
  enum class Moment : uint8_t { BeforeTheMove, AfterTheMove };
  struct Case {
    Moment moment;
    bool killed;
    bool exchanged;
    bool taken;
    const char* left;  // what the place holds then, M the making lock's name
    size_t warned;
  };
  const Case cases[] = {
      {Moment::AfterTheMove, false, true, true, "live.lock[judged] M[theirs] M.kept-XXXXXX[live] ", 1},
      {Moment::AfterTheMove, false, false, true, "live.lock[live] M[theirs] ", 0},
      {Moment::BeforeTheMove, true, false, false, "live.lock[live] theirs.lock[theirs] ", 0},
      {Moment::BeforeTheMove, true, true, false, "live.lock[judged] theirs.lock[theirs] M[live] ", 0},
      {Moment::AfterTheMove, true, false, false, "live.lock[live] theirs.lock[theirs] ", 0},
      {Moment::AfterTheMove, true, true, false, "live.lock[judged] theirs.lock[theirs] M[live] ", 0},
      {Moment::AfterTheMove, true, false, true, "live.lock[live] M[theirs] M.kept-XXXXXX[judged] ", 1},
      {Moment::AfterTheMove, true, true, true, "live.lock[judged] M[theirs] M.kept-XXXXXX[live] ", 1},
  };
  const std::string making = stale_name(helpers::ended_process()) + ".lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} the move, {}{}{}", c.moment == Moment::BeforeTheMove ? "before" : "after",
                             c.killed ? "killed" : "running on", c.exchanged ? ", a live lock exchanged" : "",
                             c.taken ? ", the name taken again" : ""));
    helpers::ScopedDirectory dir;
    std::ofstream(dir.path() / making) << "judged";
    std::ofstream(dir.path() / "live.lock") << "live";
    std::ofstream(dir.path() / "theirs.lock") << "theirs";
    const helpers::HeldLock live(dir.path() / "live.lock");
    const helpers::HeldLock theirs(dir.path() / "theirs.lock");
    const helpers::OpenedDirectory parent(dir.path());
    const auto step = [&](Moment moment, const std::string& at) {
      if (moment == Moment::BeforeTheMove && c.exchanged) {
        ASSERT_EQ(::renameat2(parent.fd(), at.c_str(), parent.fd(), "live.lock", RENAME_EXCHANGE), 0);
      }
      if (moment == Moment::AfterTheMove && c.taken) {
        ASSERT_EQ(::renameat(parent.fd(), "theirs.lock", parent.fd(), at.c_str()), 0);
      }
      if (moment == c.moment && c.killed) ::raise(SIGKILL);
    };
    const detail::SweepSteps steps = {
        .removing = [&](const std::string& at) { step(Moment::BeforeTheMove, at); },
        .moved = [&](const std::string& at) { step(Moment::AfterTheMove, at); },
    };
    vyr_support::log::Capture capture;
    if (c.killed) {
      const pid_t child = helpers::fork_child([&] {
        detail::remove_stale_process_directories(parent.fd(), dir.path(), prefix, steps);
        return 0;
      });
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the sweep did not reach the moment";
    } else {
      detail::remove_stale_process_directories(parent.fd(), dir.path(), prefix, steps);
    }
    remove_stale_process_directories(parent.fd(), dir.path(), prefix);
    std::string left = kept_state(dir.path());
    for (size_t at; (at = left.find(making)) != std::string::npos;) left.replace(at, making.size(), "M");
    EXPECT_EQ(left, c.left);
    const auto warnings = capture.find(kept_warning);
    EXPECT_EQ(warnings.size(), c.warned);
    for (const auto& warning : warnings) {
      EXPECT_EQ(warning.field_text("path"), (dir.path() / making).string());
      const std::string kept = warning.field_text("kept").value_or("");
      EXPECT_TRUE(kept.starts_with((dir.path() / making).string() + ".kept-")) << kept;
      EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    }
  }
}

// Someone who may rename in the place, run by the signal that its change
// notice (dnotify) raises when a name is made in it: once a process
// directory has been made there beside its making lock, they put a file
// of theirs at the making lock's name, before its maker removes it by
// name. Only what a signal handler may call: the listing read whole with
// getdents64, the names built by hand.
namespace renamer {
int place = -1;
int listing = -1;
volatile sig_atomic_t renamed = 0;
alignas(8) char entries[8192];
char making[NAME_MAX + 1];

void on_creation(int) {
  if (renamed != 0 || ::lseek(listing, 0, SEEK_SET) != 0) return;
  const long got = ::syscall(SYS_getdents64, listing, entries, sizeof entries);
  for (long at = 0; at < got;) {
    const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
    at += entry->d_reclen;
    const size_t size = std::strlen(entry->d_name);
    if (entry->d_type != DT_DIR || entry->d_name[0] == '.' || size + 6 > sizeof making) continue;
    std::memcpy(making, entry->d_name, size);
    std::memcpy(making + size, ".lock", 6);
    if (::renameat(place, "theirs", place, making) == 0) renamed = 1;
    return;
  }
}
}  // namespace renamer

// A maker removes its making lock by name only while it is the very file
// it made there (the same device and inode): a file someone put at that
// name meanwhile stays.
TEST(ProcessDirectorySweep, AMakerRemovesNoFilePutAtItsMakingLocksName) {
  const helpers::UmaskScope mask(077);
  helpers::ScopedDirectory dir;
  std::ofstream(dir.path() / "theirs") << "theirs";
  EXPECT_EQ(helpers::in_child([&] {
              const helpers::OpenedDirectory place(dir.path());
              const helpers::OpenedDirectory listing(dir.path());
              const helpers::OpenedDirectory noticed(dir.path());
              renamer::place = place.fd();
              renamer::listing = listing.fd();
              if (std::string failed = helpers::notice_creations(noticed.fd(), renamer::on_creation); !failed.empty()) {
                return failed;
              }
              auto made = make_process_directory(place.fd(), prefix);
              ::fcntl(noticed.fd(), F_NOTIFY, 0);
              if (!made) return fmt::format("not made: {}", std::strerror(made.error()));
              std::string left = renamer::renamed != 0 ? "renamed;" : "never renamed;";
              for (const std::string& name : helpers::entry_names(dir.path())) {
                if (name == made->name) {
                  left += " the directory";
                } else if (name == made->name + ".lock") {
                  left += fmt::format(" its making lock's name[{}]", text_of(dir.path() / name));
                } else {
                  left += " " + name;
                }
              }
              ::close(made->lock);
              ::close(made->directory);
              return left;
            }),
            "renamed; the directory its making lock's name[theirs]");
}

}  // namespace process_directory_sweep_test

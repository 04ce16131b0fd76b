// What a sweep of ended processes' directories leaves where permissions
// bind its user, and where someone renames a name it is removing.
#include "vyr_support/files/process_directory.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/maker_process.hpp"

namespace process_directory_sweep_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;

constexpr std::string_view prefix = "vyr-run-kernels-";
constexpr uid_t nobody = 65534;
constexpr std::string_view foreign_warning = "left a directory that holds what no run makes there";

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

// A directory without a lock file that its user may not list may hold
// anything: it stays whole, named in the warning, though the one name the
// sweep could try is a made file's.
TEST(ProcessDirectorySweep, LeavesWholeADirectoryItCannotList) {
  const auto scene = [] {
    return sweep_told([](const fs::path& path) {
      make_directory(path);
      std::ofstream(path / "kernel.tb") << "compiled";
      std::ofstream(path / "keep.txt") << "the user's";
      ::chmod(path.c_str(), 0300);
    });
  };
  for (const std::string& told : where_permissions_bind(scene)) {
    EXPECT_EQ(told, "removed 0, warned 1, holds keep.txt kernel.tb");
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

}  // namespace process_directory_sweep_test

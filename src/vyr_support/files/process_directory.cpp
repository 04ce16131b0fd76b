#include "vyr_support/files/process_directory.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/liveness_lock.hpp"
#include "vyr_support/files/temporary_file.hpp"
#include "vyr_support/log.hpp"

namespace vyr_support::files {

namespace {

namespace fs = std::filesystem;

constexpr size_t random_letters = 6;
constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Tries before a directory every one of whose names is taken gives up.
constexpr int name_tries = 100;
// Times a sweep empties a directory whose rmdir finds it filled again.
constexpr int removal_passes = 3;

bool is_letter(char c) { return letters.find(c) != std::string_view::npos; }

// Six letters or digits from the system's random source; `attempt` varies
// them should that source fail, so a taken name is not tried again.
std::string random_suffix(int attempt) {
  std::array<uint8_t, random_letters> bytes{};
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string suffix;
  for (size_t i = 0; i < bytes.size(); ++i) {
    suffix.push_back(letters[(bytes[i] + static_cast<size_t>(attempt) * (i + 1)) % letters.size()]);
  }
  return suffix;
}

void remove_contents(int directory);

// Removes `name` in `directory`: a file or a link by unlinking it, a
// directory with everything in it, opened within `directory` without
// following a link.
bool remove_entry(int directory, const std::string& name) {
  if (::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  const int fd = ::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    remove_contents(fd);
    ::close(fd);
  }
  return ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

void remove_contents(int directory) {
  for (const std::string& name : directory_names(directory)) remove_entry(directory, name);
}

// The making lock of a directory is its name and this beside it.
constexpr std::string_view making_lock_suffix = ".lock";

std::string making_lock_name(std::string_view directory) { return fmt::format("{}{}", directory, making_lock_suffix); }

// The directory name whose making lock `entry` is, when it is one.
std::optional<std::string> made_under_lock(std::string_view entry, std::string_view prefix) {
  if (!entry.ends_with(making_lock_suffix)) return std::nullopt;
  const std::string_view made = entry.substr(0, entry.size() - making_lock_suffix.size());
  if (!process_directory_owner(made, prefix)) return std::nullopt;
  return std::string(made);
}

enum class Presence : uint8_t { Missing, Present, Unknown };

Presence exists_at(int directory, const std::string& name) {
  struct stat status{};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return Presence::Present;
  return errno == ENOENT ? Presence::Missing : Presence::Unknown;
}

// The locks a sweep holds on a directory whose maker has ended, each -1
// where its file is missing.
struct Ended {
  int making = -1;
  int own = -1;
  void release() const {
    if (making >= 0) ::close(making);
    if (own >= 0) ::close(own);
  }
};

// Whether the maker of the directory `name` of `parent`, open as `fd`, has
// ended: its making lock, where there still is one, free (its maker still
// makes the directory otherwise), then its `process.lock`, where there is
// one, free. In that order: a maker names its process.lock before it lets
// its making lock go, so a making lock found missing means the directory's
// own lock tells. A directory with neither was left by a process killed as
// it removed its own, or by a version of this program that made its
// directories without a making lock.
std::optional<Ended> maker_ended(int parent, const std::string& name, int fd) {
  Ended ended;
  const std::string making = making_lock_name(name);
  switch (exists_at(parent, making)) {
    case Presence::Missing:
      break;
    case Presence::Unknown:
      return std::nullopt;
    case Presence::Present:
      if (const std::optional<int> lock = lock_of_ended_maker(parent, making)) {
        ended.making = *lock;
        break;
      }
      return std::nullopt;
  }
  const std::string own(process_lock_file);
  switch (exists_at(fd, own)) {
    case Presence::Missing:
      return ended;
    case Presence::Unknown:
      break;
    case Presence::Present:
      if (const std::optional<int> lock = lock_of_ended_maker(fd, own)) {
        ended.own = *lock;
        return ended;
      }
      break;
  }
  ended.release();
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> process_directory_owner(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = entry.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = rest.substr(dash + 1);
  if (suffix.size() != random_letters || !std::all_of(suffix.begin(), suffix.end(), is_letter)) return std::nullopt;
  return process_id_text(rest.substr(0, dash));
}

std::expected<ProcessDirectory, int> make_process_directory(int parent, std::string_view prefix) {
  for (int attempt = 0; attempt < name_tries; ++attempt) {
    std::string name = fmt::format("{}{}-{}", prefix, ::getpid(), random_suffix(attempt));
    // The making lock is named, locked, before the directory takes its
    // name: at no moment is there a directory of this run's that a sweep
    // cannot tell from an ended run's.
    const std::string making_name = making_lock_name(name);
    auto making = create_locked_file(parent, making_name, 0600);
    if (!making) {
      if (making.error() == EEXIST) continue;
      return std::unexpected(making.error());
    }
    const auto let_go = [&] {
      ::unlinkat(parent, making_name.c_str(), 0);
      ::close(*making);
    };
    // Whatever the umask, so that the user's sweep may open it to try it.
    if (::fchmod(*making, 0600) != 0) {
      const int error = errno;
      let_go();
      return std::unexpected(error);
    }
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      const int error = errno;
      let_go();
      if (error == EEXIST) continue;
      return std::unexpected(error);
    }
    // Held from here on, and used only through what is held: whoever may
    // rename in `parent` may move the new directory away and put one of
    // theirs at its name at any moment. What is opened at the name is this
    // process's only if it is this user's; another user's is left alone,
    // and the name given up for another.
    const int directory = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held{};
    if (directory < 0 || ::fstat(directory, &held) != 0 || held.st_uid != ::geteuid()) {
      const int error = errno;
      if (directory >= 0) ::close(directory);
      let_go();
      if (directory >= 0 || error == ENOENT || error == ENOTDIR || error == ELOOP) continue;
      return std::unexpected(error);
    }
    const auto made = [&]() -> std::expected<int, int> {
      // The umask may have taken the owner's own bits. A mode is set only
      // by name: the directory held must have it afterwards, or the name
      // held another's by then.
      if ((held.st_mode & 07777) != 0700) {
        struct stat named{};
        if (::fchmodat(parent, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
        if (::fstat(directory, &named) != 0) return std::unexpected(errno);
        if ((named.st_mode & 07777) != 0700) return std::unexpected(EPERM);
      }
      auto lock = create_locked_file(directory, std::string(process_lock_file), 0600);
      // Whatever the umask, so that a later sweep of the user's may open it.
      if (lock && ::fchmod(*lock, 0600) != 0) {
        const int error = errno;
        ::close(*lock);
        return std::unexpected(error);
      }
      return lock;
    }();
    if (!made) {
      remove_own_process_directory(parent, name, directory);
      ::close(directory);
      let_go();
      return std::unexpected(made.error());
    }
    // The directory's own lock tells from now on.
    let_go();
    return ProcessDirectory{std::move(name), *made, directory};
  }
  return std::unexpected(EEXIST);
}

bool remove_tree(int parent, const std::string& name) { return remove_entry(parent, name); }

bool remove_own_process_directory(int parent, const std::string& name, int directory) {
  // The lock file goes last: a directory that still holds anything holds
  // it, so that whatever a kill leaves is an ended process's to a sweep.
  for (const std::string& entry : directory_names(directory)) {
    if (entry != process_lock_file) remove_entry(directory, entry);
  }
  ::unlinkat(directory, std::string(process_lock_file).c_str(), 0);
  struct stat held{};
  struct stat named{};
  if (::fstat(directory, &held) != 0) return false;
  // Only an empty directory can be removed: nothing put at the name with
  // anything in it goes, even one put there between the look and the
  // removal.
  if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
  // A removed directory has no name left.
  return ::fstat(directory, &held) == 0 && held.st_nlink == 0;
}

std::vector<fs::path> remove_stale_process_directories(int parent, const fs::path& directory,
                                                       std::string_view prefix) {
  std::vector<fs::path> removed;
  const auto log_removed = [&](std::string_view what, const std::string& name) {
    VYR_INFO("vyr_support::files", what, vyr_support::log::field("path", (directory / name).string()));
    removed.push_back(directory / name);
  };
  for (const std::string& name : directory_names(parent)) {
    if (const std::optional<std::string> made = made_under_lock(name, prefix)) {
      // A making lock alone: its maker was killed before its directory
      // took the name, or after it was gone. One beside its directory is
      // that directory's to judge.
      if (exists_at(parent, *made) != Presence::Missing) continue;
      const std::optional<int> lock = lock_of_ended_maker(parent, name);
      if (!lock) continue;
      const bool gone = ::unlinkat(parent, name.c_str(), 0) == 0;
      ::close(*lock);
      if (gone) log_removed("removed the lock file of an ended process", name);
      continue;
    }
    if (!process_directory_owner(name, prefix)) continue;
    // Anyone who may write the directory may make one of that name: only
    // one of this user's own is a directory this user's run left. It is
    // judged as opened, so that nothing put at its name meanwhile is.
    const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status{};
    std::optional<Ended> ended;
    if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid()) ended = maker_ended(parent, name, fd);
    // The locks are held until the directory is gone, so that no other
    // sweep takes it for one of its own meanwhile; its making lock then
    // goes too. A tool the ended run started may outlive it and still make
    // its output file in there: what it makes meanwhile goes too.
    bool gone = false;
    for (int pass = 0; ended && !gone && pass < removal_passes; ++pass) {
      remove_contents(fd);
      gone = ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
      if (!gone && errno != ENOTEMPTY && errno != EEXIST) break;
    }
    ::close(fd);
    if (gone && ended->making >= 0) ::unlinkat(parent, making_lock_name(name).c_str(), 0);
    if (ended) ended->release();
    if (gone) log_removed("removed the directory of an ended process", name);
  }
  return removed;
}

}  // namespace vyr_support::files

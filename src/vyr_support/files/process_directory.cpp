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
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/liveness_lock.hpp"
#include "vyr_support/files/others_write.hpp"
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

// Whether a removal failed because this user may not make it: the mode of
// the directory holding the name keeps the user out.
bool refused(int error) { return error == EACCES || error == EPERM; }

bool remove_contents(int directory);

// Removes `name` in `directory`: a file or a link by unlinking it, a
// directory with everything in it, opened within `directory` without
// following a link. False when a mode (the directory's, or that of one in
// it) keeps this user from removing or listing something.
bool remove_entry(int directory, const std::string& name) {
  if (::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return !refused(errno);
  bool allowed = true;
  const int fd = ::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    allowed = remove_contents(fd);
    ::close(fd);
  }
  if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  return allowed && !refused(errno);
}

// Removes everything in `directory`; false when this user may not list it
// or remove something in it.
bool remove_contents(int directory) {
  const std::optional<std::vector<std::string>> names = list_directory(directory);
  if (!names) return false;
  bool allowed = true;
  for (const std::string& name : *names) allowed = remove_entry(directory, name) && allowed;
  return allowed;
}

// Whether `name` in `parent` is still the very file open as `held` (the
// same device and inode): what is removed by name is first checked to be
// what was judged, never what someone put at the name since.
bool still_at_name(int parent, const std::string& name, int held) {
  struct stat opened{};
  struct stat named{};
  return ::fstat(held, &opened) == 0 && ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Removes the directory `name` in `parent` only while it is the one open
// as `held`. Only an empty directory can be removed, so nothing put there
// in the instant after the check with anything in it goes.
bool remove_directory_if_held(int parent, const std::string& name, int held) {
  return still_at_name(parent, name, held) && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// The names a run makes in a directory of its own: its lock file, and the
// files a kernel is built into there (the compiler's output, the object
// tool's object and metadata, and their digest).
constexpr std::array<std::string_view, 5> made_names = {process_lock_file, "kernel.tb", "kernel.o", "kernel.json",
                                                        "kernel.sha256"};

bool is_made_name(std::string_view name) {
  return std::find(made_names.begin(), made_names.end(), name) != made_names.end();
}

// Whether the directory open as `directory` holds nothing but
// non-directories (files, links, FIFOs) of the names a run makes there: no
// other name, and no directory at one of those. One that cannot be listed
// may hold anything.
bool holds_only_made_files(int directory) {
  const std::optional<std::vector<std::string>> names = list_directory(directory);
  if (!names) return false;
  return std::all_of(names->begin(), names->end(), [&](const std::string& name) {
    struct stat status{};
    return is_made_name(name) && ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISDIR(status.st_mode);
  });
}

// Removes the files of the names a run makes in `directory`; false when
// its mode keeps this user from removing one.
bool remove_made_files(int directory) {
  bool allowed = true;
  for (const std::string_view name : made_names) {
    if (::unlinkat(directory, std::string(name).c_str(), 0) != 0 && refused(errno)) allowed = false;
  }
  return allowed;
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

// The prefix of a sweep's directories aside (Aside) for a sweep of
// `prefix`: their names are of no form a sweep of `prefix` takes for a
// run's, so that no sweep ever empties one whole.
std::string aside_prefix_of(std::string_view prefix) { return fmt::format("{}aside-", prefix); }

// What a file that a sweep cannot put back at its name is named beside it:
// its name, this and six letters or digits, a name no sweep takes.
constexpr std::string_view kept_infix = ".kept-";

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

// What a sweep makes of a directory's maker: still making or using it (or
// its locks not the user's to try), ended, or not to be told, the
// directory's mode keeping the user from looking into it.
enum class Maker : uint8_t { Live, Ended, Unseen };
struct Judged {
  Maker maker = Maker::Live;
  Ended locks;  // held when the maker has ended
};

// Whether the maker of the directory `name` of `parent`, open as `fd`, has
// ended: its making lock, where there still is one, free (its maker still
// makes the directory otherwise), then its `process.lock`, where there is
// one, free. In that order: a maker names its process.lock before it lets
// its making lock go, so a making lock found missing means the directory's
// own lock tells. A directory with neither has no maker that could still
// hold one: a process killed between naming it and naming its lock file,
// or while removing it, left it, or someone who may rename in `parent` put
// it at the name; what of it goes is what no one else can have put there.
// One whose mode keeps the user from finding whether it holds a lock file
// is unseen (a maker's is searchable from before its making lock goes).
Judged judge_maker(int parent, const std::string& name, int fd) {
  Ended ended;
  const std::string making = making_lock_name(name);
  switch (exists_at(parent, making)) {
    case Presence::Missing:
      break;
    case Presence::Unknown:
      return {};
    case Presence::Present:
      if (const std::optional<int> lock = lock_of_ended_maker(parent, making)) {
        ended.making = *lock;
        break;
      }
      return {};
  }
  const std::string own(process_lock_file);
  switch (exists_at(fd, own)) {
    case Presence::Missing:
      return {Maker::Ended, ended};
    case Presence::Unknown:
      ended.release();
      return {Maker::Unseen, {}};
    case Presence::Present:
      if (const std::optional<int> lock = lock_of_ended_maker(fd, own)) {
        ended.own = *lock;
        return {Maker::Ended, ended};
      }
      break;
  }
  ended.release();
  return {};
}

// A directory of the sweep's own beside what it removes by name, made (by
// make_process_directory, under the aside prefix) when it first removes a
// file by name: the file is moved into it and checked and removed there,
// where no one else can put anything at its name. It holds nothing else
// once the sweep is done, and goes. One that still holds a file that could
// go back neither to its name nor beside it stays, its lock file in it:
// whatever ends the sweep, killed at any moment too, a later sweep finds
// an aside directory of an ended maker, and puts back what it holds rather
// than removing it.
class Aside {
 public:
  Aside(int parent, std::string prefix) : parent_(parent), prefix_(std::move(prefix)) {}
  ~Aside() {
    if (!made_) return;
    if (!kept_) remove_own_process_directory(parent_, made_->name, made_->directory);
    ::close(made_->directory);
    ::close(made_->lock);
  }
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;

  // The directory, open, made first when it is not yet; -1 when it cannot
  // be made.
  int directory() {
    if (!made_) {
      auto made = make_process_directory(parent_, prefix_);
      if (!made) return -1;
      made_ = std::move(*made);
    }
    return made_->directory;
  }

  // Its name; empty until it is made.
  std::string name() const { return made_ ? made_->name : std::string(); }

  // Leaves the directory where it is with what it holds.
  void keep() { kept_ = true; }

 private:
  int parent_;
  std::string prefix_;
  std::optional<ProcessDirectory> made_;
  bool kept_ = false;
};

// What a sweep made of a directory of an ended maker: removed, left as the
// sweep found it or partly emptied (moved away meanwhile, or filled again
// at every pass), or kept, named in a warning: it holds what no run makes
// there, or the user may not list or empty it.
enum class Swept : uint8_t { Removed, Left, Kept };

// Empties the directory `name` of `parent`, open as `fd`, whose maker has
// ended, and removes it while it is still the directory at that name. A
// directory judged by its own lock that no one else may write
// (`all_made_here`) is the run's own making all through (no other user can
// put anything in it, nor move one of theirs to that name from elsewhere:
// moving a directory needs leave to write into it): it is emptied whole,
// through what is held, never through a link. Any other (no lock file, or
// one others may write) may be anything a user can rename to that name: it
// is emptied only of the files a run makes there, never into a
// subdirectory, and only when it holds nothing else. A tool the ended run
// started may outlive it and still make its output file in there: what it
// makes meanwhile goes too.
Swept empty_and_remove(int parent, const std::string& name, int fd, bool all_made_here) {
  for (int pass = 0; pass < removal_passes; ++pass) {
    if (all_made_here) {
      if (!remove_contents(fd)) return Swept::Kept;
    } else if (!holds_only_made_files(fd) || !remove_made_files(fd)) {
      return Swept::Kept;
    }
    if (!still_at_name(parent, name, fd)) break;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return Swept::Removed;
    if (errno != ENOTEMPTY && errno != EEXIST) break;
  }
  return Swept::Left;
}

// Whether this process has not named the directory at `path`, held as
// `status`, in a warning yet; from now on it has. A run sweeps before each
// kernel it compiles, and names a directory it leaves once.
bool first_warning_of(const fs::path& path, const struct stat& status) {
  static std::mutex mutex;
  static std::set<std::tuple<std::string, dev_t, ino_t>> warned;
  const std::lock_guard<std::mutex> hold(mutex);
  return warned.emplace(path.string(), status.st_dev, status.st_ino).second;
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

namespace {

// The making lock `name` in `parent`, named locked and mode 0600 whatever
// the umask, so that the user's sweep may open it to try it.
std::expected<int, int> create_making_lock(int parent, const std::string& name) {
  auto making = create_locked_file(parent, name, 0600);
  if (!making || ::fchmod(*making, 0600) == 0) return making;
  const int error = errno;
  if (still_at_name(parent, name, *making)) ::unlinkat(parent, name.c_str(), 0);
  ::close(*making);
  return std::unexpected(error);
}

// The directory just made at `name` in `parent`, opened (O_PATH): held from
// here on, and used only through what is held, since whoever may rename in
// `parent` may move the new directory away and put one of theirs at its
// name at any moment. What is opened at the name is this process's only if
// it is this user's; another user's is left alone, and the name given up
// for another (EEXIST).
std::expected<int, int> open_own_directory(int parent, const std::string& name) {
  const int directory = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat held{};
  if (directory >= 0 && ::fstat(directory, &held) == 0 && held.st_uid == ::geteuid()) return directory;
  const int error = errno;
  if (directory >= 0) ::close(directory);
  if (directory >= 0 || error == ENOENT || error == ENOTDIR || error == ELOOP) return std::unexpected(EEXIST);
  return std::unexpected(error);
}

// Gives the directory held as `directory` (named `name` in `parent`) mode
// 0700 and its lock file, named locked; the lock's descriptor.
std::expected<int, int> lock_own_directory(int parent, const std::string& name, int directory) {
  struct stat held{};
  if (::fstat(directory, &held) != 0) return std::unexpected(errno);
  // The umask may have taken the owner's own bits. A mode is set only by
  // name: the directory held must have it afterwards, or the name held
  // another's by then.
  if ((held.st_mode & 07777) != 0700) {
    if (::fchmodat(parent, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (::fstat(directory, &held) != 0) return std::unexpected(errno);
    if ((held.st_mode & 07777) != 0700) return std::unexpected(EPERM);
  }
  auto lock = create_locked_file(directory, std::string(process_lock_file), 0600);
  // Whatever the umask, so that a later sweep of the user's may open it.
  if (!lock || ::fchmod(*lock, 0600) == 0) return lock;
  const int error = errno;
  ::close(*lock);
  return std::unexpected(error);
}

// Makes the directory `name` in `parent` with its lock file, holding both.
std::expected<ProcessDirectory, int> make_locked_directory(int parent, std::string name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0) return std::unexpected(errno);
  const auto directory = open_own_directory(parent, name);
  if (!directory) return std::unexpected(directory.error());
  const auto lock = lock_own_directory(parent, name, *directory);
  if (!lock) {
    remove_own_process_directory(parent, name, *directory);
    ::close(*directory);
    return std::unexpected(lock.error());
  }
  return ProcessDirectory{std::move(name), *lock, *directory};
}

// Makes the process directory `name` in `parent`, its making lock held
// meanwhile. The making lock is named, locked, before the directory takes
// its name: at no moment is there a directory of this run's that a sweep
// cannot tell from an ended run's. EEXIST: the name is taken.
std::expected<ProcessDirectory, int> make_at_name(int parent, std::string name) {
  const std::string making_name = making_lock_name(name);
  const auto making = create_making_lock(parent, making_name);
  if (!making) return std::unexpected(making.error());
  auto made = make_locked_directory(parent, std::move(name));
  // The directory's own lock tells from now on. Whoever may rename in
  // `parent` may have put another file at the making lock's name: that
  // stays.
  if (still_at_name(parent, making_name, *making)) ::unlinkat(parent, making_name.c_str(), 0);
  ::close(*making);
  return made;
}

}  // namespace

std::expected<ProcessDirectory, int> make_process_directory(int parent, std::string_view prefix) {
  for (int attempt = 0; attempt < name_tries; ++attempt) {
    auto made = make_at_name(parent, fmt::format("{}{}-{}", prefix, ::getpid(), random_suffix(attempt)));
    if (made || made.error() != EEXIST) return made;
  }
  return std::unexpected(EEXIST);
}

bool remove_own_process_directory(int parent, const std::string& name, int directory) {
  // The lock file goes last: a directory that still holds anything holds
  // it, so that whatever a kill leaves is an ended process's to a sweep.
  for (const std::string& entry : directory_names(directory)) {
    if (entry != process_lock_file) remove_entry(directory, entry);
  }
  ::unlinkat(directory, std::string(process_lock_file).c_str(), 0);
  remove_directory_if_held(parent, name, directory);
  // A removed directory has no name left.
  struct stat held{};
  return ::fstat(directory, &held) == 0 && held.st_nlink == 0;
}

namespace {

// Where a sweep put back a file it had moved aside.
enum class PutBack : uint8_t { AtItsName, Beside, Aside };

// One sweep of the directory open as `parent` (spelt `directory`) for
// `prefix`: remove_stale_process_directories.
class Sweep {
 public:
  Sweep(int parent, const fs::path& directory, std::string_view prefix, const detail::SweepSteps& steps)
      : parent_(parent),
        directory_(directory),
        prefix_(prefix),
        aside_prefix_(aside_prefix_of(prefix)),
        steps_(steps),
        aside_(parent, aside_prefix_) {}

  std::vector<fs::path> run() {
    names_ = directory_names(parent_);
    // What an ended sweep's directory aside gives back joins the names, to
    // be judged as it stands at its name.
    for (size_t i = 0; i < names_.size(); ++i) {
      const std::string name = names_[i];
      if (std::optional<std::string> made = making_lock_of(name)) {
        sweep_making_lock(name, *made);
        continue;
      }
      const bool aside = process_directory_owner(name, aside_prefix_).has_value();
      if (aside || process_directory_owner(name, prefix_)) sweep_directory(name, aside);
    }
    return std::move(removed_);
  }

 private:
  // The directory name whose making lock `entry` is, when it is one: a
  // run's, or a sweep's directory aside's.
  std::optional<std::string> making_lock_of(const std::string& entry) const {
    std::optional<std::string> made = made_under_lock(entry, prefix_);
    return made ? made : made_under_lock(entry, aside_prefix_);
  }

  void log_removed(std::string_view what, const std::string& name) {
    VYR_INFO("vyr_support::files", what, vyr_support::log::field("path", (directory_ / name).string()));
    removed_.push_back(directory_ / name);
  }

  // A making lock alone: its maker was killed before its directory took
  // the name, or after it was gone. One beside its directory is that
  // directory's to judge.
  void sweep_making_lock(const std::string& name, const std::string& made) {
    if (exists_at(parent_, made) != Presence::Missing) return;
    const std::optional<int> lock = lock_of_ended_maker(parent_, name);
    if (!lock) return;
    const bool gone = remove_judged_file(name, *lock);
    ::close(*lock);
    if (gone) log_removed("removed the lock file of an ended process", name);
  }

  void sweep_directory(const std::string& name, bool aside) {
    // Anyone who may write the directory may make one of that name: only
    // one of this user's own is a directory this user's run left. It is
    // judged as opened, so that nothing put at its name meanwhile is.
    const int fd = ::openat(parent_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status{};
    const Judged judged =
        ::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() ? judge_maker(parent_, name, fd) : Judged{};
    Swept swept = Swept::Left;
    if (judged.maker == Maker::Unseen) swept = Swept::Kept;
    if (judged.maker == Maker::Ended) {
      if (steps_.judged) steps_.judged(name);
      // The locks are held until the directory is gone, so that no other
      // sweep takes it for one of its own meanwhile; its making lock then
      // goes too.
      const Ended& ended = judged.locks;
      const bool all_made_here = ended.own >= 0 && !others_may_write(status.st_mode);
      swept = aside && all_made_here ? give_back(name, fd, ended.own)
                                     : empty_and_remove(parent_, name, fd, all_made_here);
      if (swept == Swept::Removed && ended.making >= 0) remove_judged_file(making_lock_name(name), ended.making);
      ended.release();
    }
    ::close(fd);
    if (swept == Swept::Removed) log_removed("removed the directory of an ended process", name);
    if (swept == Swept::Kept && first_warning_of(directory_ / name, status)) {
      VYR_WARN("vyr_support::files", "left a directory that holds what no run makes there",
               vyr_support::log::field("path", (directory_ / name).string()));
    }
  }

  // Removes the file `name` only while it is the one open as `held` (the
  // same device and inode), moved aside first: a check at its name would
  // leave an instant before the removal in which someone who may rename in
  // the directory could put another file there, a live process's lock
  // among them. Whatever is moved aside and found not to be the one judged
  // goes back (put_back).
  bool remove_judged_file(const std::string& name, int held) {
    if (!still_at_name(parent_, name, held)) return false;
    const int into = aside_.directory();
    if (into < 0) return false;
    if (steps_.removing) steps_.removing(name);
    // Nothing but this process puts anything in the directory aside.
    if (::renameat(parent_, name.c_str(), into, name.c_str()) != 0) return false;
    if (steps_.moved) steps_.moved(name);
    if (still_at_name(into, name, held)) return ::unlinkat(into, name.c_str(), 0) == 0;
    if (put_back(into, name, aside_.name()) == PutBack::Aside) aside_.keep();
    return false;
  }

  // Moves `name` from the directory aside `from` (named `aside`) back to
  // that name, or, should that be taken again by then, beside it under a
  // name no sweep takes (kept_infix), where whoever put it there can reach
  // it, saying so; should that fail too, it stays aside, named. Never
  // replaces anything.
  PutBack put_back(int from, const std::string& name, const std::string& aside) {
    if (::renameat2(from, name.c_str(), parent_, name.c_str(), RENAME_NOREPLACE) == 0) return PutBack::AtItsName;
    PutBack put = PutBack::Aside;
    fs::path kept = directory_ / aside / name;
    for (int attempt = 0, error = errno; attempt < name_tries && error == EEXIST; ++attempt) {
      const std::string beside = fmt::format("{}{}{}", name, kept_infix, random_suffix(attempt));
      if (::renameat2(from, name.c_str(), parent_, beside.c_str(), RENAME_NOREPLACE) == 0) {
        put = PutBack::Beside;
        kept = directory_ / beside;
        break;
      }
      error = errno;
    }
    VYR_WARN("vyr_support::files",
             "a file found at the name of an ended process's lock file could not go back to that name; kept elsewhere",
             vyr_support::log::field("path", (directory_ / name).string()),
             vyr_support::log::field("kept", kept.string()));
    return put;
  }

  // Empties the directory aside `name` (open as `fd`, its lock file held
  // as `own`) of a sweep that ended before it could: what it holds was at
  // a making lock's name when that sweep moved it there, not necessarily
  // the file it judged, so each such file goes back to its name (or beside
  // it) and is judged there as any other; the directory goes once it holds
  // nothing but its lock file. Anything else keeps it.
  Swept give_back(const std::string& name, int fd, int own) {
    const std::optional<std::vector<std::string>> held = list_directory(fd);
    if (!held) return Swept::Kept;
    bool only_lock = true;
    for (const std::string& entry : *held) {
      if (entry == process_lock_file) continue;
      struct stat status{};
      const bool moved_aside = making_lock_of(entry) && ::fstatat(fd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                               !S_ISDIR(status.st_mode);
      const PutBack put = moved_aside ? put_back(fd, entry, name) : PutBack::Aside;
      if (put == PutBack::AtItsName) names_.push_back(entry);
      only_lock = only_lock && put != PutBack::Aside;
    }
    if (!only_lock) return Swept::Kept;
    const std::string lock(process_lock_file);
    if (still_at_name(fd, lock, own)) ::unlinkat(fd, lock.c_str(), 0);
    return remove_directory_if_held(parent_, name, fd) ? Swept::Removed : Swept::Left;
  }

  int parent_;
  const fs::path& directory_;
  std::string prefix_;
  std::string aside_prefix_;
  const detail::SweepSteps& steps_;
  std::vector<std::string> names_;
  std::vector<fs::path> removed_;
  Aside aside_;
};

}  // namespace

std::vector<fs::path> remove_stale_process_directories(int parent, const fs::path& directory,
                                                       std::string_view prefix) {
  return detail::remove_stale_process_directories(parent, directory, prefix, {});
}

namespace detail {

std::vector<fs::path> remove_stale_process_directories(int parent, const fs::path& directory, std::string_view prefix,
                                                       const SweepSteps& steps) {
  return Sweep(parent, directory, prefix, steps).run();
}

}  // namespace detail

}  // namespace vyr_support::files

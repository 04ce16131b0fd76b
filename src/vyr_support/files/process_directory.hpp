// Directories a process makes for itself in a directory every user shares
// (the temporary directory): `PREFIX{pid}-XXXXXX`, PID the process that made
// it and XXXXXX six random letters or digits, private to its user. The
// process id only keeps the names of one host's processes apart; whether
// the maker still runs is told by the lock it holds on the file
// `process.lock` in the directory for the directory's whole life
// (liveness_lock.hpp), which ends with the process in any PID namespace and
// on any host whose file system shares flock locks (a lock on a directory
// itself is not shared by NFS, hence a file). Until that file is named, the
// maker holds the lock of a making lock beside the directory,
// `PREFIX{pid}-XXXXXX.lock`, named before the directory is made and
// removed once `process.lock` is named. The process removes its own when
// it is done, its `process.lock` last; one it could not (a run ended by a
// signal, by memory running out, by SIGKILL, at any moment) is removed by a
// later process of the same user, as the temporaries of an output are
// (temporary_file.hpp).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr_support::files {

// The process id in `entry` when `entry` is exactly a name
// make_process_directory makes with `prefix`: the process id plain decimal
// digits without a leading zero, positive, then "-" and six letters or
// digits. Nothing otherwise.
std::optional<pid_t> process_directory_owner(std::string_view entry, std::string_view prefix);

// The file in a process's directory whose lock tells that its maker runs;
// no name a kernel entry or a built kernel's file takes.
inline constexpr std::string_view process_lock_file = "process.lock";

// A directory make_process_directory made: its name, and the descriptor
// holding the lock of its `process.lock`, which the maker keeps open until
// the directory is removed (closing it earlier lets a sweep remove the
// directory).
struct ProcessDirectory {
  std::string name;
  int lock = -1;
  // The directory itself, open (O_PATH): the one made, wherever it has
  // been moved since. The maker works in it through this descriptor only.
  int directory = -1;
};

// Makes a new directory `PREFIX{pid}-XXXXXX` of this process in the
// directory open as `parent` (any descriptor openat takes, O_PATH too),
// mode 0700 whatever the umask, with its lock file (mode 0600) in it,
// locked, its making lock held meanwhile; a name taken meanwhile (by
// another process of that id in another PID namespace or on another host
// too), or one where another user's directory stands by the time it is
// opened (someone who may rename in `parent` moved the new one away), is
// passed over for another. Fails with the system's error (errno), leaving
// nothing made at a name of its own.
std::expected<ProcessDirectory, int> make_process_directory(int parent, std::string_view prefix);

// Removes the directory that this process made as `name` in the directory
// open as `parent` (make_process_directory) and holds open as `directory`
// (any descriptor openat takes, O_PATH too): empties it through that
// descriptor, its `process.lock` last, never through a link, wherever it
// now is; then removes it at `name` only while it is still the very
// directory there (the same device and inode). Anyone who may rename in
// `parent` may have moved it away and put something of theirs at the
// name, which stays; the moved one is left empty. The caller lets the lock
// go afterwards. Whatever it leaves (a file a child still writes, the
// process killed meanwhile) has an ended maker to the next sweep. Whether
// the held directory is gone.
bool remove_own_process_directory(int parent, const std::string& name, int directory);

// Removes in the directory open as `parent` (spelt `directory`, for the
// log and the result) the directories of `prefix` whose maker has ended
// and that belong to this process's user (the effective uid, root's own
// for root), with their making locks, and the user's making locks left
// without a directory whose lock is free; logs each once. A maker has
// ended when its making lock, if there still is one, is free, and then its
// `process.lock`, if there is one, is free: a directory with neither is
// what a process killed while making or removing it left, or anything a
// user who may rename in `parent` put at such a name. A directory judged
// by its own `process.lock` that no one else may write (as its maker made
// it) goes with everything in it, never through a link. Any other is
// emptied only of the non-directories at the names a run makes there
// (`process.lock`, and the `kernel.tb`, `kernel.o`, `kernel.json` and
// `kernel.sha256` a kernel is built into), never into a subdirectory, and
// only when it holds nothing else: one that does stays whole, named in a
// warning once by each process, and so does one whose mode keeps the user
// from looking into it, listing it or emptying it (0000, 0100, 0300,
// 0500). Whatever is removed by name is first checked to be the very one
// judged (the same device and inode): a making lock is moved into a
// directory of this process's own beside it (`PREFIXaside-{pid}-XXXXXX`,
// a name of no form a sweep takes for a run's) and checked and removed
// there, where no one else can put anything at its name, and a directory
// only empty can go. What was moved aside and is not the one judged goes
// back to its name, or, should that be taken again by then, beside it as
// `NAME.kept-XXXXXX`, named in a warning; a directory aside that a sweep
// ended at any moment left is never emptied: a later sweep puts back what
// it holds in the same way, to be judged at its name. A live process's
// directory wherever that process runs, a directory with a link, a
// directory or another user's file at its `process.lock`, another user's
// directory of such a name, and anything that is not a directory (a link
// among them) stay. Best effort: an unreadable directory removes nothing.
// Returns the paths removed.
std::vector<std::filesystem::path> remove_stale_process_directories(int parent, const std::filesystem::path& directory,
                                                                    std::string_view prefix);

namespace detail {

// Steps a test takes in the middle of a sweep, to put something else at a
// name then.
struct SweepSteps {
  // With the name of each directory judged an ended maker's, before
  // anything of it is removed.
  std::function<void(const std::string&)> judged = {};
  // With the name of each making lock about to go, once it was found at
  // its name and before it is moved aside.
  std::function<void(const std::string&)> removing = {};
  // With the name of each making lock moved aside, before it is checked
  // there.
  std::function<void(const std::string&)> moved = {};
};

std::vector<std::filesystem::path> remove_stale_process_directories(int parent,
                                                                    const std::filesystem::path& directory,
                                                                    std::string_view prefix, const SweepSteps& steps);

}  // namespace detail

}  // namespace vyr_support::files

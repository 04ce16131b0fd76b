// Whether the process that made a file still runs, told by a lock on the
// file rather than by a process id: the maker takes an exclusive flock on
// it at creation and holds it, on a close-on-exec descriptor (the tools it
// starts do not inherit it), until the file is gone or the maker ends. The
// lock ends with the process wherever that runs: in any PID namespace, and
// on another host where the file system shares flock locks between hosts
// (the Linux NFS client does, for a regular file). A process id seen in
// another namespace or on another host says nothing about this one's
// processes, so a sweep that finds the lock free knows the maker has ended,
// and one that finds it held leaves the file alone.
//
// A child forked without exec holds the lock with its parent (the same open
// file description), so neither's exit alone frees it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace vyr_support::files {

// Creates the regular file `name` in the directory open as `directory`,
// mode `mode` before the umask, open for reading and writing, close-on-exec,
// holding its lock; returns the descriptor, which the caller keeps open for
// the file's whole life. The file is made unnamed (O_TMPFILE), locked, and
// only then given its name, so that no sweep ever sees it unlocked. On a
// file system without unnamed files it is created by name (exclusively) and
// locked right after (detail::create_named_then_lock). Fails with EEXIST
// when the name is taken (whatever is there stays; the caller tries another
// name), otherwise with the system's error.
std::expected<int, int> create_locked_file(int directory, const std::string& name, mode_t mode);

// The lock of the file `name` in the directory open as `directory`, taken
// without waiting, when that is a regular file of this process's user (the
// effective uid) whose maker has ended: its lock free, the file still at
// that name. Returns the descriptor holding it (close-on-exec), which the
// caller closes once it has removed what the file stood for. Nothing when
// the name is missing, not a regular file, another user's, cannot be
// opened, or its lock is held.
std::optional<int> lock_of_ended_maker(int directory, const std::string& name);

// Whether the file of status `status` is a regular file of this process's
// user (the effective uid) with no other name: the only lock file whose
// mode a run changes. A file with a second name (a hard link) may be one
// kept as it is elsewhere, unreadable or open to others on purpose, and
// keeps its mode whoever runs, root included.
bool mode_is_ours_to_change(const struct stat& status);

// Gives the regular file `name` in the directory open as `directory`, when
// its mode is ours to change (mode_is_ours_to_change) and keeps this
// process's user from reading or writing it, the mode `mode`, never
// through a link: a lock file the user made unusable (0400, 0200, 0000) is
// made usable again rather than ending the run. Whether it changed the
// mode.
bool make_own_file_usable(int directory, const std::string& name, mode_t mode);

namespace detail {

// How many times create_named_then_lock makes a file that a sweep removes
// before its lock.
inline constexpr int named_creation_tries = 8;

// create_locked_file where the file system makes no unnamed files: the file
// is created by name (exclusively) and locked right after. A sweep in
// between those two steps takes the new file for one whose maker has ended:
// one that holds its lock first makes this fail with EEXIST (it removes the
// file); one that removed it already leaves this process a lock on a file
// that is gone, so once locked the file must still be at its name, or it
// is made again, at most named_creation_tries times in all (then EEXIST).
// A name another file has taken meanwhile is EEXIST, and that file stays.
std::expected<int, int> create_named_then_lock(int directory, const std::string& name, mode_t mode);

}  // namespace detail

}  // namespace vyr_support::files

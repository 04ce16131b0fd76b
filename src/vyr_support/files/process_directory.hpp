// Directories a process makes for itself in a directory every user shares
// (the temporary directory): `PREFIX{pid}-XXXXXX`, PID the process that made
// it and XXXXXX six random letters or digits, private to its user. The
// process removes its own when it is done; one it could not (a run ended by
// a signal or by memory running out) is removed by a later process of the
// same user once the maker has ended, as the temporaries of an output are
// (temporary_file.hpp).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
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

// Makes a new directory `PREFIX{pid}-XXXXXX` of this process in the
// directory open as `parent` (any descriptor openat takes, O_PATH too),
// mode 0700 whatever the umask, and returns its name; a name taken meanwhile
// is passed over for another. Fails with the system's error (errno).
std::expected<std::string, int> make_process_directory(int parent, std::string_view prefix);

// Removes `name` in the directory open as `parent` with everything in it,
// never through a link: each directory is opened within the one that holds
// it, and a link is removed as a link, what it names left alone. Best
// effort: what cannot be removed stays. Whether `name` is gone.
bool remove_tree(int parent, const std::string& name);

// Removes in the directory open as `parent` (spelt `directory`, for the
// log and the result) the directories of `prefix` whose process no longer
// exists and that belong to this process's user (the effective uid, root's
// own for root), each with everything in it (remove_tree). A live
// process's directory, another user's directory of such a name, and
// anything that is not a directory (a link among them) stay. Best effort:
// an unreadable directory removes nothing. Returns the paths removed.
std::vector<std::filesystem::path> remove_stale_process_directories(int parent, const std::filesystem::path& directory,
                                                                    std::string_view prefix);

}  // namespace vyr_support::files

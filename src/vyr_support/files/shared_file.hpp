// A file that processes share and keep (a lock file): opened for reading
// and writing where the path leads under the link rule of an output, made
// when new, never truncated or replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "vyr_support/error.hpp"
#include "vyr_support/files/output_target.hpp"

namespace vyr_support::files {

// Where the shared file `path` leads (find_output_target): an existing
// file, or a new name in an existing directory, that open_shared_file can
// open for this user, so that a run finds a file it cannot share before
// it starts work. Failures carry `context`; refused with the system's
// reason, as the open would give it: a path ending in "/" or a directory,
// "Is a directory"; a file the user may not read and write, or a new name
// in a directory the user may not write, "Permission denied" (or the
// like); a socket, "No such device or address".
std::expected<OutputTarget, vyr_support::AnyError> shared_file_target(const std::filesystem::path& path,
                                                                      const std::string& context);

// Opens the file `path` names (find_output_target: another user's link in
// a sticky, world-writable directory is refused, not followed), or creates
// it with mode 0666 before the umask in its existing directory; a link put
// at the name since the walk is not followed. Returns the descriptor,
// close-on-exec. Failures carry `context` ("open device lock {path}").
std::expected<int, vyr_support::AnyError> open_shared_file(const std::filesystem::path& path,
                                                           const std::string& context);

}  // namespace vyr_support::files

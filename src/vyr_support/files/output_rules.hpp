// Whether an output path may be written, and how: the checks a write makes
// before it opens anything, which a run also makes for all its outputs
// before it starts work that a refused output would waste.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "vyr_support/error.hpp"
#include "vyr_support/files/output_target.hpp"

namespace vyr_support::files {

// What an output does with an existing file that is not a regular one.
enum class OtherFiles {
  // A device or a FIFO is opened and written where it is, as a shell
  // redirection writes it; a directory or a socket, which no write opens,
  // is refused with `"{file}" is a directory, not a regular file, a device
  // or a FIFO`.
  WrittenInPlace,
  // Refused with `"{file}" is {kind}, not a regular file`: for a file that
  // the run reads back, which a FIFO or a device would not give back.
  Refused,
};

// Whether the directories between the existing ones and an output's name
// may be missing.
enum class MissingDirectories {
  // Only the output's own name may be new: ENOENT otherwise.
  Refused,
  // They are made before the output is written.
  Made,
};

// Whether `user` may replace (rename over or remove) a file owned by
// `file_owner` in a directory of mode `directory_mode` owned by
// `directory_owner`: shared_directory_allows, and in a sticky directory only
// the file's owner, the directory's owner or root may.
bool replace_allowed(uid_t file_owner, mode_t directory_mode, uid_t directory_owner, uid_t user);

// The standard stream (1 for output, 2 for error) of this process, open
// for writing, that is the target's file, if any: output first when both
// are.
std::optional<int> standard_stream(const OutputTarget& target);

// Where a write to `path` lands (find_output_target), refused under the
// context "create {path}", first to last:
// - a path ending in "/", which names a directory: "Is a directory";
// - the walk's own failures and refusals;
// - missing directories when `directories` is Refused: ENOENT;
// - an existing file of a kind `others` refuses;
// - under Refused, this process's standard output or error (a file it was
//   redirected to): `"{path}" is the same file as the run's standard output,
//   which the run also writes` (or "error"), since a replaced file would
//   take the run's own lines with it;
// - an existing FIFO written in place that shared_directory_allows refuses:
//   `"{file}" is owned by user "{name}" in the sticky directory
//   "{directory}"; only its owner may write into it`;
// - a file written in place that the user may not write: the system's
//   reason (EACCES, EROFS);
// - a directory the user may not create the file in: the system's reason
//   under `write into the directory "{directory}", owned by user "{name}"`
//   (`uid {n}` for an owner with no name), the last existing directory;
// - an existing regular file that replace_allowed refuses: `"{file}" is
//   owned by user "{name}" in the sticky directory "{directory}"; only its
//   owner may replace it`.
std::expected<OutputTarget, vyr_support::AnyError> output_target(const std::filesystem::path& path, OtherFiles others,
                                                                 MissingDirectories directories = MissingDirectories::Refused);

// Where a directory output (one the run writes files into) leads, refused
// under the context "create {path}": the walk's failures and refusals; an
// existing file that is not a directory, `"{file}" is a regular file, not
// a directory`; a directory the user may not write into: the system's
// reason; one still to be made in a directory the user may not write
// into: the system's reason under `write into the directory
// "{directory}", owned by user "{name}"`, the last existing directory, as
// for a file.
std::expected<OutputTarget, vyr_support::AnyError> directory_target(const std::filesystem::path& path);

}  // namespace vyr_support::files

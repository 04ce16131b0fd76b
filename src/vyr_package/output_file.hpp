// Writing a file a run produces (the package, reports, saved data) so that
// its path keeps what it is: a regular file or a new name is replaced whole,
// a symbolic link the kernel would follow stays a link and its target gets
// the bytes, and a device or a FIFO is written where it is, as a shell
// redirection writes it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>

#include "vyr_package/output_target.hpp"
#include "vyr_support/error.hpp"

namespace vyr_package::files {

using OutputWriter = std::function<std::expected<void, vyr_support::AnyError>(std::ostream&)>;

// What an output does with an existing file that is not a regular one (a
// device, a FIFO, a socket, a directory).
enum class OtherFiles {
  // Opened and written where it is: a directory or a socket then fails to
  // open.
  WrittenInPlace,
  // Refused with `"{file}" is {kind}, not a regular file`: for a file that
  // the run reads back, which a FIFO or a device would not give back.
  Refused,
};

// Where a write to `path` lands (find_output_target), with `others` applied
// and every failure under the context "create {path}". The write itself
// checks this again.
std::expected<OutputTarget, vyr_support::AnyError> output_target(const std::filesystem::path& path,
                                                                 OtherFiles others);

// Writes what `write` produces to `path`. The path's symbolic links are
// followed as find_output_target says (a dangling link's target is
// created). A regular file or a new name is written to a temporary file
// beside it, renamed into place when complete: the name never holds a
// partial file, a failed or interrupted write leaves the earlier file as it
// was and removes the temporary, and temporaries that ended processes left
// there are removed first. Another kind of file is treated as `others` says;
// written in place it is truncated where that applies. Failures to find,
// open, close or rename carry the context "create {path}"; the writer's own
// error is returned unchanged.
std::expected<void, vyr_support::AnyError> write_output_file(const std::filesystem::path& path,
                                                             const OutputWriter& write,
                                                             OtherFiles others = OtherFiles::WrittenInPlace);

}  // namespace vyr_package::files

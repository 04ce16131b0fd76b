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

#include "vyr_support/error.hpp"
#include "vyr_support/files/output_rules.hpp"

namespace vyr_support::files {

using OutputWriter = std::function<std::expected<void, vyr_support::AnyError>(std::ostream&)>;

// Writes what `write` produces to `path`, once output_target (with missing
// directories refused) lets it; the path's symbolic links are followed as
// find_output_target says (a dangling link's target is created).
// - This process's standard output or error (the file or pipe it was
//   redirected to, /dev/stdout) is written into that stream where it
//   stands, after what the C streams hold, so that no line printed before
//   or after is lost.
// - Another existing file that is not regular, or a file reached through a
//   kernel link under /proc, is opened and truncated where that applies, as
//   a shell redirection does.
// - A regular file or a new name is written to a temporary file beside it,
//   renamed into place when complete: the name never holds a partial file,
//   a failed or interrupted write leaves the earlier file as it was and
//   removes the temporary, and temporaries that ended processes left there
//   are removed first. The new file keeps the permission bits (rwx for
//   owner, group and others) and, where the user may set it, the group of
//   the file it replaces when the user owns that file (another user's file
//   gives neither: the new one is made as a new name is); other hard links
//   of that file keep its old bytes.
// Every failure, the writer's own too, carries the context "create {path}".
std::expected<void, vyr_support::AnyError> write_output_file(const std::filesystem::path& path,
                                                             const OutputWriter& write,
                                                             OtherFiles others = OtherFiles::WrittenInPlace);

}  // namespace vyr_support::files

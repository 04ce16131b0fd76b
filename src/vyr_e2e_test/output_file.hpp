// Writing a file a run produces (the package) so that its path keeps what
// it is: a regular file or a new name is replaced whole, a symbolic link
// stays a link, a device or a FIFO stays that node.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>

#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

using OutputWriter = std::function<std::expected<void, vyr_support::AnyError>(std::ostream&)>;

// Writes what `write` produces to `path`. The final component's symbolic
// links are followed to the file they name (a dangling link's target is
// created). A regular file or a new name is written to a temporary file
// beside it, renamed into place when complete: the name never holds a
// partial file, a failed or interrupted write leaves the earlier file as it
// was and removes the temporary, and temporaries that ended processes left
// there are removed first. An existing file of another kind (a device, a
// FIFO) is opened, truncated where that applies and written in place.
// Failures to open, close or rename carry the context "create {path}"; the
// writer's own error is returned unchanged.
std::expected<void, vyr_support::AnyError> write_output_file(const std::filesystem::path& path,
                                                             const OutputWriter& write);

}  // namespace vyr_e2e_test

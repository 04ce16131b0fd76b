// The package file a run writes and reads back around the device.
#pragma once

#include <expected>
#include <filesystem>

#include "vyr_package/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// Writes the application to `path` as write_output_file does: a regular
// file or new name is replaced whole (a failed or interrupted write leaves
// the earlier file as it was), a symbolic link the kernel would follow gets
// the package in its target. The run reads the package back, so an existing
// file of another kind (a device, a FIFO, a socket, a directory) or the
// run's own standard output or error is refused.
std::expected<void, vyr_support::AnyError> write_package(const vyr_package::Application& application,
                                                         const std::filesystem::path& path);

// Opens the package file and reads the application it holds; a failure
// names the file, as "open {}" or "read {}" over the error.
std::expected<vyr_package::Application, vyr_support::AnyError> read_package(const std::filesystem::path& path);

}  // namespace vyr_e2e_test

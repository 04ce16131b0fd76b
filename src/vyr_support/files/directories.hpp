// Making the missing directories of an output path without following a
// link: each directory on the way is opened by name within the one before
// it, so a link put anywhere on the path (also after it was checked) is
// refused, never followed to make directories elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyr_support/error.hpp"
#include "vyr_support/files/output_target.hpp"

namespace vyr_support::files {

// Makes the first `count` missing names of `target` (as find_output_target
// found them for `path`) as directories, mode 0777 before the umask, below
// its existing directory. A name made meanwhile by another process is taken
// if it is a directory. The kernel's own links under /proc are followed;
// any other link, on the existing part too, fails the call with ELOOP or
// ENOTDIR. Failures carry the context "create {path}".
std::expected<void, vyr_support::AnyError> make_directories(const std::filesystem::path& path,
                                                            const OutputTarget& target, size_t count);

// Makes `directory` and every missing directory above it once
// directory_target lets it, without following a link to make one: for
// writers that put several files into a directory of their own.
std::expected<void, vyr_support::AnyError> make_directory_path(const std::filesystem::path& directory);

// Opens the directory `path` leads to under find_output_target's link rule,
// making its missing names first as make_directories does (mode `mode`
// before the umask): for a writer that then makes its files inside it with
// openat, never through a link put there meanwhile. Returns the descriptor
// (O_PATH, close-on-exec), which the caller closes. An existing file that is
// not a directory fails with ENOTDIR; every failure carries the context
// "create {path}".
std::expected<int, vyr_support::AnyError> open_directory_path(const std::filesystem::path& path,
                                                              mode_t mode = 0777);

// Opens the existing directory `path` name by name from the root or the
// working directory, never through a link but the kernel's own under /proc:
// for a directory find_output_target resolved (OutputTarget::file), so that
// a link put on its way since is refused, not followed. Returns the
// descriptor (O_PATH, close-on-exec), which the caller closes, or the
// system's error (errno: ELOOP or ENOTDIR for a link).
std::expected<int, int> open_resolved_directory(const std::filesystem::path& path);

// The names in the directory open as `directory` (any descriptor openat
// takes, O_PATH too), "." and ".." left out; nothing when it cannot be
// read whole (no leave to read it, an error part way), which a caller that
// judges a directory by all it holds must tell from an empty one.
std::optional<std::vector<std::string>> list_directory(int directory);

// list_directory's names, none when it cannot be read: for a caller that
// does its best with what it can see.
std::vector<std::string> directory_names(int directory);

}  // namespace vyr_support::files

// Where a write to an output path lands, and the paths a run refuses to
// write. Symbolic links are followed only where the kernel itself follows
// them for this process when it protects shared directories: in a sticky,
// world-writable directory (such as /tmp) a link is followed only when it
// belongs to this process's user (the effective uid) or to the directory's
// owner. Anyone may create a link there, so following another user's link
// would let that user aim our output at a file of ours.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyr_support/error.hpp"

namespace vyr_support::files {

// Whether the kernel's protection of shared directories lets `user` use a
// file owned by `owner` in a directory of mode `directory_mode` owned by
// `directory_owner`: follow it when it is a link, open it when it is an
// existing regular file or FIFO. In a sticky, world-writable directory
// only a file of the user's own or of the directory's owner, whoever the
// user is, root too: anyone may leave a file there, and one another user
// left stays that user's to aim, read and rewrite.
bool shared_directory_allows(uid_t owner, mode_t directory_mode, uid_t directory_owner, uid_t user);

// `user "{name}"` for a user with a name, else `uid {n}`, for messages.
std::string user_text(uid_t uid);

// One existing file, whatever path names it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file `path` names after every link, or nothing when it
// cannot be found (a missing input is reported by whatever reads it).
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// An existing directory as the walk found it.
struct DirectoryStatus {
  FileIdentity identity;
  mode_t mode = 0;
  uid_t owner = 0;
};

// Where a write to a path lands.
struct OutputTarget {
  // The path with every followed link replaced by what it names: an
  // existing file, or the existing directory that will hold the new names
  // joined with them.
  std::filesystem::path file;
  // The file type bits (S_IFMT) of an existing file; nothing for a new name.
  std::optional<mode_t> type;
  std::optional<FileIdentity> identity;
  // How many names at the end of `file` do not exist yet: 0 for an existing
  // file, 1 for a new name in an existing directory.
  size_t missing = 0;
  // The last existing directory of the walk: the one that holds the file,
  // or the first of the missing names.
  DirectoryStatus directory;
  // The file was reached through a link of the kernel's own under /proc
  // (/proc/self/fd/1, /dev/stdout): `file` names the open file the kernel
  // resolves that link to, which only a path through the link reaches.
  bool through_kernel_link = false;

  bool exists() const { return type.has_value(); }
  // The existing directory that holds the file or its first missing name.
  std::filesystem::path existing_directory() const;
};

// Where a write lands as one value that sorts, so that many outputs are
// compared through a set: an existing file's identity, or the identity of
// the existing directory below which the new names lie and those names
// ("a/b" for two).
struct OutputPlace {
  FileIdentity identity;
  std::string new_names;
  auto operator<=>(const OutputPlace&) const = default;
};

// The place of the target's file.
OutputPlace place_of(const OutputTarget& target);

// The place of the directory `levels` names above the target's file (1:
// the one that holds it; 0: the file itself), or nothing when an existing
// one cannot be found (gone meanwhile).
std::optional<OutputPlace> place_above(const OutputTarget& target, size_t levels);

// Walks `path` name by name, following symbolic links as the kernel would
// (above) up to its limit of 40, and returns where it leads. A link in a
// directory of /proc is the kernel's: it names an open file (a pipe, a
// terminal, a deleted file) that its text does not, so it is not read but
// left for the kernel to follow. Fails with the
// system error that stops the walk (a file used as a directory, a link
// loop), or, for a link the rule does not follow, with
// `symbolic link "{link}" is owned by user "{name}" in the sticky,
// world-writable directory "{directory}"; it is not followed` (`uid {n}` in
// place of `user "{name}"` when the user has no name).
std::expected<OutputTarget, vyr_support::AnyError> find_output_target(const std::filesystem::path& path);

// What a file type is, for messages: "a FIFO", "a directory", ...
std::string file_type_text(mode_t type);

// A file of another kind than the one wanted, for messages:
// `"{file}" is a FIFO, not a regular file`.
std::string wrong_kind_text(const std::filesystem::path& file, mode_t type, std::string_view wanted);

}  // namespace vyr_support::files

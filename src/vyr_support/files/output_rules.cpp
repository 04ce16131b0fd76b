/*
 * Decides, before anything is opened, whether an output file or directory path may be written and
 * in what way. output_target resolves the path with find_output_target and then refuses it at the
 * first failed check, in this order: a trailing slash, missing directories, the file's kind,
 * sameness with this process's standard output or error, and permissions. A device, a FIFO or a
 * file reached through a kernel link is written in place and needs write access to the file
 * itself. A new or regular file counts as replaced, so it needs write and search access to the
 * last existing directory and must pass the sticky-directory rules. Every refusal is wrapped under
 * the "create {path}" context.
 */
#include "vyr_support/files/output_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vyr_support/files/error.hpp"

namespace vyr_support::files {

namespace {

using vyr_support::AnyError;

// Both overloads put the cause under creating(path, ...), so each report begins with the path the
// caller asked for.
std::unexpected<AnyError> refused(const std::filesystem::path& path, IoError cause) {
  return std::unexpected(creating(path, AnyError(std::move(cause))));
}

std::unexpected<AnyError> refused(const std::filesystem::path& path, std::string reason) {
  return refused(path, IoError::other(std::move(reason)));
}

std::optional<FileIdentity> identity_of_descriptor(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// Whether a write may go into `file` as the effective user, the system's
// reason otherwise.
std::expected<void, int> writable(const std::filesystem::path& file, int mode) {
  // AT_EACCESS checks the effective user, the same one geteuid gives the sticky rules. The
  // returned errno (EACCES, EROFS) becomes the reported reason.
  if (::faccessat(AT_FDCWD, file.c_str(), mode, AT_EACCESS) != 0) return std::unexpected(errno);
  return {};
}

// The system's reason `code` for a file or directory the user may not make
// in the target's last existing directory, under that directory and its
// owner: the output's path names only what is to be made, and the
// directory is often one another user (root) made.
IoError not_writable_into(const OutputTarget& target, int code) {
  return IoError::from_errno(code).in_context(fmt::format("write into the directory \"{}\", owned by {}",
                                                          target.existing_directory().string(),
                                                          user_text(target.directory.owner)));
}

}  // namespace

bool replace_allowed(uid_t file_owner, mode_t directory_mode, uid_t directory_owner, uid_t user) {
  if (!shared_directory_allows(file_owner, directory_mode, directory_owner, user)) return false;
  // Example: mode 01770 is not world-writable, so shared_directory_allows passes. With file owner
  // 2000, directory owner 3000 and user 1000, the sticky bit is set and the user is not root, so
  // this returns false.
  if ((directory_mode & S_ISVTX) == 0 || user == 0) return true;
  return file_owner == user || directory_owner == user;
}

std::optional<int> standard_stream(const OutputTarget& target) {
  if (!target.identity) return std::nullopt;
  // Descriptor 1 is tried first, so output is named when both streams are the file.
  for (int fd : {1, 2}) {
    // A stream held open for reading only (a closed stream's placeholder)
    // is not where the process writes.
    const int flags = ::fcntl(fd, F_GETFL);
    // fcntl returns -1 for a closed descriptor, which is then skipped.
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) continue;
    if (identity_of_descriptor(fd) == target.identity) return fd;
  }
  return std::nullopt;
}

std::expected<OutputTarget, AnyError> output_target(const std::filesystem::path& path, OtherFiles others,
                                                    MissingDirectories directories) {
  // "out/" has no filename and gets EISDIR. An empty path goes on, and find_output_target answers
  // it with ENOENT.
  if (!path.empty() && !path.has_filename()) return refused(path, IoError::from_errno(EISDIR));
  auto found = find_output_target(path);
  if (!found) return std::unexpected(creating(path, std::move(found.error())));
  OutputTarget target = std::move(*found);
  // missing counts the new names: a new "b" under a new "a" gives 2 and is refused, while a new
  // file alone gives 1.
  if (target.missing > 1 && directories == MissingDirectories::Refused) {
    return refused(path, IoError::from_errno(ENOENT));
  }
  if (target.exists()) {
    const mode_t type = *target.type;
    // Under Refused any non-regular kind fails here, so the check below applies only to
    // WrittenInPlace.
    if (others == OtherFiles::Refused && type != S_IFREG) {
      return refused(path, wrong_kind_text(target.file, type, "a regular file"));
    }
    if (type == S_IFDIR || type == S_IFSOCK) {
      return refused(path, wrong_kind_text(target.file, type, "a regular file, a device or a FIFO"));
    }
  }
  const std::optional<int> stream = standard_stream(target);
  if (stream && others == OtherFiles::Refused) {
    return refused(path, fmt::format("\"{}\" is the same file as the run's standard {}, which the run also writes",
                                     path.string(), *stream == 1 ? "output" : "error"));
  }
  // A stream is written through the descriptor the process holds.
  if (stream) return target;
  // Only a new file, or a regular one not reached through a kernel link, is replaced. Everything
  // else is opened where it is.
  const bool replaced = !target.exists() || (*target.type == S_IFREG && !target.through_kernel_link);
  // The owner of an existing file, which the shared-directory rules ask.
  uid_t owner = 0;
  // A file reached through a kernel link is never checked for ownership, so its owner stays 0.
  if (target.exists() && !target.through_kernel_link) {
    struct stat file{};
    if (::lstat(target.file.c_str(), &file) != 0) return refused(path, IoError::from_errno(errno));
    owner = file.st_uid;
  }
  const auto owned_by_another = [&](std::string_view action) {
    return refused(path, fmt::format("\"{}\" is owned by {} in the sticky directory \"{}\"; only its owner may {}",
                                     target.file.string(), user_text(owner), target.existing_directory().string(),
                                     action));
  };
  if (!replaced) {
    // A FIFO is opened, not renamed over, so only the open rule of shared directories applies, not
    // replace_allowed.
    if (*target.type == S_IFIFO && !target.through_kernel_link &&
        !shared_directory_allows(owner, target.directory.mode, target.directory.owner, ::geteuid())) {
      return owned_by_another("write into it");
    }
    if (auto ok = writable(target.file, W_OK); !ok) return refused(path, IoError::from_errno(ok.error()));
    return target;
  }
  // The last existing directory is where the file, or the first missing directory, would be made.
  if (auto ok = writable(target.existing_directory(), W_OK | X_OK); !ok) {
    return refused(path, not_writable_into(target, ok.error()));
  }
  if (target.exists() && !replace_allowed(owner, target.directory.mode, target.directory.owner, ::geteuid())) {
    return owned_by_another("replace it");
  }
  return target;
}

std::expected<OutputTarget, AnyError> directory_target(const std::filesystem::path& path) {
  auto found = find_output_target(path);
  if (!found) return std::unexpected(creating(path, std::move(found.error())));
  // No MissingDirectories choice applies here: any number of missing directories is accepted.
  if (found->exists() && *found->type != S_IFDIR) {
    return refused(path, wrong_kind_text(found->file, *found->type, "a directory"));
  }
  if (found->exists()) {
    // An existing directory is itself the output's path, so it is refused with the system's reason
    // alone.
    if (auto ok = writable(found->file, W_OK | X_OK); !ok) return refused(path, IoError::from_errno(ok.error()));
  } else if (auto ok = writable(found->existing_directory(), W_OK | X_OK); !ok) {
    return refused(path, not_writable_into(*found, ok.error()));
  }
  return found;
}

}  // namespace vyr_support::files

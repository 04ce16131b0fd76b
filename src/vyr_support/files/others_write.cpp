/*
 * Narrows a file's mode by taking away the group and others write bits, and does nothing when
 * neither bit is set.
 */
#include "vyr_support/files/others_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>

namespace vyr_support::files {

std::expected<void, int> narrow_others_write(int directory, const char* name, mode_t mode) {
  // Returning before fchmodat means a mode without these bits is never looked up, so even a
  // missing name succeeds.
  if (!others_may_write(mode)) return {};
  // The mask drops only the file-type bits and S_IWGRP|S_IWOTH, so 02775 becomes 02755; flag 0
  // means a symbolic link at `name` is followed.
  if (::fchmodat(directory, name, mode & 07777 & ~others_write, 0) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace vyr_support::files

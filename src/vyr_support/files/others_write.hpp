// Whether anyone but a file's owner may write it: group's and others'
// write bits, which a file or directory that is no one else's to write
// has neither of, and taking them from one that has them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>

namespace vyr_support::files {

// Group's and others' write bits.
inline constexpr mode_t others_write = S_IWGRP | S_IWOTH;

// Whether the file or directory of mode `mode` lets group or others write
// it (or, a directory, add, remove and rename files in it).
constexpr bool others_may_write(mode_t mode) { return (mode & others_write) != 0; }

// Takes group's and others' write bits from `name` in the directory open
// as `directory` (any descriptor openat takes, O_PATH too; "." for that
// directory itself, never reached by a name of its own), whose mode is
// `mode`, keeping its other bits, setgid and sticky among them; changes
// nothing when it has neither. The system's errno when the change fails.
std::expected<void, int> narrow_others_write(int directory, const char* name, mode_t mode);

}  // namespace vyr_support::files

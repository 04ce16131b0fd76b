// The directory temporary files go in when nothing else names one, for the
// tool and its tests alike.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace vyr_support {

// TMPDIR when it is set and not empty, else /tmp: an empty TMPDIR is taken
// as unset, as mktemp takes it.
inline std::filesystem::path temporary_directory() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path("/tmp");
}

}  // namespace vyr_support

// Turning outside bytes (paths, names read from files) into UTF-8 text that
// is safe to show.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vyr_support {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The display form of a path: its bytes decoded as by decode_utf8_lossy.
std::string path_display(const std::filesystem::path& path);

}  // namespace vyr_support

// The ".env" file: KEY=VALUE lines applied to the process environment before
// the command line is parsed, without overriding variables already set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr_e2e_test {

// The entries of a ".env" text in order, up to the first malformed line.
// Blank lines and "#" comments are skipped; "export " may precede a key;
// values may be single-quoted (literal) or double-quoted (with \n, \t, \",
// \\ escapes); an unquoted value ends at " #".
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

// Looks for ".env" in `start` and then in each parent directory, and applies
// the first one found (a dangling link is none). The name is followed under
// the link rule of vyr_support::files::find_output_target; what it leads to
// is skipped with a warning, and nothing applied, when it is not a regular
// file (a FIFO, a device, a directory), when another user owns it or group
// or others may write it (a shared directory above the working directory
// must not choose the SDK the tool runs programs from), or when it holds
// more than 1 MiB or cannot be read. Returns the file applied, if any.
// Never fails, and never waits on the file.
std::optional<std::filesystem::path> load_env_file(const std::filesystem::path& start);

}  // namespace vyr_e2e_test

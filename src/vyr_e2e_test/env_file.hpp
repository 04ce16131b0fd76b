// The ".env" file: KEY=VALUE lines applied to the process environment before
// the command line is parsed, without overriding variables already set.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr_support/log.hpp"

namespace vyr_e2e_test {

// A ".env" text as read: its entries in order, up to the first malformed
// line, and that line's number (from 1) when there is one.
struct EnvText {
  std::vector<std::pair<std::string, std::string>> entries;
  std::optional<size_t> malformed_line;
};

// Reads a ".env" text. Blank lines and "#" comments are skipped; "export "
// may precede a key; values may be single-quoted (literal) or double-quoted
// (with \n, \t, \", \\ escapes); an unquoted value ends at " #". A key or
// value that holds a NUL byte makes its line malformed: no variable can
// hold it, and cutting it short would set a value the file does not say.
EnvText parse_env_text(std::string_view text);

// A warning met while loading a ".env" file: its message and fields.
struct EnvWarning {
  std::string message;
  std::vector<vyr_support::log::Field> fields;
};

// What loading a ".env" file did: the file applied, if any, and the
// warnings to log. The file is loaded before logging is set up (its
// variables may set VYR_LOG and VYR_LOG_FORMAT), so its warnings wait for
// the log's filter and form.
struct EnvLoad {
  std::optional<std::filesystem::path> applied;
  std::vector<EnvWarning> warnings;
};

// Looks for the first file named ".env" in `start` and then in each parent
// directory, and applies it. The name is followed under the link rule of
// vyr_support::files::find_output_target. A directory of that name is no
// such file and is passed over without a word; anything else is the file
// found, and is skipped with a warning, nothing of it applied and nothing
// above it read, when it is not a regular file (a FIFO, a device), when it
// cannot be read (a dangling link among them) or holds more than 1 MiB, when
// another user owns it, or when it is the user's own and group or others may
// write it (a shared directory above the working directory must not choose
// the SDK the tool runs programs from). A malformed line ends the loading
// with a warning, the entries above it applied. Never fails, never waits on
// the file, and logs nothing itself.
EnvLoad load_env_file(const std::filesystem::path& start);

// Logs the warnings of a load, in the order met, as warnings of this module.
void log_env_warnings(const std::vector<EnvWarning>& warnings);

}  // namespace vyr_e2e_test

// Help and version texts of the command line.
#pragma once

#include <optional>
#include <string>

namespace vyr_e2e_test {

// `-h`: one line per option, enumeration values listed by name.
std::string summary_help(const std::optional<std::string>& sdk_environment);
// `--help`: every option with its help text and each enumeration value with
// its own help text.
std::string full_help(const std::optional<std::string>& sdk_environment);
// `-V`/`--version`: the command name and version.
std::string version_text();

}  // namespace vyr_e2e_test

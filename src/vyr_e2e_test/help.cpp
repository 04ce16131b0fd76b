/*
 * Builds the command's help and version text from the options table. The short form for -h puts
 * each entry on one line with its help and bracketed notes, including the possible values of enum
 * options. The long form for --help puts the help and notes on indented lines and lists each enum
 * value with its own help. Both print the first table entry under Arguments, the remaining entries
 * under Options, and the fixed help and version entries at the end.
 */
#include "vyr_e2e_test/help.hpp"

#include <fmt/format.h>

#include "vyr_e2e_test/options.hpp"

namespace vyr_e2e_test {

namespace {

using options::Kind;
using options::OptionSpec;

// The bracketed notes after an option's help: default, environment, and in
// the summary the possible values.
std::string notes(const OptionSpec& spec, const std::optional<std::string>& sdk_environment, bool summary) {
  std::vector<std::string> parts;
  if (!spec.default_text.empty()) parts.push_back(fmt::format("[default: {}]", spec.default_text));
  // Shows the variable with the value given in `sdk_environment`, left empty when it is absent.
  if (!spec.env.empty()) parts.push_back(fmt::format("[env: {}={}]", spec.env, sdk_environment.value_or("")));
  // Only the summary lists values here; the full text gives them their own block after the entry.
  if (summary && spec.kind == Kind::Enum) {
    std::string names;
    for (const EnumValue& v : spec.values) names += fmt::format("{}{}", names.empty() ? "" : ", ", v.name);
    parts.push_back(fmt::format("[possible values: {}]", names));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

std::string help_text(bool summary, const std::optional<std::string>& sdk_environment) {
  std::string out = fmt::format("{}\n\nUsage: {} [OPTIONS] --sdk <SDK> <CONFIGURATION>\n\nArguments:\n",
                                options::about, options::command_name);
  auto specs = options::table();
  // In the summary, the help and notes follow the name on one line, separated by one space, and a
  // bare name gets no trailing spaces. In the full text, each piece goes on a line indented ten
  // spaces, with a blank line before the notes when there is help, and a blank line ends the
  // entry.
  auto line = [&](std::string_view left, std::string_view help, const std::string& extra) {
    if (summary) {
      std::string text(help);
      if (!extra.empty()) text += text.empty() ? extra : " " + extra;
      out += text.empty() ? fmt::format("  {}\n", left) : fmt::format("  {}  {}\n", left, text);
      return;
    }
    out += fmt::format("  {}\n", left);
    if (!help.empty()) out += fmt::format("          {}\n", help);
    if (!extra.empty()) out += fmt::format("{}          {}\n", help.empty() ? "" : "\n", extra);
    out += "\n";
  };
  // The first table entry is the positional argument and carries no notes; it needs a nonempty
  // table.
  line(specs[0].display(), specs[0].help, "");
  out += "\nOptions:\n";
  for (const OptionSpec& spec : specs.subspan(1)) {
    line(fmt::format("    {}", spec.display()), spec.help, notes(spec, sdk_environment, summary));
    if (!summary && spec.kind == Kind::Enum) {
      out += "          Possible values:\n";
      for (const EnumValue& v : spec.values) {
        out += v.help.empty() ? fmt::format("          - {}\n", v.name)
                              : fmt::format("          - {}: {}\n", v.name, v.help);
      }
      out += "\n";
    }
  }
  // These two entries are written by hand, so they are not in the options table.
  if (summary) {
    out += "  -h, --help  Print help (see more with '--help')\n";
    out += "  -V, --version  Print version\n";
  } else {
    out += "  -h, --help\n          Print help (see a summary with '-h')\n\n";
    out += "  -V, --version\n          Print version\n";
  }
  return out;
}

}  // namespace

std::string summary_help(const std::optional<std::string>& sdk_environment) {
  return help_text(true, sdk_environment);
}

std::string full_help(const std::optional<std::string>& sdk_environment) { return help_text(false, sdk_environment); }

// Prints the command name and version, ending with a newline.
std::string version_text() { return fmt::format("{} {}\n", options::command_name, options::version); }

}  // namespace vyr_e2e_test

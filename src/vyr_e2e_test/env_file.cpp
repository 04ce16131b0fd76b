#include "vyr_e2e_test/env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyr_support/files/bounded_read.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/others_write.hpp"
#include "vyr_support/files/output_target.hpp"
#include "vyr_support/log.hpp"

namespace vyr_e2e_test {

namespace {

using vyr_support::files::OutputTarget;

constexpr const char* target = "vyr_e2e_test::env_file";

// The most an environment file may hold: far more than any list of
// variables a user writes by hand, far less than would strain memory.
constexpr vyr_support::files::ReadLimit env_limit{uint64_t{1} << 20, ".env file"};

bool key_char(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && ((c >= '0' && c <= '9') || c == '.'));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One value after the equals sign, or nothing when it is malformed.
std::optional<std::string> parse_value(std::string_view raw) {
  std::string_view v = trim(raw);
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    size_t end = v.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = trim(v.substr(end + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return std::string(v.substr(1, end - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        std::string_view rest = trim(v.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return out;
      }
      if (c == '\\') {
        if (++i >= v.size()) return std::nullopt;
        switch (v[i]) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          default: return std::nullopt;
        }
        continue;
      }
      out += c;
    }
    return std::nullopt;  // no closing quote
  }
  if (size_t hash = v.find(" #"); hash != std::string_view::npos) v = trim(v.substr(0, hash));
  if (v.find_first_of("\"'") != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

using Warnings = std::vector<EnvWarning>;

// Says why the environment file `file` is skipped: a failure of it never
// ends the run.
std::nullopt_t skipped(Warnings& warnings, const std::filesystem::path& file, const std::string& reason) {
  warnings.push_back({"skipped environment file that cannot be read",
                      {vyr_support::log::field("path", file.string()), vyr_support::log::field("reason", reason)}});
  return std::nullopt;
}

// The text of the environment file `file`, which the walk found at
// `found`, or nothing when it is skipped (with a warning). Only a regular
// file is opened, and without waiting: a FIFO or a device would hold the
// run at start-up, before any option is read.
std::optional<std::string> read_env_file(Warnings& warnings, const std::filesystem::path& file,
                                         const OutputTarget& found) {
  if (*found.type != S_IFREG) {
    warnings.push_back({"skipped environment file that is not a regular file",
                        {vyr_support::log::field("path", file.string()),
                         vyr_support::log::field("kind", vyr_support::files::file_type_text(*found.type))}});
    return std::nullopt;
  }
  // A name put in its place since the walk, a link or another kind of file,
  // is not followed or waited on.
  const int fd = ::open(found.file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return skipped(warnings, file, vyr_support::files::IoError::from_errno(errno).message());
  struct stat status {};
  std::optional<std::string> text;
  if (::fstat(fd, &status) != 0) {
    skipped(warnings, file, vyr_support::files::IoError::from_errno(errno).message());
  } else if (!S_ISREG(status.st_mode)) {
    skipped(warnings, file, vyr_support::files::wrong_kind_text(file, status.st_mode, "a regular file"));
  } else if (status.st_uid != ::geteuid()) {
    warnings.push_back(
        {"skipped environment file that another user owns", {vyr_support::log::field("path", file.string())}});
  } else if (vyr_support::files::others_may_write(status.st_mode)) {
    warnings.push_back({"skipped environment file of the user's own that the group or others may write",
                        {vyr_support::log::field("path", file.string())}});
  } else if (auto bytes = vyr_support::files::read_descriptor_bounded(fd, file, env_limit); !bytes) {
    skipped(warnings, file, bytes.error().message());
  } else {
    text = std::string(bytes->begin(), bytes->end());
  }
  ::close(fd);
  return text;
}

}  // namespace

EnvText parse_env_text(std::string_view text) {
  EnvText read;
  for (size_t number = 1; !text.empty(); ++number) {
    size_t newline = text.find('\n');
    std::string_view line = trim(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    size_t eq = line.find('=');
    std::string_view key = trim(line.substr(0, eq == std::string_view::npos ? 0 : eq));
    bool valid_key = !key.empty();
    for (size_t i = 0; i < key.size() && valid_key; ++i) valid_key = key_char(key[i], i == 0);
    auto value = valid_key ? parse_value(line.substr(eq + 1)) : std::nullopt;
    if (!value || value->find('\0') != std::string::npos) {
      read.malformed_line = number;
      break;
    }
    read.entries.emplace_back(std::string(key), std::move(*value));
  }
  return read;
}

EnvLoad load_env_file(const std::filesystem::path& start) {
  EnvLoad load;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return load;
  while (true) {
    const std::filesystem::path candidate = dir / ".env";
    auto found = vyr_support::files::find_output_target(candidate);
    if (!found) {
      skipped(load.warnings, candidate, found.error().message());
      return load;
    }
    struct stat named {};
    if (found->exists() && *found->type != S_IFDIR) {
      const std::optional<std::string> text = read_env_file(load.warnings, candidate, *found);
      if (!text) return load;
      const EnvText read = parse_env_text(*text);
      for (const auto& [key, value] : read.entries) {
        ::setenv(key.c_str(), value.c_str(), 0);  // a variable already set keeps its value
      }
      if (read.malformed_line) {
        load.warnings.push_back({"stopped reading environment file at a malformed line",
                                 {vyr_support::log::field("path", candidate.string()),
                                  vyr_support::log::field("line", static_cast<uint64_t>(*read.malformed_line))}});
      }
      load.applied = candidate;
      return load;
    }
    // A name that leads nowhere, a dangling link, is a file found that
    // cannot be read.
    if (!found->exists() && ::lstat(candidate.c_str(), &named) == 0) {
      skipped(load.warnings, candidate, vyr_support::files::IoError::from_errno(ENOENT).message());
      return load;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return load;
    dir = dir.parent_path();
  }
}

void log_env_warnings(const std::vector<EnvWarning>& warnings) {
  using vyr_support::log::Level;
  if (!vyr_support::log::enabled(Level::Warn, target)) return;
  for (const EnvWarning& warning : warnings) vyr_support::log::emit(Level::Warn, target, warning.message, warning.fields);
}

}  // namespace vyr_e2e_test

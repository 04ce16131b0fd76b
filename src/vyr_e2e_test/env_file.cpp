#include "vyr_e2e_test/env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "vyr_support/log.hpp"

namespace vyr_e2e_test {

namespace {

constexpr const char* target = "vyr_e2e_test::env_file";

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

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = trim(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) break;
    std::string_view key = trim(line.substr(0, eq));
    bool valid_key = !key.empty();
    for (size_t i = 0; i < key.size() && valid_key; ++i) valid_key = key_char(key[i], i == 0);
    if (!valid_key) break;
    auto value = parse_value(line.substr(eq + 1));
    if (!value) break;
    entries.emplace_back(std::string(key), std::move(*value));
  }
  return entries;
}

std::optional<std::filesystem::path> load_env_file(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    const std::filesystem::path candidate = dir / ".env";
    int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      const bool stat_ok = ::fstat(fd, &st) == 0;
      if (!stat_ok || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        VYR_WARN(target, "skipped environment file that another user owns or may write",
                 vyr_support::log::field("path", candidate.string()));
        return std::nullopt;
      }
      std::string text;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
      ::close(fd);
      if (n < 0) return std::nullopt;
      for (const auto& [key, value] : parse_env_text(text)) {
        ::setenv(key.c_str(), value.c_str(), 0);  // a variable already set keeps its value
      }
      return candidate;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace vyr_e2e_test

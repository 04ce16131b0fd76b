// The ".env" reader:
// - every key it returns is a name setenv takes: a letter or "_", then
//   letters, digits, "_" or ".", and no value holds a NUL byte, which
//   setenv would cut it at;
// - the entries written back, one double-quoted line each, read as the same
//   entries, and so they do behind a comment, a blank line and "export ";
// - what follows the last entry it read does not change the entries before
//   it: the text cut after any line reads as a prefix of the entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "target.hpp"
#include "vyr_e2e_test/env_file.hpp"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

bool valid_key(const std::string& key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool letter = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool later = (c >= '0' && c <= '9') || c == '.';
    if (!letter && (i == 0 || !later)) return false;
  }
  return true;
}

std::string written(const Entries& entries) {
  std::string out = "# written back\n\n";
  for (const auto& [key, value] : entries) {
    out += "export " + key + "=\"";
    for (char c : value) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

bool is_prefix(const Entries& part, const Entries& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Entries entries = vyr_e2e_test::parse_env_text(text).entries;
  for (const auto& entry : entries) {
    if (!valid_key(entry.first)) vyr_fuzz::fail("a key setenv would not take");
    if (entry.second.find('\0') != std::string::npos) vyr_fuzz::fail("a value setenv would cut short");
  }
  const vyr_e2e_test::EnvText back = vyr_e2e_test::parse_env_text(written(entries));
  if (back.entries != entries || back.malformed_line) {
    vyr_fuzz::fail("the entries written back read differently");
  }
  size_t from = 0;
  size_t lines = 0;
  while (from < text.size() && lines++ < 64) {
    const size_t newline = text.find('\n', from);
    const size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    if (!is_prefix(vyr_e2e_test::parse_env_text(text.substr(0, end)).entries, entries)) {
      vyr_fuzz::fail("a cut text read other entries than the whole one begins with");
    }
    from = end;
  }
  return 0;
}

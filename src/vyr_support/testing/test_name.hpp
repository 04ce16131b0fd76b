// The name of a parameterised test made from its case's words.
#pragma once

#include <string>
#include <string_view>

namespace vyr_support::testing {

// `words` capitalised and joined, anything but letters and digits dropped
// ("a leader's host program returns through $m9" gives
// "ALeadersHostProgramReturnsThroughM9").
inline std::string test_name(std::string_view words) {
  std::string out;
  bool word_start = true;
  for (char ch : words) {
    if (ch == '\'') continue;
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) {
      word_start = true;
      continue;
    }
    out += word_start && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    word_start = false;
  }
  return out;
}

}  // namespace vyr_support::testing

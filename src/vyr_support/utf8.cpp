/*
 * Copies well-formed UTF-8 through unchanged and puts one replacement sequence for each byte that
 * cannot begin a sequence, and for each broken sequence's valid prefix; path_display applies this
 * to a path's native bytes so any path can be shown as text.
 */
#include "vyr_support/utf8.hpp"

namespace vyr_support {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need;
    // The narrowed ranges reject overlong forms (E0, F0), surrogates (ED) and values above the
    // Unicode maximum (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(replacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool valid = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      if (j >= bytes.size()) {
        valid = false;
        break;
      }
      unsigned char c = static_cast<unsigned char>(bytes[j]);
      bool ok = k == 0 ? (c >= lo && c <= hi) : is_continuation(c);
      if (!ok) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out.append(replacement);  // the maximal invalid prefix becomes one replacement
    }
    // On failure j stops at the offending byte, not past it, so that byte is read again as a new
    // start: E2 82 41 gives one replacement, then 'A'.
    i = j;
  }
  return out;
}

std::string path_display(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace vyr_support

/*
 * Turns floats into the shortest decimal text that reads back to the same value, turns strings
 * into quoted escaped text, and opens and closes records and tuples. For a float, to_chars gives
 * scientific digits and an exponent, and positional() then places the decimal point among them.
 * float_debug switches to exponent form for very small or very large magnitudes. A record or tuple
 * writes its name first, and each field writes the opener or a separator. finish() closes only
 * when some field was written.
 */
#include "vyr_support/debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vyr_support {
namespace {

// Shortest round-trip digits and decimal exponent: value = 0.d1d2d3... x 10^(exp+1)
// written as d1.d2d3... x 10^exp.
struct Digits {
  std::string digits;
  int exponent = 0;
};

// Going through float gives the shortest digits for the float itself. For example, 0.1f yields
// digits "1" with exponent -1, not the seventeen digits of its double value.
Digits shortest_digits(double value, bool single_precision) {
  char buf[64];
  std::to_chars_result r = single_precision
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value),
                                               std::chars_format::scientific)
                               : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  Digits d;
  size_t e = text.find('e');
  // Only the digits are kept, so "1.5e+16" yields digits "15" and exponent 16; atoi accepts the
  // "+".
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') d.digits.push_back(c);
  }
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string positional(const Digits& d) {
  std::string out;
  // For 1e-7 (digits "1", exponent -7), point is -6, which gives "0." plus six zeros plus "1", or
  // 0.0000001.
  int point = d.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(point) >= d.digits.size()) {
    out = d.digits;
    out.append(static_cast<size_t>(point) - d.digits.size(), '0');
  } else {
    // For 2.5 (digits "25", exponent 0), point is 1, which gives "2.5".
    out = d.digits.substr(0, static_cast<size_t>(point)) + "." + d.digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string special(double value) {
  if (std::isnan(value)) return "NaN";
  // NaN is printed without a sign, while infinities keep theirs.
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string float_display(double value, bool single_precision) {
  if (!std::isfinite(value)) return special(value);
  // signbit rather than value < 0, so -0.0 prints as "-0".
  std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0";
  return sign + positional(shortest_digits(std::fabs(value), single_precision));
}

std::string float_debug(double value, bool single_precision) {
  if (!std::isfinite(value)) return special(value);
  std::string sign = std::signbit(value) ? "-" : "";
  double magnitude = std::fabs(value);
  if (magnitude == 0) return sign + "0.0";
  Digits d = shortest_digits(magnitude, single_precision);
  // Outside [1e-4, 1e16) the exponent form is used, with an unpadded exponent: 1e-7 becomes "1e-7"
  // and 1.5e16 becomes "1.5e16".
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    std::string out = sign + d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exponent);
  }
  std::string out = positional(d);
  // The debug form always shows a point, so 1 reads "1.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return sign + out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned char makes bytes of 0x80 and above fall through unchanged, so
  // multibyte UTF-8 passes intact.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

DebugRecord::DebugRecord(DebugWriter& writer, std::string_view name) : writer_(writer) {
  writer_.write(name);
}

void DebugRecord::finish() {
  // any_ is set by field(), which also wrote " { ", so a record without fields stays just its
  // name.
  if (any_) writer_.write(" }");
}

DebugTuple::DebugTuple(DebugWriter& writer, std::string_view name) : writer_(writer) {
  writer_.write(name);
}

void DebugTuple::finish() {
  if (any_) writer_.write(")");
}

}  // namespace vyr_support

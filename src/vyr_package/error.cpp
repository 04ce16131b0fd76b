/*
 * Formats the package errors as messages and debug records, and finds the first ill-formed UTF-8
 * sequence in a byte string. check_utf8 steps over ASCII bytes itself and passes every other lead
 * byte to sequence_length, then either moves past the sequence or turns the failure into a
 * Utf8Error. PackageError keeps exactly one inner error in a variant, and the variant's index
 * doubles as its Kind. message, debug_fmt and cause all dispatch on that index, so the Kind
 * enumerators, the variant alternatives and the names table must stay in the same order.
 */
#include "vyr_package/error.hpp"

namespace vyr_package {

void CapnpError::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("CapnpError").field("description", description_).finish();
}

void IoError::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("IoError").field("code", code_.value()).field("message", code_.message()).finish();
}

std::string Utf8Error::message() const {
  // error_len_ holds a value only for an invalid sequence; when the text stops inside a sequence
  // that is valid so far, it is empty and the second message is used.
  if (error_len_) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len_, valid_up_to_);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to_);
}

void Utf8Error::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Utf8Error").field("valid_up_to", valid_up_to_).field("error_len", error_len_).finish();
}

std::string NotInSchema::message() const {
  return fmt::format("Enum value or union discriminant {} was not present in the schema.", value_);
}

void NotInSchema::debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("NotInSchema").field(value_).finish(); }

namespace {

// Length of the UTF-8 sequence at `s[i]` if it is well formed and complete;
// 0 with `incomplete` set when the text ends inside a sequence that is
// well formed so far; 0 otherwise. The number of bytes that make up the
// invalid prefix is returned through `bad_len`.
size_t sequence_length(std::string_view s, size_t i, bool& incomplete, uint8_t& bad_len) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  incomplete = false;
  bad_len = 1;
  // An ASCII byte is always complete on its own, so the out-parameters keep their reset values of
  // false and 1.
  if (b0 < 0x80) return 1;
  size_t need;
  // Only the second byte gets a narrower range; later continuation bytes always use 0x80..0xBF.
  // For example, E0 80 80 fails at k == 1 because 0x80 < 0xA0, and bad_len stays 1.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    // Truncation is only reported after every byte that is present has passed its range check. E2
    // 82 at the end of the text sets incomplete, but E2 28 fails at k == 1 as invalid.
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    uint8_t b = byte(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // bad_len counts the lead byte plus the continuation bytes that were accepted before the
      // failing one. A failure at k == 2 therefore gives 2.
      bad_len = static_cast<uint8_t>(k);
      return 0;
    }
  }
  return need;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    bool incomplete;
    uint8_t bad_len;
    // For "a\xC3(" the loop reaches i == 1. C3 needs two bytes, '(' is below 0x80, so the result
    // is Utf8Error(1, 1).
    size_t n = sequence_length(bytes, i, incomplete, bad_len);
    if (n == 0) {
      // valid_up_to is the index of the lead byte, so bytes[0, i) is always the valid prefix.
      if (incomplete) return Utf8Error(i, std::nullopt);
      return Utf8Error(i, bad_len);
    }
    i += n;
  }
  return std::nullopt;
}

std::string PackageError::message() const {
  switch (kind()) {
    case Kind::Capnp: return fmt::format("Cap'n Proto error: {}", std::get<CapnpError>(inner_).message());
    case Kind::Io: return fmt::format("I/O error: {}", std::get<IoError>(inner_).message());
    case Kind::Utf8: return fmt::format("invalid UTF-8 text: {}", std::get<Utf8Error>(inner_).message());
    case Kind::SchemaEnum: return fmt::format("unknown schema enum value: {}", std::get<NotInSchema>(inner_).message());
    case Kind::Invalid: return fmt::format("invalid package: {}", std::get<std::string>(inner_));
  }
  // Only reached if the stored index is outside the five kinds; it yields an empty message.
  return {};
}

void PackageError::debug_fmt(vyr_support::DebugWriter& w) const {
  // Indexed by inner_.index(), so this array must follow the variant's alternative order.
  static constexpr std::string_view names[] = {"Capnp", "Io", "Utf8", "SchemaEnum", "Invalid"};
  std::visit([&](const auto& inner) { w.tuple(names[inner_.index()]).field(inner).finish(); }, inner_);
}

const vyr_support::Error* PackageError::cause() const {
  return std::visit(
      [](const auto& inner) -> const vyr_support::Error* {
        // The std::string alternative used by Kind::Invalid is not an Error, so that kind has no
        // cause.
        if constexpr (std::is_base_of_v<vyr_support::Error, std::remove_cvref_t<decltype(inner)>>) {
          return &inner;
        } else {
          return nullptr;
        }
      },
      inner_);
}

}  // namespace vyr_package

/*
 * Implements the messages, debug forms and causes of the toolchain's errors. ElfError keeps one of
 * four payloads in a variant. kind() maps the first three variant positions to Io, Object and
 * Json, and reads Tool or Link from the Text payload. message(), debug_fmt() and cause() then
 * switch on that kind or position, so a wrapped payload error is shown under the ElfError's own
 * prefixed text as its cause.
 */
#include "vyr_elf/error.hpp"

#include "vyr_support/files/error.hpp"

namespace vyr_elf {

void ObjectError::debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("Error").field(text_).finish(); }

void JsonError::debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("Error").field(text_).finish(); }

ElfError::Kind ElfError::kind() const {
  // The indices follow the order of the variant's alternatives in the header: 0 IoError, 1
  // ObjectError, 2 JsonError, and 3 Text, which carries its own kind. Reordering those
  // alternatives breaks this mapping and the one in cause().
  switch (payload_.index()) {
    case 0: return Kind::Io;
    case 1: return Kind::Object;
    case 2: return Kind::Json;
    default: return std::get<Text>(payload_).kind;
  }
}

std::string ElfError::text() const {
  if (const auto* t = std::get_if<Text>(&payload_)) return t->text;
  return {};
}

std::string ElfError::message() const {
  switch (kind()) {
    case Kind::Io: return "I/O error: " + std::get<vyr_support::files::IoError>(payload_).message();
    case Kind::Object: return "object error: " + std::get<ObjectError>(payload_).message();
    case Kind::Json: return "JSON error: " + std::get<JsonError>(payload_).message();
    case Kind::Tool: return "tool failed: " + text();
    case Kind::Link: return "link error: " + text();
  }
  // Each of the five enumerators returns above, so this is reached only for a value outside them.
  return {};
}

void ElfError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind()) {
    case Kind::Io: w.tuple("Io").field(std::get<vyr_support::files::IoError>(payload_)).finish(); break;
    case Kind::Object: w.tuple("Object").field(std::get<ObjectError>(payload_)).finish(); break;
    case Kind::Json: w.tuple("Json").field(std::get<JsonError>(payload_)).finish(); break;
    case Kind::Tool: w.tuple("Tool").field(text()).finish(); break;
    case Kind::Link: w.tuple("Link").field(text()).finish(); break;
  }
}

const vyr_support::Error* ElfError::cause() const {
  switch (payload_.index()) {
    case 0: return &std::get<vyr_support::files::IoError>(payload_);
    case 1: return &std::get<ObjectError>(payload_);
    case 2: return &std::get<JsonError>(payload_);
    // Tool and Link payloads are plain text with no error beneath them, so they report no cause.
    default: return nullptr;
  }
}

}  // namespace vyr_elf

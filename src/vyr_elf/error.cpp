#include "vyr_elf/error.hpp"

#include <cstring>

namespace vyr_elf {

IoError IoError::from_errno(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return IoError(code, fmt::format("{} (os error {})", text, code));
}

IoError IoError::from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value());
  }
  return IoError(0, code.message());
}

IoError IoError::other(std::string text) { return IoError(0, std::move(text)); }

IoError IoError::in_context(std::string context) const {
  IoError outer(code_, std::move(context));
  outer.cause_ = std::make_shared<const IoError>(*this);
  return outer;
}

bool IoError::operator==(const IoError& other) const {
  if (code_ != other.code_ || text_ != other.text_ || (cause_ == nullptr) != (other.cause_ == nullptr)) return false;
  return cause_ == nullptr || *cause_ == *other.cause_;
}

void IoError::debug_fmt(vyr_support::DebugWriter& w) const {
  if (cause_) {
    w.record("Context").field("context", text_).field("source", *cause_).finish();
  } else if (code_ != 0) {
    w.record("Os").field("code", code_).field("message", text_).finish();
  } else {
    w.record("Custom").field("message", text_).finish();
  }
}

IoError failed_on(std::string_view verb, const std::filesystem::path& path, int code) {
  return IoError::from_errno(code).in_context(fmt::format("{} {}", verb, path.string()));
}

IoError failed_on(std::string_view verb, const std::filesystem::path& path, const std::error_code& code) {
  return IoError::from_error_code(code).in_context(fmt::format("{} {}", verb, path.string()));
}

vyr_support::AnyError os_failure(std::string context, int code) {
  return vyr_support::ContextError(std::move(context), vyr_support::AnyError(IoError::from_errno(code)));
}

void ObjectError::debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("Error").field(text_).finish(); }

void JsonError::debug_fmt(vyr_support::DebugWriter& w) const { w.tuple("Error").field(text_).finish(); }

ElfError::Kind ElfError::kind() const {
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
    case Kind::Io: return "I/O error: " + std::get<IoError>(payload_).message();
    case Kind::Object: return "object error: " + std::get<ObjectError>(payload_).message();
    case Kind::Json: return "JSON error: " + std::get<JsonError>(payload_).message();
    case Kind::Tool: return "tool failed: " + text();
    case Kind::Link: return "link error: " + text();
  }
  return {};
}

void ElfError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind()) {
    case Kind::Io: w.tuple("Io").field(std::get<IoError>(payload_)).finish(); break;
    case Kind::Object: w.tuple("Object").field(std::get<ObjectError>(payload_)).finish(); break;
    case Kind::Json: w.tuple("Json").field(std::get<JsonError>(payload_)).finish(); break;
    case Kind::Tool: w.tuple("Tool").field(text()).finish(); break;
    case Kind::Link: w.tuple("Link").field(text()).finish(); break;
  }
}

const vyr_support::Error* ElfError::cause() const {
  switch (payload_.index()) {
    case 0: return &std::get<IoError>(payload_);
    case 1: return &std::get<ObjectError>(payload_);
    case 2: return &std::get<JsonError>(payload_);
    default: return nullptr;
  }
}

}  // namespace vyr_elf

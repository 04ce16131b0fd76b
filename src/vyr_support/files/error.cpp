/*
 * Turns errno values and error codes into IoError texts such as "Permission denied (os error 13)",
 * stacks contexts naming a verb and a path over them, and wraps them as AnyError results.
 * io_error_of goes the other way, turning a chain of contexts back into nested IoErrors.
 */
#include "vyr_support/files/error.hpp"

#include <string.h>

#include <fmt/format.h>

namespace vyr_support::files {

namespace {

// What was done to which file, as every context names it: "read {path}".
std::string on(std::string_view verb, const std::filesystem::path& path) {
  return fmt::format("{} {}", verb, path.string());
}

}  // namespace

IoError IoError::from_errno(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return IoError(code, fmt::format("{} (os error {})", text, code));
}

IoError IoError::from_error_code(const std::error_code& code) {
  // Only these two categories carry an errno; any other code keeps its own message with code 0.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value());
  }
  return IoError(0, code.message());
}

IoError IoError::other(std::string text) { return IoError(0, std::move(text)); }

IoError IoError::in_context(std::string context) const {
  // The outer error keeps the inner code, so code() of a whole chain is the innermost errno:
  // from_errno(EACCES).in_context("create k").code() is EACCES.
  IoError outer(code_, std::move(context));
  outer.cause_ = std::make_shared<const IoError>(*this);
  return outer;
}

bool IoError::operator==(const IoError& other) const {
  // Both errors need a cause or neither does; causes are then compared recursively.
  if (code_ != other.code_ || text_ != other.text_ || (cause_ == nullptr) != (other.cause_ == nullptr)) return false;
  return cause_ == nullptr || *cause_ == *other.cause_;
}

void IoError::debug_fmt(vyr_support::DebugWriter& w) const {
  // The cause is checked first, so a context shows as Context even though it carries a nonzero
  // code.
  if (cause_) {
    w.record("Context").field("context", text_).field("source", *cause_).finish();
  } else if (code_ != 0) {
    w.record("Os").field("code", code_).field("message", text_).finish();
  } else {
    w.record("Custom").field("message", text_).finish();
  }
}

IoError io_error_of(const vyr_support::Error& error) {
  if (const auto* io = dynamic_cast<const IoError*>(&error)) return *io;
  if (const auto* any = dynamic_cast<const vyr_support::AnyError*>(&error)) return io_error_of(any->get());
  // A leaf of another kind keeps its words with code 0; otherwise the recursion rebuilds inner
  // errors first, keeping the messages in outer-to-inner order.
  if (error.cause() == nullptr) return IoError::other(error.message());
  return io_error_of(*error.cause()).in_context(error.message());
}

IoError failed_on(std::string_view verb, const std::filesystem::path& path, int code) {
  return IoError::from_errno(code).in_context(on(verb, path));
}

IoError failed_on(std::string_view verb, const std::filesystem::path& path, const std::error_code& code) {
  return IoError::from_error_code(code).in_context(on(verb, path));
}

vyr_support::AnyError os_failure(std::string context, int code) {
  return vyr_support::ContextError(std::move(context), vyr_support::AnyError(IoError::from_errno(code)));
}

std::unexpected<vyr_support::AnyError> system_failure(int code) {
  return std::unexpected(vyr_support::AnyError(IoError::from_errno(code)));
}

std::string creating_text(const std::filesystem::path& path) { return on("create", path); }

vyr_support::AnyError creating(const std::filesystem::path& path, vyr_support::AnyError cause) {
  return vyr_support::ContextError(creating_text(path), std::move(cause));
}

}  // namespace vyr_support::files

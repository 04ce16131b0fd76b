// The error type of the kernel toolchain and the tile linker, and the small
// payload errors it wraps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "vyr_support/error.hpp"

namespace vyr_elf {

// An operating-system failure (errno), or a refusal described in words,
// optionally under a context that names what was done to which file.
class IoError final : public vyr_support::Error {
 public:
  static IoError from_errno(int code);
  static IoError from_error_code(const std::error_code& code);
  static IoError other(std::string text);

  // This error under `context` ("create {}", "read {}" with the path): the
  // context is the message and this error its cause, so a report names the
  // file.
  IoError in_context(std::string context) const;

  // The errno value (of the cause under a context), 0 for a described
  // refusal.
  int code() const { return code_; }
  std::string message() const override { return text_; }
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  const vyr_support::Error* cause() const override { return cause_.get(); }
  bool operator==(const IoError& other) const;

 private:
  IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code_;
  std::string text_;
  std::shared_ptr<const IoError> cause_;
};

// A failure of the system on `path`: the error (an errno or a file system
// error code) under the context "`verb` `path`", as in "create {}" or
// "read {}".
IoError failed_on(std::string_view verb, const std::filesystem::path& path, int code);
IoError failed_on(std::string_view verb, const std::filesystem::path& path, const std::error_code& code);

// A failed system call as a run reports it: the context (what was done to
// which file) over the system error `code` (an errno).
vyr_support::AnyError os_failure(std::string context, int code);

// A failure of the ELF object reader.
class ObjectError final : public vyr_support::Error {
 public:
  explicit ObjectError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const ObjectError&) const = default;

 private:
  std::string text_;
};

// A failure of a JSON reader.
class JsonError final : public vyr_support::Error {
 public:
  explicit JsonError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const JsonError&) const = default;

 private:
  std::string text_;
};

class ElfError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t { Io, Object, Json, Tool, Link };

  ElfError(IoError e) : payload_(std::move(e)) {}          // NOLINT: implicit wrapping
  ElfError(ObjectError e) : payload_(std::move(e)) {}      // NOLINT
  ElfError(JsonError e) : payload_(std::move(e)) {}        // NOLINT
  static ElfError tool(std::string text) { return ElfError(Kind::Tool, std::move(text)); }
  static ElfError link(std::string text) { return ElfError(Kind::Link, std::move(text)); }

  Kind kind() const;
  // The text of a `Tool` or `Link` error (empty for the other kinds).
  std::string text() const;

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  const vyr_support::Error* cause() const override;
  bool operator==(const ElfError&) const = default;

 private:
  struct Text {
    Kind kind;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  ElfError(Kind kind, std::string text) : payload_(Text{kind, std::move(text)}) {}
  std::variant<IoError, ObjectError, JsonError, Text> payload_;
};

}  // namespace vyr_elf

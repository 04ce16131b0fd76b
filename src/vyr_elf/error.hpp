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
#include "vyr_support/files/error.hpp"

namespace vyr_elf {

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

  ElfError(vyr_support::files::IoError e) : payload_(std::move(e)) {}          // NOLINT: implicit wrapping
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
  std::variant<vyr_support::files::IoError, ObjectError, JsonError, Text> payload_;
};

}  // namespace vyr_elf

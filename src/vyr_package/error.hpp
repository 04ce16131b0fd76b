// The error of the application package model and of the package and profile
// files, with the inner errors it wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "vyr_support/error.hpp"

namespace vyr_package {

// A failure of the Cap'n Proto encoding library (malformed message, framing,
// or a stream read or write that failed underneath it), with the library's
// description.
class CapnpError final : public vyr_support::Error {
 public:
  explicit CapnpError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const { return description_; }
  std::string message() const override { return description_; }
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const CapnpError&) const = default;

 private:
  std::string description_;
};

// An operating-system I/O error.
class IoError final : public vyr_support::Error {
 public:
  explicit IoError(std::error_code code) : code_(code) {}
  std::error_code code() const { return code_; }
  std::string message() const override { return code_.message(); }
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const IoError&) const = default;

 private:
  std::error_code code_;
};

// Bytes that are not UTF-8: the length of the valid prefix and, for an
// invalid sequence, its length (none when the text ends inside a sequence).
class Utf8Error final : public vyr_support::Error {
 public:
  Utf8Error(size_t valid_up_to, std::optional<uint8_t> error_len) : valid_up_to_(valid_up_to), error_len_(error_len) {}
  size_t valid_up_to() const { return valid_up_to_; }
  std::optional<uint8_t> error_len() const { return error_len_; }
  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const Utf8Error&) const = default;

 private:
  size_t valid_up_to_;
  std::optional<uint8_t> error_len_;
};

// A stored enumeration value that the schema does not list.
class NotInSchema final : public vyr_support::Error {
 public:
  explicit NotInSchema(uint16_t value) : value_(value) {}
  uint16_t value() const { return value_; }
  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  bool operator==(const NotInSchema&) const = default;

 private:
  uint16_t value_;
};

// The first invalid UTF-8 sequence of the bytes, if any.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

class PackageError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  static PackageError capnp(CapnpError e) { return PackageError(std::move(e)); }
  static PackageError io(IoError e) { return PackageError(e); }
  static PackageError utf8(Utf8Error e) { return PackageError(e); }
  static PackageError schema_enum(uint16_t value) { return PackageError(NotInSchema(value)); }
  static PackageError invalid(std::string text) { return PackageError(std::move(text)); }

  Kind kind() const { return static_cast<Kind>(inner_.index()); }

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  const vyr_support::Error* cause() const override;
  bool operator==(const PackageError&) const = default;

 private:
  using Inner = std::variant<CapnpError, IoError, Utf8Error, NotInSchema, std::string>;
  explicit PackageError(Inner inner) : inner_(std::move(inner)) {}
  Inner inner_;
};

}  // namespace vyr_package

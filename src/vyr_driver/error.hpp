// The error of every driver operation: a failed kernel call with its fixed
// label and the OS error, invalid device data, a timeout, or the error of the
// package model or of the ELF reader that the driver passes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vyr_elf/error.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_package/error.hpp"
#include "vyr_support/error.hpp"

namespace vyr_driver {

class DriverError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t { Io, Invalid, Timeout, Package, Elf };

  // A kernel call that failed: `operation` is its fixed label, `os_error` the
  // errno read right after the call.
  static DriverError io(std::string_view operation, int os_error);
  // An operation that failed with `source`, which need not be an errno: a
  // device path its port refuses is "open VYR device" over the port's
  // reason, described in words.
  static DriverError io(std::string_view operation, vyr_support::files::IoError source);
  static DriverError invalid(std::string text) { return DriverError(Text{Kind::Invalid, std::move(text)}); }
  static DriverError timeout(std::string text) { return DriverError(Text{Kind::Timeout, std::move(text)}); }
  static DriverError package(vyr_package::PackageError e) { return DriverError(std::move(e)); }
  static DriverError elf(vyr_elf::ObjectError e) { return DriverError(std::move(e)); }

  Kind kind() const;
  // The label of an `Io` error (empty otherwise).
  std::string_view operation() const;
  // The errno of an `Io` error (0 otherwise, and for a refusal in words).
  int os_error() const;

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  const vyr_support::Error* cause() const override;
  bool operator==(const DriverError&) const = default;

 private:
  struct Io {
    std::string operation;
    vyr_support::files::IoError source;
    bool operator==(const Io&) const = default;
  };
  struct Text {
    Kind kind;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  using Payload = std::variant<Io, Text, vyr_package::PackageError, vyr_elf::ObjectError>;
  explicit DriverError(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

}  // namespace vyr_driver

/*
 * Builds and reads DriverError values, whose payload variant holds one of four alternatives: a
 * labelled I/O failure, a text that carries its own kind, a package error or an ELF error. kind()
 * maps the variant index to the public Kind, and message, debug_fmt and cause all switch on that
 * kind. They therefore rely on the variant order staying Io, Text, PackageError, ObjectError.
 */
#include "vyr_driver/error.hpp"

#include <utility>

#include <fmt/format.h>

#include "vyr_support/files/error.hpp"

namespace vyr_driver {

// Converts the raw errno first, so an errno error and one built from IoError::from_errno share one
// payload form.
DriverError DriverError::io(std::string_view operation, int os_error) {
  return io(operation, vyr_support::files::IoError::from_errno(os_error));
}

DriverError DriverError::io(std::string_view operation, vyr_support::files::IoError source) {
  return DriverError(Io{std::string(operation), std::move(source)});
}

DriverError::Kind DriverError::kind() const {
  // Index 1 is the only alternative shared by two kinds, so it reads the kind stored in Text. The
  // default branch stands for index 3, the ObjectError alternative.
  switch (payload_.index()) {
    case 0:
      return Kind::Io;
    case 1:
      return std::get<Text>(payload_).kind;
    case 2:
      return Kind::Package;
    default:
      return Kind::Elf;
  }
}

// Returns a view into the payload, valid only while this error lives unchanged.
std::string_view DriverError::operation() const {
  if (const auto* io = std::get_if<Io>(&payload_)) return io->operation;
  return {};
}

int DriverError::os_error() const {
  // The code comes from the IoError itself; for a failure described in words the tests expect 0.
  if (const auto* io = std::get_if<Io>(&payload_)) return io->source.code();
  return 0;
}

std::string DriverError::message() const {
  switch (kind()) {
    case Kind::Io: {
      const Io& io = std::get<Io>(payload_);
      return fmt::format("{}: {}", io.operation, io.source.message());
    }
    case Kind::Invalid:
      return fmt::format("invalid device data: {}", std::get<Text>(payload_).text);
    case Kind::Timeout:
      return fmt::format("device timeout: {}", std::get<Text>(payload_).text);
    case Kind::Package:
      return fmt::format("package error: {}", std::get<vyr_package::PackageError>(payload_).message());
    case Kind::Elf:
      return fmt::format("ELF error: {}", std::get<vyr_elf::ObjectError>(payload_).message());
  }
  // Reached only if kind() yields a value outside the enumerators, since every named Kind returns
  // above.
  return {};
}

void DriverError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind()) {
    case Kind::Io: {
      const Io& io = std::get<Io>(payload_);
      w.record("Io").field("operation", io.operation).field("source", io.source).finish();
      break;
    }
    case Kind::Invalid:
      w.tuple("Invalid").field(std::get<Text>(payload_).text).finish();
      break;
    case Kind::Timeout:
      w.tuple("Timeout").field(std::get<Text>(payload_).text).finish();
      break;
    case Kind::Package:
      w.tuple("Package").field(std::get<vyr_package::PackageError>(payload_)).finish();
      break;
    case Kind::Elf:
      w.tuple("Elf").field(std::get<vyr_elf::ObjectError>(payload_)).finish();
      break;
  }
}

// Text kinds have no underlying error. The other kinds return a pointer into payload_, which lives
// exactly as long as this error.
const vyr_support::Error* DriverError::cause() const {
  switch (kind()) {
    case Kind::Io:
      return &std::get<Io>(payload_).source;
    case Kind::Package:
      return &std::get<vyr_package::PackageError>(payload_);
    case Kind::Elf:
      return &std::get<vyr_elf::ObjectError>(payload_);
    default:
      return nullptr;
  }
}

}  // namespace vyr_driver

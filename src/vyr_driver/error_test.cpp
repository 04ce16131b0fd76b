/*
 * Checks DriverError's public contract: the message of each kind, the kind and Io accessors, the
 * numeric order of Kind, the debug form through vyr_support::debug, and the cause chain as printed
 * by vyr_support::error_report. The expected strings pin the exact format strings used in
 * error.cpp. The errno texts also depend on the C library's strerror wording.
 */
#include "vyr_driver/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>

#include "vyr_driver/test_support.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/files/error.hpp"

namespace {

using vyr_driver::DriverError;
using vyr_support::files::IoError;

TEST(DriverError, DisplayTextsOfEveryVariant) {
  EXPECT_EQ(DriverError::io("open VYR device", ENOENT).message(),
            "open VYR device: No such file or directory (os error 2)");
  // A failure in words gets no "(os error" suffix; the message is the label followed by the source
  // text as given.
  EXPECT_EQ(DriverError::io("open VYR device", IoError::other("\"sim:k573\": unknown card")).message(),
            "open VYR device: \"sim:k573\": unknown card");
  EXPECT_EQ(DriverError::invalid("NUL in path").message(), "invalid device data: NUL in path");
  EXPECT_EQ(DriverError::timeout("hardware autoloader").message(), "device timeout: hardware autoloader");
  // The prefixes nest: this wrapper's "package error:" comes before the PackageError's own
  // "invalid package:".
  EXPECT_EQ(DriverError::package(vyr_package::PackageError::invalid("application has no tiles")).message(),
            "package error: invalid package: application has no tiles");
  EXPECT_EQ(DriverError::elf(vyr_elf::ObjectError("truncated header")).message(), "ELF error: truncated header");
}

TEST(DriverError, KindsAndIoFields) {
  DriverError io = DriverError::io("attach VYR", EBUSY);
  EXPECT_EQ(io.kind(), DriverError::Kind::Io);
  EXPECT_EQ(io.operation(), "attach VYR");
  EXPECT_EQ(io.os_error(), EBUSY);
  EXPECT_EQ(DriverError::invalid("x").kind(), DriverError::Kind::Invalid);
  EXPECT_EQ(DriverError::invalid("x").os_error(), 0);
  EXPECT_EQ(DriverError::timeout("x").kind(), DriverError::Kind::Timeout);
  // A failure described in words is `Io` with no errno.
  const DriverError refused = DriverError::io("open VYR device", IoError::other("x"));
  EXPECT_EQ(refused.kind(), DriverError::Kind::Io);
  EXPECT_EQ(refused.operation(), "open VYR device");
  EXPECT_EQ(refused.os_error(), 0);
  // Equality is defaulted over the payload. The same label with a words source and an errno source
  // differs, and two Text payloads with equal text but different kinds differ too.
  EXPECT_NE(refused, DriverError::io("open VYR device", ENOENT));
  EXPECT_NE(DriverError::invalid("x"), DriverError::timeout("x"));
}

// The five kinds in their order.
TEST(DriverError, KindsInTheirOrder) {
  using Kind = DriverError::Kind;
  const Kind order[] = {Kind::Io, Kind::Invalid, Kind::Timeout, Kind::Package, Kind::Elf};
  // Casting each enumerator to size_t checks that its value equals its position, from 0 for Io up
  // to 4 for Elf. Reordering the enum would fail here.
  for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(static_cast<size_t>(order[i]), i) << i;
}

TEST(DriverError, DebugForms) {
  EXPECT_EQ(vyr_support::debug(DriverError::invalid("NUL in path")), "Invalid(\"NUL in path\")");
  EXPECT_EQ(vyr_support::debug(DriverError::timeout("t")), "Timeout(\"t\")");
  EXPECT_EQ(vyr_support::debug(DriverError::io("open VYR device", IoError::other("r"))),
            "Io { operation: \"open VYR device\", source: Custom { message: \"r\" } }");
  // ENOTTY shows as code 25, and the Os record repeats the full message including its os error
  // suffix.
  EXPECT_EQ(vyr_support::debug(DriverError::io("attach VYR", ENOTTY)),
            "Io { operation: \"attach VYR\", source: Os { code: 25, message: \"Inappropriate ioctl for device (os "
            "error 25)\" } }");
  EXPECT_EQ(vyr_support::debug(DriverError::package(vyr_package::PackageError::invalid("p"))),
            "Package(Invalid(\"p\"))");
  EXPECT_EQ(vyr_support::debug(DriverError::elf(vyr_elf::ObjectError("e"))), "Elf(Error(\"e\"))");
}

TEST(DriverError, SourcesOfTheChain) {
  auto io = DriverError::io("map configuration BAR", ENOMEM);
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->message(), "Cannot allocate memory (os error 12)");
  // A refusal in words is its own cause, so a report shows it under the
  // operation's label.
  const auto refused = DriverError::io("open VYR device", IoError::other("\"p\": no card"));
  ASSERT_NE(refused.cause(), nullptr);
  // The report prints the top message, then each cause indented under "Caused by:". The words
  // source therefore appears twice: once inside the labelled line and once as the cause.
  EXPECT_EQ(vyr_support::error_report(refused),
            "Error: open VYR device: \"p\": no card\n\nCaused by:\n    \"p\": no card");
  auto package = DriverError::package(vyr_package::PackageError::invalid("p"));
  ASSERT_NE(package.cause(), nullptr);
  EXPECT_EQ(package.cause()->message(), "invalid package: p");
  EXPECT_EQ(DriverError::elf(vyr_elf::ObjectError("e")).cause()->message(), "e");
  // Text kinds end the chain, because cause() returns nullptr for them.
  EXPECT_EQ(DriverError::invalid("x").cause(), nullptr);
  EXPECT_EQ(DriverError::timeout("x").cause(), nullptr);
}

}  // namespace

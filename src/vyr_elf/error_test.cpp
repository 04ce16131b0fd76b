#include "vyr_elf/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

using vyr_elf::ElfError;

TEST(ElfError, MessagesDebugFormsAndCauses) {
  ElfError io = vyr_elf::IoError::from_errno(ENOENT);
  EXPECT_EQ(io.message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(vyr_support::debug(io), "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })");
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->message(), "No such file or directory (os error 2)");

  ElfError object = vyr_elf::ObjectError("invalid symbol index 9");
  EXPECT_EQ(object.message(), "object error: invalid symbol index 9");
  EXPECT_EQ(vyr_support::debug(object), "Object(Error(\"invalid symbol index 9\"))");
  EXPECT_EQ(vyr_support::error_chain_text(object), "object error: invalid symbol index 9: invalid symbol index 9");

  ElfError json = vyr_elf::JsonError("unexpected end");
  EXPECT_EQ(json.message(), "JSON error: unexpected end");
  EXPECT_NE(json.cause(), nullptr);

  ElfError tool = ElfError::tool("tamc exited with exit status: 2");
  EXPECT_EQ(tool.message(), "tool failed: tamc exited with exit status: 2");
  EXPECT_EQ(vyr_support::debug(tool), "Tool(\"tamc exited with exit status: 2\")");
  EXPECT_EQ(tool.cause(), nullptr);
  EXPECT_EQ(tool.kind(), ElfError::Kind::Tool);

  ElfError link = ElfError::link("duplicate symbol a");
  EXPECT_EQ(link.message(), "link error: duplicate symbol a");
  EXPECT_EQ(vyr_support::debug(link), "Link(\"duplicate symbol a\")");
  EXPECT_EQ(link.cause(), nullptr);
  EXPECT_EQ(link.text(), "duplicate symbol a");

  EXPECT_EQ(link, ElfError::link("duplicate symbol a"));
  EXPECT_NE(link, ElfError::tool("duplicate symbol a"));
}

TEST(ElfError, DescribedIoRefusalHasNoErrno) {
  ElfError e = vyr_elf::IoError::other("kernel cache root /tmp/x is owned by another user");
  EXPECT_EQ(e.message(), "I/O error: kernel cache root /tmp/x is owned by another user");
  EXPECT_EQ(vyr_support::debug(e), "Io(Custom { message: \"kernel cache root /tmp/x is owned by another user\" })");
}

// A context names the file above the system's error; the error keeps its
// errno, and two errors are equal only with equal contexts and causes.
TEST(ElfError, IoErrorUnderAContextNamesItsFile) {
  const vyr_elf::IoError denied = vyr_elf::failed_on("create", "/ro/cache/k", EACCES);
  EXPECT_EQ(denied.message(), "create /ro/cache/k");
  EXPECT_EQ(denied.code(), EACCES);
  ASSERT_NE(denied.cause(), nullptr);
  EXPECT_EQ(denied.cause()->message(), "Permission denied (os error 13)");
  EXPECT_EQ(denied.cause()->cause(), nullptr);
  EXPECT_EQ(vyr_support::debug(denied),
            "Context { context: \"create /ro/cache/k\", source: Os { code: 13, message: \"Permission denied (os error "
            "13)\" } }");
  const ElfError e = denied;
  EXPECT_EQ(vyr_support::error_report(e), "Error: I/O error: create /ro/cache/k\n\nCaused by:\n    0: create "
                                          "/ro/cache/k\n    1: Permission denied (os error 13)");
  const std::error_code missing(ENOENT, std::generic_category());
  EXPECT_EQ(vyr_support::error_chain_text(vyr_elf::failed_on("read", "/a b/x.S", missing)),
            "read /a b/x.S: No such file or directory (os error 2)");

  EXPECT_EQ(denied, vyr_elf::IoError::from_errno(EACCES).in_context("create /ro/cache/k"));
  EXPECT_NE(denied, vyr_elf::IoError::from_errno(EACCES).in_context("create /ro/cache/j"));
  EXPECT_NE(denied, vyr_elf::IoError::from_errno(EPERM).in_context("create /ro/cache/k"));
  // Same code and text, told apart by the cause alone.
  const auto under = [](const char* cause) { return vyr_elf::IoError::other(cause).in_context("c"); };
  EXPECT_EQ(under("a"), under("a"));
  EXPECT_NE(under("a"), under("b"));
  EXPECT_NE(under("a"), vyr_elf::IoError::other("c"));
  EXPECT_NE(vyr_elf::IoError::other("c"), under("a"));
}

}  // namespace

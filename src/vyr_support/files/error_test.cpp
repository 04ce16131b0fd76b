#include "vyr_support/files/error.hpp"

#include <cerrno>
#include <future>
#include <system_error>

#include <gtest/gtest.h>

namespace {

// A context names the file above the system's error; the error keeps its
// errno, and two errors are equal only with equal contexts and causes.
TEST(IoError, UnderAContextNamesItsFile) {
  const vyr_support::files::IoError denied = vyr_support::files::failed_on("create", "/ro/cache/k", EACCES);
  EXPECT_EQ(denied.message(), "create /ro/cache/k");
  EXPECT_EQ(denied.code(), EACCES);
  ASSERT_NE(denied.cause(), nullptr);
  EXPECT_EQ(denied.cause()->message(), "Permission denied (os error 13)");
  EXPECT_EQ(denied.cause()->cause(), nullptr);
  EXPECT_EQ(vyr_support::debug(denied),
            "Context { context: \"create /ro/cache/k\", source: Os { code: 13, message: \"Permission denied (os error "
            "13)\" } }");
  const std::error_code missing(ENOENT, std::generic_category());
  EXPECT_EQ(vyr_support::error_chain_text(vyr_support::files::failed_on("read", "/a b/x.S", missing)),
            "read /a b/x.S: No such file or directory (os error 2)");

  EXPECT_EQ(denied, vyr_support::files::IoError::from_errno(EACCES).in_context("create /ro/cache/k"));
  EXPECT_NE(denied, vyr_support::files::IoError::from_errno(EACCES).in_context("create /ro/cache/j"));
  EXPECT_NE(denied, vyr_support::files::IoError::from_errno(EPERM).in_context("create /ro/cache/k"));
  // Same code and text, told apart by the cause alone.
  const auto under = [](const char* cause) { return vyr_support::files::IoError::other(cause).in_context("c"); };
  EXPECT_EQ(under("a"), under("a"));
  EXPECT_NE(under("a"), under("b"));
  EXPECT_NE(under("a"), vyr_support::files::IoError::other("c"));
  EXPECT_NE(vyr_support::files::IoError::other("c"), under("a"));
}

TEST(IoError, DescribedRefusalsAndFileSystemCodes) {
  const auto refusal = vyr_support::files::IoError::other("kernel cache root /tmp/x is owned by another user");
  EXPECT_EQ(refusal.code(), 0);
  EXPECT_EQ(refusal.cause(), nullptr);
  EXPECT_EQ(vyr_support::debug(refusal), "Custom { message: \"kernel cache root /tmp/x is owned by another user\" }");
  const auto os = vyr_support::files::IoError::from_errno(ENOENT);
  EXPECT_EQ(os.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(vyr_support::debug(os), "Os { code: 2, message: \"No such file or directory (os error 2)\" }");
  // A code of another category keeps its own words and no errno.
  const auto foreign = vyr_support::files::IoError::from_error_code(std::make_error_code(std::future_errc::no_state));
  EXPECT_EQ(foreign.code(), 0);
  EXPECT_EQ(foreign.message(), std::make_error_code(std::future_errc::no_state).message());
}

// Every output's failure reads "create {path}" over its cause.
TEST(IoError, CreatingNamesTheOutput) {
  EXPECT_EQ(vyr_support::files::creating_text("/a b/out.bin"), "create /a b/out.bin");
  const vyr_support::AnyError e =
      vyr_support::files::creating("/a b/out.bin", vyr_support::files::IoError::from_errno(ENOSPC));
  EXPECT_EQ(vyr_support::error_report(e),
            "Error: create /a b/out.bin\n\nCaused by:\n    No space left on device (os error 28)");
  EXPECT_EQ(vyr_support::error_chain_text(vyr_support::files::os_failure("read x", EISDIR)),
            "read x: Is a directory (os error 21)");
}

// A chain of contexts over a file error becomes one IoError with the same
// messages in the same order and the innermost errno; an IoError (bare or
// wrapped) is taken as it is.
TEST(IoError, AChainOfContextsBecomesOneIoError) {
  using vyr_support::files::IoError;
  using vyr_support::files::io_error_of;
  const vyr_support::AnyError nested = vyr_support::ContextError(
      "create /c/kc/e", vyr_support::files::os_failure("open /c/kc", ENOTDIR));
  const IoError io = io_error_of(nested);
  EXPECT_EQ(vyr_support::error_chain_text(io), "create /c/kc/e: open /c/kc: Not a directory (os error 20)");
  EXPECT_EQ(io.code(), ENOTDIR);
  EXPECT_EQ(io, IoError::from_errno(ENOTDIR).in_context("open /c/kc").in_context("create /c/kc/e"));

  const IoError refusal = IoError::other("it is not followed");
  EXPECT_EQ(io_error_of(vyr_support::AnyError(refusal)), refusal);
  const IoError read = vyr_support::files::failed_on("read", "/x.S", EISDIR);
  EXPECT_EQ(io_error_of(read), read);
  // An error of another kind keeps its words, with no errno.
  const IoError other = io_error_of(vyr_support::ContextError("c", vyr_support::IntegerConversionError()));
  EXPECT_EQ(vyr_support::error_chain_text(other), "c: out of range integral type conversion attempted");
  EXPECT_EQ(other.code(), 0);
}

}  // namespace

/*
 * Checks that each kind of ElfError gives a message with a kind prefix, a debug form named after
 * the kind, and the right cause. Equality must compare both kind and text. I/O payloads built by
 * failed_on and IoError::other are followed through error_chain_text and error_report. Their text
 * shows the payload twice: once inside the ElfError's own message and again as its first cause,
 * above the system's reason when there is one.
 */
#include "vyr_elf/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "vyr_support/files/error.hpp"

namespace {

using vyr_elf::ElfError;

TEST(ElfError, MessagesDebugFormsAndCauses) {
  // An IoError converts implicitly into an ElfError of kind Io, so plain copy-initialisation wraps
  // it.
  ElfError io = vyr_support::files::IoError::from_errno(ENOENT);
  EXPECT_EQ(io.message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(vyr_support::debug(io), "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })");
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->message(), "No such file or directory (os error 2)");

  ElfError object = vyr_elf::ObjectError("invalid symbol index 9");
  EXPECT_EQ(object.message(), "object error: invalid symbol index 9");
  EXPECT_EQ(vyr_support::debug(object), "Object(Error(\"invalid symbol index 9\"))");
  // The ObjectError payload is also the cause, so the chain repeats its text after the prefixed
  // message.
  EXPECT_EQ(vyr_support::error_chain_text(object), "object error: invalid symbol index 9: invalid symbol index 9");

  ElfError json = vyr_elf::JsonError("unexpected end");
  EXPECT_EQ(json.message(), "JSON error: unexpected end");
  // A JSON payload is offered as a cause just as the I/O and object payloads are.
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
  // The text is the same but the kind differs, and Text's defaulted equality compares the kind
  // too.
  EXPECT_NE(link, ElfError::tool("duplicate symbol a"));

  // A tool that could not be started is an I/O error over what was started
  // and the system's reason.
  ElfError not_started = vyr_support::files::failed_on("start", "/sdk/bin/tamc", EAGAIN);
  // failed_on yields an IoError, so the wrapped result is of kind Io even though it describes a
  // tool start.
  EXPECT_EQ(not_started.kind(), ElfError::Kind::Io);
  EXPECT_EQ(not_started.message(), "I/O error: start /sdk/bin/tamc");
  EXPECT_EQ(vyr_support::error_report(not_started),
            "Error: I/O error: start /sdk/bin/tamc\n\nCaused by:\n    0: start /sdk/bin/tamc\n"
            "    1: Resource temporarily unavailable (os error 11)");
}

TEST(ElfError, DescribedIoRefusalHasNoErrno) {
  // IoError::other carries only a description and no errno. Its debug form is therefore Custom
  // rather than Os, and the chain ends at the description.
  ElfError e = vyr_support::files::IoError::other("kernel cache root /tmp/x is owned by another user");
  EXPECT_EQ(e.message(), "I/O error: kernel cache root /tmp/x is owned by another user");
  EXPECT_EQ(vyr_support::error_chain_text(e),
            "I/O error: kernel cache root /tmp/x is owned by another user: kernel cache root /tmp/x is owned by "
            "another user");
  EXPECT_EQ(vyr_support::debug(e), "Io(Custom { message: \"kernel cache root /tmp/x is owned by another user\" })");
}

// An I/O error shows its payload, what was done to which file, in its own
// message and again as its cause, above the system's reason.
TEST(ElfError, AnIoErrorShowsItsPayloadInItsMessageAndAsItsCause) {
  // The payload names the operation and the path; the errno supplies the last line of the report.
  const ElfError e = vyr_support::files::failed_on("read", "/src/gelu.S", ENOENT);
  EXPECT_EQ(vyr_support::error_report(e), "Error: I/O error: read /src/gelu.S\n\nCaused by:\n    0: read /src/gelu.S\n"
                                          "    1: No such file or directory (os error 2)");
}

}  // namespace

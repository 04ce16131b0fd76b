// The error of the file machinery and of every reader and writer of files:
// an operating-system failure (errno) or a refusal described in words,
// optionally under a context that names what was done to which file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "vyr_support/error.hpp"

namespace vyr_support::files {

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

// A chain of errors of the file machinery (contexts over an IoError, as
// find_output_target and read_file_bounded return them) as one IoError with
// the same messages and the innermost system error code, for a component
// whose own error holds an IoError.
IoError io_error_of(const vyr_support::Error& error);

// A failure of the system on `path`: the error (an errno or a file system
// error code) under the context "`verb` `path`", as in "create {}" or
// "read {}".
IoError failed_on(std::string_view verb, const std::filesystem::path& path, int code);
IoError failed_on(std::string_view verb, const std::filesystem::path& path, const std::error_code& code);

// A failed system call as a run reports it: the context (what was done to
// which file) over the system error `code` (an errno).
vyr_support::AnyError os_failure(std::string context, int code);

// A failed result of the system error `code` (an errno), without a context.
std::unexpected<vyr_support::AnyError> system_failure(int code);

// The context every failure to write an output carries: "create {path}".
std::string creating_text(const std::filesystem::path& path);
// `cause` under that context.
vyr_support::AnyError creating(const std::filesystem::path& path, vyr_support::AnyError cause);

}  // namespace vyr_support::files

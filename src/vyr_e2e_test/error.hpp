// The test tool's own failures: a fixed message, optionally over the error
// that caused it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

class RunError final : public vyr_support::Error {
 public:
  explicit RunError(std::string message) : message_(std::move(message)) {}
  RunError(std::string message, vyr_support::AnyError cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  std::string message() const override { return message_; }
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  const vyr_support::Error* cause() const override { return cause_ ? &cause_->get() : nullptr; }

 private:
  std::string message_;
  std::optional<vyr_support::AnyError> cause_;
};

// A failed result with this message, for functions whose error is a
// RunError.
inline std::unexpected<RunError> run_error(std::string message) { return std::unexpected(RunError(std::move(message))); }

// A failed result with this message.
inline std::unexpected<vyr_support::AnyError> run_failure(std::string message) {
  return std::unexpected(vyr_support::AnyError(RunError(std::move(message))));
}

// A failed result passing another component's error through unchanged.
template <class E>
std::unexpected<vyr_support::AnyError> failure(E error) {
  return std::unexpected(vyr_support::AnyError(std::move(error)));
}

}  // namespace vyr_e2e_test

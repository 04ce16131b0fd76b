// Errors are values: every component returns std::expected<T, ItsError>, where
// ItsError derives from vyr_support::Error. An error has one fixed display
// message per variant, a debug form, and optionally the error that caused it;
// the chain of causes is what the program prints when a run fails.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "vyr_support/debug.hpp"

namespace vyr_support {

class Error {
 public:
  virtual ~Error() = default;
  // The display message, without the messages of its causes.
  virtual std::string message() const = 0;
  // The debug form (`Variant(payload)`, `Variant { field: value }`, ...).
  virtual void debug_fmt(DebugWriter& w) const = 0;
  // The error this one wraps, if it is part of a chain.
  virtual const Error* cause() const { return nullptr; }

  // Errors carry no state in the base; derived types compare their own fields.
  bool operator==(const Error&) const = default;

 protected:
  Error() = default;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
};

// A shared, immutable handle to an error of any type: the inner error of a
// chain, or the error type of code that collects errors of many components.
class AnyError final : public Error {
 public:
  template <class E>
    requires(std::is_base_of_v<Error, std::remove_cvref_t<E>> &&
             !std::is_same_v<std::remove_cvref_t<E>, AnyError>)
  AnyError(E&& e)  // NOLINT: implicit so any component error converts
      : inner_(std::make_shared<std::remove_cvref_t<E>>(std::forward<E>(e))) {}

  std::string message() const override { return inner_->message(); }
  void debug_fmt(DebugWriter& w) const override { inner_->debug_fmt(w); }
  const Error* cause() const override { return inner_->cause(); }
  const Error& get() const { return *inner_; }
  // The concrete error, if it has type E.
  template <class E>
  const E* as() const {
    return dynamic_cast<const E*>(inner_.get());
  }

 private:
  std::shared_ptr<const Error> inner_;
};

// An error that adds a context message ("create {}", "read {}") above another.
class ContextError final : public Error {
 public:
  ContextError(std::string context, AnyError inner) : context_(std::move(context)), inner_(std::move(inner)) {}
  std::string message() const override { return context_; }
  void debug_fmt(DebugWriter& w) const override;
  const Error* cause() const override { return &inner_.get(); }

 private:
  std::string context_;
  AnyError inner_;
};

// An integer that does not fit the type it is converted to.
class IntegerConversionError final : public Error {
 public:
  std::string message() const override { return "out of range integral type conversion attempted"; }
  void debug_fmt(DebugWriter& w) const override { w.write("TryFromIntError(())"); }
  bool operator==(const IntegerConversionError&) const = default;
};

// Wraps the error of a failed result in a context message.
template <class T, class E>
std::expected<T, AnyError> with_context(std::expected<T, E> result, std::string context) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(AnyError(ContextError(std::move(context), AnyError(std::move(result.error())))));
}

// "Error: outer" then, when there are causes, a blank line, "Caused by:" and
// one indented line per cause (numbered from 0 when there are two or more).
std::string error_report(const Error& error);

// The whole chain on one line: "outer: cause: inner cause".
std::string error_chain_text(const Error& error);

}  // namespace vyr_support

// Declares `var` as the value of an expected result, or returns its error
// from the enclosing function (whose error type must be constructible from it).
#define VYR_TRY_ASSIGN(var, expr)                                   \
  auto var##_try_result = (expr);                                   \
  if (!var##_try_result) {                                          \
    return std::unexpected(std::move(var##_try_result.error()));    \
  }                                                                 \
  auto var = std::move(*var##_try_result)

template <class E>
struct fmt::formatter<E, char, std::enable_if_t<std::is_base_of_v<vyr_support::Error, E>>>
    : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const E& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

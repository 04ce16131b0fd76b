#include "vyr_e2e_test/out_of_memory.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vyr_e2e_test/error.hpp"

namespace vyr_e2e_test {

namespace {

// A shortage of memory or threads during a step: the shortage over the step.
class ShortageError final : public vyr_support::Error {
 public:
  ShortageError(std::string message, std::string_view step)
      : message_(std::move(message)), step_(RunError(fmt::format("during {}", step))) {}
  std::string message() const override { return message_; }
  void debug_fmt(vyr_support::DebugWriter& w) const override {
    auto r = w.record("ShortageError");
    r.field("message", message_);
    r.field("step", step_);
    r.finish();
  }
  const vyr_support::Error* cause() const override { return &step_; }

 private:
  std::string message_;
  RunError step_;
};

}  // namespace

vyr_support::AnyError out_of_memory(std::string_view step) { return ShortageError("out of memory", step); }

vyr_support::AnyError thread_not_started(std::string_view step) { return ShortageError("cannot start a thread", step); }

bool is_out_of_memory(const vyr_support::Error& error) {
  const auto* any = dynamic_cast<const vyr_support::AnyError*>(&error);
  return dynamic_cast<const ShortageError*>(any != nullptr ? &any->get() : &error) != nullptr;
}

void end_after_out_of_memory(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vyr_e2e_test

#include "vyr_e2e_test/error.hpp"

#include "vyr_elf/error.hpp"

namespace vyr_e2e_test {

void RunError::debug_fmt(vyr_support::DebugWriter& w) const {
  auto r = w.record("RunError");
  r.field("message", message_);
  if (cause_) r.field("cause", *cause_);
  r.finish();
}

vyr_support::AnyError os_failure(std::string context, int code) {
  return vyr_support::ContextError(std::move(context), vyr_support::AnyError(vyr_elf::IoError::from_errno(code)));
}

}  // namespace vyr_e2e_test

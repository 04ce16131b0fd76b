/*
 * Writes a RunError's debug form as a record holding its message and any cause.
 */
#include "vyr_e2e_test/error.hpp"

namespace vyr_e2e_test {

void RunError::debug_fmt(vyr_support::DebugWriter& w) const {
  auto r = w.record("RunError");
  r.field("message", message_);
  // Without a cause, the record has no cause field at all.
  if (cause_) r.field("cause", *cause_);
  r.finish();
}

}  // namespace vyr_e2e_test

/*
 * Renders errors as text: the debug form of a context error, a report over several lines and a
 * one-line chain, each found by following cause() until it returns null.
 */
#include "vyr_support/error.hpp"

#include <vector>

namespace vyr_support {

void ContextError::debug_fmt(DebugWriter& w) const {
  w.record("Error").field("context", context_).field("source", inner_).finish();
}

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message();
  std::vector<const Error*> causes;
  for (const Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  for (size_t i = 0; i < causes.size(); ++i) {
    // A lone cause is indented without a number; two or more are numbered from 0, outermost first.
    if (causes.size() == 1) {
      out += "\n    " + causes[i]->message();
    } else {
      out += fmt::format("\n    {}: {}", i, causes[i]->message());
    }
  }
  return out;
}

std::string error_chain_text(const Error& error) {
  std::string out = error.message();
  for (const Error* c = error.cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
  return out;
}

}  // namespace vyr_support

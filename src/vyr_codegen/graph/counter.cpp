/*
 * Issues blocks of consecutive identifiers, stopping the process when a block would pass the
 * counter's limit.
 */
#include "vyr_codegen/graph/counter.hpp"

#include <fmt/format.h>

#include "vyr_support/fatal.hpp"

namespace vyr_codegen::graph {

uint32_t IdCounter::issue(std::string_view what, uint64_t n) {
  if (n > limit_ || next_ > limit_ - n) vyr_support::fatal(fmt::format("too many {}", what));
  const uint64_t first = next_;
  next_ += n;
  return static_cast<uint32_t>(first);
}

}  // namespace vyr_codegen::graph

// The counter that issues a graph's identifiers. It stops the process rather
// than wrap, since a wrapped identifier would silently alias an existing
// value; the limit can be lowered so that this is reachable in tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "vyr_support/debug.hpp"

namespace vyr_codegen::graph {

class IdCounter {
 public:
  // Identifiers are 32-bit: 2^32 of them can be issued.
  static constexpr uint64_t full_limit = uint64_t{1} << 32;

  constexpr IdCounter() = default;
  // A counter that issues at most `limit` identifiers in all.
  static constexpr IdCounter with_limit(uint64_t limit) { return IdCounter(0, limit < full_limit ? limit : full_limit); }

  // The next identifier to issue (the number issued so far).
  constexpr uint64_t next() const { return next_; }
  constexpr uint64_t limit() const { return limit_; }

  // Issues `n` consecutive identifiers and returns the first; stops the
  // process with "too many {what}" when they would pass the limit.
  uint32_t issue(std::string_view what, uint64_t n = 1);

  constexpr bool operator==(const IdCounter&) const = default;
  // Only the next identifier: the limit is the same for every real graph.
  void debug_fmt(vyr_support::DebugWriter& w) const { w.value(next_); }

 private:
  constexpr IdCounter(uint64_t next, uint64_t limit) : next_(next), limit_(limit) {}
  uint64_t next_ = 0;
  uint64_t limit_ = full_limit;
};

}  // namespace vyr_codegen::graph

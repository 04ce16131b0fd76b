// A success-or-error value in its debug form: Ok(value) or Err(error).
#pragma once

#include <expected>
#include <type_traits>

#include "vyr_support/debug.hpp"

namespace vyr_e2e_test {

// Holds only a reference, so the expected must outlive this wrapper. A void success prints as
// Ok(()).
template <class T, class E>
struct DebugResult {
  const std::expected<T, E>& value;
  void debug_fmt(vyr_support::DebugWriter& w) const {
    if (value) {
      w.write("Ok(");
      if constexpr (std::is_void_v<T>) {
        w.write("()");
      } else {
        w.value(*value);
      }
    } else {
      w.write("Err(");
      w.value(value.error());
    }
    w.write(")");
  }
};

// Deduces T and E from the argument; the wrapper refers to `value` rather than copying it.
template <class T, class E>
DebugResult<T, E> debug_result(const std::expected<T, E>& value) {
  return DebugResult<T, E>{value};
}

}  // namespace vyr_e2e_test

// Dense 32-bit identifiers, one type per kind of thing identified, so a value
// identifier cannot be passed where an operation identifier is expected.
// Their debug form is the type name with the number: ValueId(3).
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "vyr_support/debug.hpp"
#include "vyr_support/hash.hpp"

namespace vyr_support {

// Tag is a type with `static constexpr std::string_view name`.
template <class Tag, class Int = uint32_t>
struct Id {
  Int value = 0;

  constexpr Id() = default;
  constexpr explicit Id(Int v) : value(v) {}

  constexpr auto operator<=>(const Id&) const = default;
  constexpr bool operator==(const Id&) const = default;

  // Index into the dense vector this identifier keys.
  constexpr size_t index() const { return value; }

  void debug_fmt(DebugWriter& w) const { w.tuple(Tag::name).field(value).finish(); }
  void hash_append(SipHasher13& h) const { h.write_int(value); }
};

}  // namespace vyr_support

template <class Tag, class Int>
struct std::hash<vyr_support::Id<Tag, Int>> {
  size_t operator()(const vyr_support::Id<Tag, Int>& id) const { return vyr_support::fixed_hash(id.value); }
};

#define VYR_DEFINE_ID(Name)                                   \
  struct Name##Tag {                                          \
    static constexpr std::string_view name = #Name;           \
  };                                                          \
  using Name = ::vyr_support::Id<Name##Tag>

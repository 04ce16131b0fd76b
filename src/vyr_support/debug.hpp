// Debug forms: the one textual form of every value that appears in messages,
// logs and diagnostics: `Name { a: 1, b: 2 }`, `Name(5)`, `Unit`, `[1, 2]`,
// `(1, 2)`, `Some(x)`, `None`, `"text"`.
//
// A type takes part by providing, findable by argument-dependent lookup,
//     void debug_fmt(vyr_support::DebugWriter& w, const T& value);
// or a member `void debug_fmt(vyr_support::DebugWriter&) const`.
// `vyr_support::debug(x)` renders any such value, and `fmt::format("{}", dbg(x))`
// embeds it in a larger text.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vyr_support {

class DebugWriter;

// Shortest text that reads back to the same float, written the way the
// system's messages show floats: Display form ("1", "0.1", "100000") or Debug
// form ("1.0", "0.1", "1e-7", "1e16").
std::string float_display(double value, bool single_precision);
std::string float_debug(double value, bool single_precision);

// A text in quotes, with backslash escapes for quotes, backslashes and
// control characters.
std::string quoted(std::string_view text);

class DebugRecord {
 public:
  DebugRecord(DebugWriter& writer, std::string_view name);
  template <class T>
  DebugRecord& field(std::string_view name, const T& value);
  void finish();

 private:
  DebugWriter& writer_;
  bool any_ = false;
};

class DebugTuple {
 public:
  DebugTuple(DebugWriter& writer, std::string_view name);
  template <class T>
  DebugTuple& field(const T& value);
  void finish();

 private:
  DebugWriter& writer_;
  bool any_ = false;
};

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  void write(std::string_view text) { out_.append(text); }
  template <class T>
  void value(const T& v);

  // `Name { a: 1 }`; with no fields just `Name`.
  DebugRecord record(std::string_view name) { return DebugRecord(*this, name); }
  // `Name(a, b)`; with no fields just `Name`.
  DebugTuple tuple(std::string_view name) { return DebugTuple(*this, name); }

  template <class Range>
  void list(const Range& range) {
    write("[");
    bool first = true;
    for (const auto& item : range) {
      if (!first) write(", ");
      first = false;
      value(item);
    }
    write("]");
  }

  template <class Map>
  void map(const Map& m) {
    write("{");
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) write(", ");
      first = false;
      value(k);
      write(": ");
      value(v);
    }
    write("}");
  }

 private:
  std::string& out_;
};

template <class T>
std::string debug(const T& value) {
  std::string out;
  DebugWriter w(out);
  w.value(value);
  return out;
}

// Wrapper that formats its value in debug form inside fmt texts.
template <class T>
struct Dbg {
  const T& value;
};
template <class T>
Dbg<T> dbg(const T& value) {
  return Dbg<T>{value};
}

namespace detail {

template <class T>
concept HasMemberDebug = requires(const T& t, DebugWriter& w) { t.debug_fmt(w); };
template <class T>
concept HasFreeDebug = requires(const T& t, DebugWriter& w) { debug_fmt(w, t); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_pair_or_tuple : std::false_type {};
template <class A, class B>
struct is_pair_or_tuple<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_pair_or_tuple<std::tuple<A...>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_smart_ptr : std::false_type {};
template <class T, class D>
struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
concept Iterable = requires(const T& t) {
  std::begin(t);
  std::end(t);
};

}  // namespace detail

template <class T>
void DebugWriter::value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasMemberDebug<U>) {
    v.debug_fmt(*this);
  } else if constexpr (detail::HasFreeDebug<U>) {
    debug_fmt(*this, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    write(v ? "true" : "false");
  } else if constexpr (std::is_same_v<U, char>) {
    write("'");
    write(std::string_view(&v, 1));
    write("'");
  } else if constexpr (std::is_integral_v<U>) {
    write(fmt::format("{}", v));
  } else if constexpr (std::is_same_v<U, float>) {
    write(float_debug(v, true));
  } else if constexpr (std::is_same_v<U, double>) {
    write(float_debug(v, false));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    write(quoted(std::string_view(v)));
  } else if constexpr (detail::is_optional<U>::value) {
    if (v) {
      write("Some(");
      value(*v);
      write(")");
    } else {
      write("None");
    }
  } else if constexpr (detail::is_smart_ptr<U>::value) {
    if (v) {
      value(*v);
    } else {
      write("None");
    }
  } else if constexpr (detail::is_variant<U>::value) {
    std::visit([this](const auto& alt) { value(alt); }, v);
  } else if constexpr (std::is_same_v<U, std::monostate>) {
    write("()");
  } else if constexpr (detail::is_pair_or_tuple<U>::value) {
    write("(");
    bool first = true;
    std::apply(
        [&](const auto&... items) {
          ((write(first ? "" : ", "), first = false, value(items)), ...);
        },
        v);
    write(")");
  } else if constexpr (detail::is_map<U>::value) {
    map(v);
  } else if constexpr (detail::Iterable<U>) {
    list(v);
  } else {
    static_assert(sizeof(U) == 0, "type has no debug form: add debug_fmt");
  }
}

template <class T>
DebugRecord& DebugRecord::field(std::string_view name, const T& value) {
  writer_.write(any_ ? ", " : " { ");
  any_ = true;
  writer_.write(name);
  writer_.write(": ");
  writer_.value(value);
  return *this;
}

template <class T>
DebugTuple& DebugTuple::field(const T& value) {
  writer_.write(any_ ? ", " : "(");
  any_ = true;
  writer_.value(value);
  return *this;
}

}  // namespace vyr_support

template <class T>
struct fmt::formatter<vyr_support::Dbg<T>> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vyr_support::Dbg<T>& d, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(vyr_support::debug(d.value), ctx);
  }
};

// Structured logging: events with a level, a target (the module path of the
// code that emits them), a message and named fields, inside nested named
// spans. Output goes to standard error as text lines, or JSON lines when
// VYR_LOG_FORMAT=json; the filter comes from VYR_LOG ("info" by default;
// directives such as "warn,vyr_codegen::storage=debug", the most specific
// target prefix winning). Tests capture events with log::Capture.
//
// Texts often come from outside (paths, symbol names, strings read from a
// package), so a line is never trusted to be well formed: both formats show
// invalid UTF-8 in its lossy form, and text lines escape control characters
// so that no text can end a line early or forge another one. Logging never
// stops the process.
#pragma once

#include <concepts>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyr_support/debug.hpp"
#include "vyr_support/utf8.hpp"

namespace vyr_support::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);

// A field value: numbers and booleans stay typed (JSON numbers); texts are
// shown as they are (but see above); paths in their display form; debug
// forms are texts made by vyr_support::debug.
using Value = std::variant<int64_t, uint64_t, double, bool, std::string>;

struct Field {
  std::string name;
  Value value;
};

template <class T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return {std::string(name), Value(value)};
  } else if constexpr (std::signed_integral<T>) {
    return {std::string(name), Value(static_cast<int64_t>(value))};
  } else if constexpr (std::unsigned_integral<T>) {
    return {std::string(name), Value(static_cast<uint64_t>(value))};
  } else if constexpr (std::floating_point<T>) {
    return {std::string(name), Value(static_cast<double>(value))};
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return {std::string(name), Value(path_display(value))};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(name), Value(std::string(std::string_view(value)))};
  } else {
    return {std::string(name), Value(debug(value))};
  }
}

struct SpanRecord {
  std::string target;
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanRecord> spans;  // outermost first

  // The value of a field as text (numbers in decimal), if the event has it.
  std::optional<std::string> field_text(std::string_view name) const;
};

// Replaces the filter ("info" when the text is empty). Invalid directives are
// reported once on standard error and ignored.
void set_filter(std::string_view directives);
// Whether every directive of the text parses (an empty text does).
bool filter_parses(std::string_view directives);
// Reads VYR_LOG and VYR_LOG_FORMAT. Called once at start-up; before that the
// filter is "info" with text output.
void init_from_env();
void set_json(bool json);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// A named span: while it lives, events of this thread are reported inside it.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

// The spans this thread is inside, outermost first: work handed to another
// thread enters them there (parallel_map does so for every task), so that
// what it logs is reported inside the caller's spans.
std::vector<SpanRecord> current_spans();

// While it lives, this thread reports its events inside `spans` (and inside
// spans opened on it meanwhile) instead of its own; its own spans come back
// when it ends. Scopes nest.
class SpanScope {
 public:
  explicit SpanScope(const std::vector<SpanRecord>& spans);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  std::vector<SpanRecord> own_;
};

// Collects every event at or above `level` (whatever the filter) while it
// lives; events of all threads are collected.
class Capture {
 public:
  explicit Capture(Level level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // The captured events with this message.
  std::vector<Event> find(std::string_view message) const;
  void clear();
};

}  // namespace vyr_support::log

#define VYR_LOG_EVENT(level, target, message, ...)                                            \
  do {                                                                                         \
    if (::vyr_support::log::enabled(level, target))                                            \
      ::vyr_support::log::emit(level, target, message, {__VA_ARGS__});                         \
  } while (0)
#define VYR_ERROR(target, message, ...) \
  VYR_LOG_EVENT(::vyr_support::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VYR_WARN(target, message, ...) \
  VYR_LOG_EVENT(::vyr_support::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VYR_INFO(target, message, ...) \
  VYR_LOG_EVENT(::vyr_support::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VYR_DEBUG(target, message, ...) \
  VYR_LOG_EVENT(::vyr_support::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VYR_TRACE(target, message, ...) \
  VYR_LOG_EVENT(::vyr_support::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)

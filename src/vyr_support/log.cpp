/*
 * Holds the process's logging state: filter directives, a text-or-JSON switch and an optional
 * event capture. emit copies the calling thread's span stack into an Event, keeps it if capture is
 * on, checks it against the directive whose target is the longest prefix of its own, and formats
 * it under the state lock; it then writes the line to standard error under a separate output lock.
 * max_level caches the most verbose enabled level so most events are turned away without locking.
 * After write_last_words, no event line reaches standard error.
 */
#include "vyr_support/log.hpp"
#include "vyr_support/log/last_words.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "vyr_support/per_thread.hpp"

namespace vyr_support::log {
namespace {

// A target covers every target that starts with it byte for byte, so "vyr" also covers "vyrx".
struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

// One shared instance; every field is read and written only under lock.
struct State {
  std::mutex lock;
  std::vector<Directive> directives{{"", Level::Info}};
  bool json = false;
  bool capturing = false;
  Level capture_level = Level::Off;
  std::vector<Event> captured;
};

State& state() {
  static State s;
  return s;
}

// Taken to write to standard error; once the last words have begun, no
// event is written. Constant-initialised, so a thread may take it whenever
// it runs, and held only across writes, which throw nothing.
constinit std::mutex output_lock;
// Set once by write_last_words and read only under output_lock.
bool output_ended = false;

// Most verbose level any directive or the capture enables: events above it
// are dropped without taking the lock.
std::atomic<int> max_level{static_cast<int>(Level::Info)};

// The calling thread's open spans, innermost last.
std::vector<SpanRecord>& span_stack() { return PerThread<std::vector<SpanRecord>>::get(); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The longest directive target that prefixes `target` wins, a later one on equal length; the
// default counts only while no target has matched, and no directives at all give Off. Example:
// {"", Error}, {"vyr", Info}, {"vyr::ir", Debug} give Debug for "vyr::ir::pass", Info for
// "vyr::codegen" and Error for "other".
Level filter_level(const std::vector<Directive>& directives, std::string_view target) {
  Level level = Level::Off;
  size_t best = 0;
  bool found = false;
  for (const Directive& d : directives) {
    if (d.target.empty()) {
      if (!found) level = d.level;
      continue;
    }
    if (target.starts_with(d.target) && (!found || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

void recompute_max(const State& s) {
  // The capture level counts only while capturing; levels compare as ints with larger meaning more
  // verbose, as enabled and emit rely on.
  int m = s.capturing ? static_cast<int>(s.capture_level) : 0;
  for (const Directive& d : s.directives) m = std::max(m, static_cast<int>(d.level));
  max_level.store(m, std::memory_order_relaxed);
}

// A text as a text line shows it: lossy UTF-8, with every control character
// (C0, DEL and C1, line breaks among them) escaped.
std::string line_text(std::string_view raw) {
  const std::string text = decode_utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F (the lossy text is valid, so a continuation byte follows)
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Strings come back unescaped, and format_text passes the result through line_text; doubles go
// through float_display, integers through std::to_string.
std::string value_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return float_display(x, false);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

nlohmann::json value_json(const Value& v) {
  return std::visit(
      [](const auto& x) {
        // Strings are decoded lossy so nlohmann receives valid UTF-8; numbers and bools keep their
        // JSON types.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
          return nlohmann::json(decode_utf8_lossy(x));
        } else {
          return nlohmann::json(x);
        }
      },
      v);
}

// UTC seconds from gmtime_r plus six digits of microseconds; e.g. 42 microseconds into the second
// ends the text in .000042Z.
std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}Z", buf, micros);
}

std::string format_text(const Event& e) {
  // The level is right-aligned to five columns, so INFO and ERROR line up.
  std::string out = fmt::format("{} {:>5} ", timestamp(), level_name(e.level));
  auto field_text = [](const Field& f) { return line_text(f.name) + "=" + line_text(value_text(f.value)); };
  // Spans outermost first, each as name{a=1 b=2}:, then one space before target: message and the
  // event's own fields.
  for (const SpanRecord& s : e.spans) {
    out += line_text(s.name);
    if (!s.fields.empty()) {
      out += "{";
      for (size_t i = 0; i < s.fields.size(); ++i) {
        if (i) out += " ";
        out += field_text(s.fields[i]);
      }
      out += "}";
    }
    out += ":";
  }
  if (!e.spans.empty()) out += " ";
  out += line_text(e.target) + ": " + line_text(e.message);
  for (const Field& f : e.fields) out += " " + field_text(f);
  return out;
}

std::string format_json(const Event& e) {
  nlohmann::ordered_json j;
  j["timestamp"] = timestamp();
  j["level"] = level_name(e.level);
  nlohmann::ordered_json fields;
  fields["message"] = decode_utf8_lossy(e.message);
  for (const Field& f : e.fields) fields[decode_utf8_lossy(f.name)] = value_json(f.value);
  j["fields"] = fields;
  j["target"] = decode_utf8_lossy(e.target);
  if (!e.spans.empty()) {
    nlohmann::ordered_json spans = nlohmann::ordered_json::array();
    for (const SpanRecord& s : e.spans) {
      nlohmann::ordered_json span;
      span["name"] = decode_utf8_lossy(s.name);
      for (const Field& f : s.fields) span[decode_utf8_lossy(f.name)] = value_json(f.value);
      spans.push_back(span);
    }
    // "span" repeats the innermost span; "spans" holds them all in order.
    j["span"] = spans.back();
    j["spans"] = spans;
  }
  // Every text above is valid UTF-8 already; replacing rather than throwing
  // keeps a missed one from ever ending the process.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  // Case-insensitive after trimming, so " Debug " parses; anything else gives nullopt.
  std::string t = to_lower(trim(text));
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "warn") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

std::optional<std::string> Event::field_text(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return value_text(f.value);
  }
  return std::nullopt;
}

namespace {

struct ParsedFilter {
  std::vector<Directive> directives;
  std::vector<std::string_view> invalid;  // directives that do not parse
};

ParsedFilter parse_filter(std::string_view text) {
  ParsedFilter parsed;
  std::vector<Directive>& directives = parsed.directives;
  bool has_default = false;
  size_t pos = 0;
  // The <= visits the empty item after a trailing comma; once the last item is read, pos passes
  // size and the loop ends. Example: "info, vyr::ir=debug, bad=loud" yields {"", Info},
  // {"vyr::ir", Debug} and the invalid "bad=loud".
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        directives.push_back({"", *level});
        has_default = true;
      } else {
        // A bare target enables everything below it.
        directives.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    auto level = parse_level(item.substr(eq + 1));
    std::string_view target = trim(item.substr(0, eq));
    // An unparsable level or an empty target makes the item invalid; the rest of the text still
    // applies.
    if (!level || target.empty()) {
      parsed.invalid.push_back(item);
      continue;
    }
    directives.push_back({std::string(target), *level});
  }
  // With no bare level the default is Error, placed first so any matching target overrides it.
  if (!has_default) directives.insert(directives.begin(), {"", Level::Error});
  // Empty or blank text means Info everywhere; text made only of commas, such as ",", still gets
  // the Error default.
  if (text.empty() || trim(text).empty()) directives = {{"", Level::Info}};
  return parsed;
}

}  // namespace

bool filter_parses(std::string_view directives) { return parse_filter(directives).invalid.empty(); }

void set_filter(std::string_view text) {
  ParsedFilter parsed = parse_filter(text);
  // Invalid items are written straight to standard error, outside output_lock, and the valid ones
  // still apply.
  for (std::string_view item : parsed.invalid) {
    std::fprintf(stderr, "ignoring invalid log filter directive \"%.*s\"\n", static_cast<int>(item.size()),
                 item.data());
  }
  State& s = state();
  std::lock_guard lock(s.lock);
  s.directives = std::move(parsed.directives);
  // max_level must follow the new directives, or enabled would reject events they allow.
  recompute_max(s);
}

void set_json(bool json) {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.json = json;
}

void init_from_env() {
  const char* filter = std::getenv("VYR_LOG");
  // An unset VYR_LOG means info; JSON output only for the exact text json.
  set_filter(filter ? filter : "info");
  const char* format = std::getenv("VYR_LOG_FORMAT");
  set_json(format != nullptr && std::string_view(format) == "json");
}

bool enabled(Level level, std::string_view target) {
  // Lock-free rejection first; Off is never enabled, even where a directive names it.
  if (static_cast<int>(level) > max_level.load(std::memory_order_relaxed) || level == Level::Off) return false;
  State& s = state();
  std::lock_guard lock(s.lock);
  if (s.capturing && level <= s.capture_level) return true;
  return level <= filter_level(s.directives, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  // The span stack is copied, so the event outlives the spans.
  Event e{level, std::string(target), std::string(message), std::move(fields), span_stack()};
  State& s = state();
  std::string line;
  {
    std::lock_guard lock(s.lock);
    // Captured before filtering, so tests see events the filter drops.
    if (s.capturing && level <= s.capture_level) s.captured.push_back(e);
    if (level > filter_level(s.directives, target)) return;
    // Formatted under the state lock because the JSON flag is read there; the write below holds
    // only output_lock.
    line = s.json ? format_json(e) : format_text(e);
  }
  line.push_back('\n');
  const std::lock_guard written(output_lock);
  if (!output_ended) std::fwrite(line.data(), 1, line.size(), stderr);
}

void write_last_words(std::string_view text) {
  const std::lock_guard written(output_lock);
  // Set before writing, so an emit waiting on the lock skips its line and nothing follows the last
  // words.
  output_ended = true;
  // Standard error is unbuffered: what the log wrote has reached the
  // descriptor, and the text goes straight after it, in one write unless the
  // system takes less.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // Interrupted writes retry; an error or a zero-byte write gives up and leaves the rest
    // unwritten.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Pushes only when enabled; entered_ makes the destructor pop only what it pushed, so spans must
// end in reverse order on the thread that made them.
Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!enabled(level, target)) return;
  span_stack().push_back({std::string(target), std::string(name), std::move(fields)});
  entered_ = true;
}

Span::~Span() {
  if (entered_) span_stack().pop_back();
}

std::vector<SpanRecord> current_spans() { return span_stack(); }

// Moves the thread's own stack aside and installs a copy of `spans`; the destructor moves the
// saved stack back, dropping anything pushed meanwhile.
SpanScope::SpanScope(const std::vector<SpanRecord>& spans) : own_(std::move(span_stack())) { span_stack() = spans; }

SpanScope::~SpanScope() { span_stack() = std::move(own_); }

// Captures do not nest: a second one resets the level and clears the events, and either destructor
// ends capturing for both.
Capture::Capture(Level level) {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.capturing = true;
  s.capture_level = level;
  s.captured.clear();
  recompute_max(s);
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.capturing = false;
  s.capture_level = Level::Off;
  s.captured.clear();
  recompute_max(s);
}

std::vector<Event> Capture::events() const {
  State& s = state();
  std::lock_guard lock(s.lock);
  return s.captured;
}

// Messages must match exactly; matches are moved out of a private copy of the events.
std::vector<Event> Capture::find(std::string_view message) const {
  std::vector<Event> out;
  for (Event& e : events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

void Capture::clear() {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.captured.clear();
}

}  // namespace vyr_support::log

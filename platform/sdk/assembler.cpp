/*
 * Assembles a line-based assembly text into a relocatable object built through the object writer,
 * or returns the first error with its file and line. `run` cuts the text into lines and follows
 * preprocessor line markers to set the file and line that errors report. It splits each line at
 * unquoted semicolons, and `statement` peels off labels before passing a directive to `directive`.
 * Directives append bytes, padding, symbol declarations and relocations to the current section,
 * all held in the one `Assembler`. After the last line, `finish` writes the sections, then the
 * symbols with locals before the others, then the relocations, and returns the writer's bytes.
 */
#include "sdk/assembler.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "routine_markers.hpp"
#include "vyr_elf/object_writer.hpp"

namespace vyr_sdk {
namespace {

namespace obj = vyr_elf::object;

// Strips spaces, tabs and carriage returns from both ends, so text with CRLF line ends reads like
// text with LF ends; newlines never reach it because `run` has already split at them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Because '.' and '$' can start an identifier, '.L0:' is a valid label, and `statement` tells a
// label from a directive only by the colon after the name.
bool identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'; }
bool identifier_char(char c) { return identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

// True only for a non-empty name whose first character can start an identifier and whose other
// characters are letters, digits, '_', '.' or '$'.
bool is_identifier(std::string_view s) {
  if (s.empty() || !identifier_start(s[0])) return false;
  for (char c : s) {
    if (!identifier_char(c)) return false;
  }
  return true;
}

// Decimal or 0x-hexadecimal, with an optional sign.
std::optional<int64_t> parse_integer(std::string_view s) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The negative bound is 2^63 so that INT64_MIN is accepted; `0 - v` is taken in unsigned
  // arithmetic and then converted, so no signed overflow occurs.
  if (negative && v > uint64_t{1} << 63) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - v);
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Splits operands at commas outside quotes.
std::vector<std::string_view> split_operands(std::string_view s) {
  std::vector<std::string_view> out;
  s = trim(s);
  if (s.empty()) return out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == ',' && !quoted) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(s.substr(start)));
  return out;
}

// A symbol name plus a signed byte offset, used later as a relocation's target and addend.
struct SymbolExpression {
  std::string name;
  int64_t addend = 0;
};

// `name`, `name + n` or `name - n`.
std::optional<SymbolExpression> parse_symbol_expression(std::string_view s) {
  s = trim(s);
  size_t n = 0;
  if (s.empty() || !identifier_start(s[0])) return std::nullopt;
  while (n < s.size() && identifier_char(s[n])) ++n;
  SymbolExpression e{std::string(s.substr(0, n)), 0};
  std::string_view rest = trim(s.substr(n));
  if (rest.empty()) return e;
  if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
  bool negative = rest[0] == '-';
  auto v = parse_integer(trim(rest.substr(1)));
  if (!v || *v < 0) return std::nullopt;
  e.addend = negative ? -*v : *v;
  return e;
}

// A section under construction. A no-bits section keeps only its size in `nobits_size` and leaves
// `data` empty. `alignment` only grows. Each relocation stores the byte offset it patches, its
// type code, its target and its source line, so that `finish` can report errors at that line.
struct SectionState {
  std::string name;
  uint32_t flags = 0;
  bool nobits = false;
  uint32_t alignment = 1;
  std::vector<uint8_t> data;
  uint32_t nobits_size = 0;
  struct Relocation {
    uint32_t offset;
    uint32_t type;
    SymbolExpression target;
    size_t line;
  };
  std::vector<Relocation> relocations;

  // The offset that the next label, relocation or emitted byte receives.
  uint32_t size() const { return nobits ? nobits_size : static_cast<uint32_t>(data.size()); }
};

enum class Binding : uint8_t { Local, Global, Weak };

// A label's position: an index into `sections_` and a byte offset within that section.
struct Label {
  size_t section;
  uint32_t offset;
};

// Holds all state for one text. That state builds up as `run` goes and is never reset, so
// `assemble` makes a fresh instance for each call.
class Assembler {
 public:
  explicit Assembler(std::string_view file) : file_(file) {}

  std::expected<std::vector<uint8_t>, AssemblyError> run(std::string_view text);

 private:
  // Reports `current_file_` and `line_` as they are at the call; `finish` sets `line_` to 0, or to
  // the relocation's own line while relocations are being resolved.
  std::unexpected<AssemblyError> error(std::string message) const {
    return std::unexpected(AssemblyError{current_file_, line_, std::move(message)});
  }
  std::expected<void, AssemblyError> statement(std::string_view s);
  std::expected<void, AssemblyError> directive(std::string_view name, std::string_view operands);
  std::expected<void, AssemblyError> section_directive(const std::vector<std::string_view>& ops);
  std::expected<void, AssemblyError> data(unsigned bytes, const std::vector<std::string_view>& ops);
  std::expected<void, AssemblyError> define_label(const std::string& name);
  std::expected<void, AssemblyError> declare(const std::string& name, Binding binding);
  std::expected<void, AssemblyError> align(uint64_t alignment);
  std::expected<SectionState*, AssemblyError> writable_section();
  SectionState& current();
  void reference(const std::string& name);
  void emit(uint64_t value, unsigned bytes);
  std::expected<std::vector<uint8_t>, AssemblyError> finish();

  std::string file_;
  // Initialised from `file_`, which works only because `file_` is declared above it. Line markers
  // replace it, while `file_` keeps naming the object's file symbol.
  std::string current_file_ = file_;
  size_t line_ = 0;
  std::vector<SectionState> sections_;
  // Empty until a `.section` or the first statement that needs a section; `current()` then creates
  // a default text section.
  std::optional<size_t> current_;
  // Labels and `.set` values share one namespace: `define_label` and `.set` each refuse a name
  // that is already in either map.
  std::map<std::string, Label> labels_;
  std::map<std::string, int64_t> absolutes_;
  std::map<std::string, Binding> bindings_;
  std::vector<std::string> declared_order_;  // names with a binding, in declaration order
  std::map<std::string, uint8_t> types_;
  std::vector<std::string> referenced_order_;  // names referenced, in first-reference order
};

// Creates ".text" on first use, with alloc and execute flags and alignment 4, so labels and data
// that come before any `.section` land in executable text.
SectionState& Assembler::current() {
  if (!current_) {
    sections_.push_back(SectionState{".text", obj::shf_alloc | obj::shf_execinstr, false, 4, {}, 0, {}});
    current_ = sections_.size() - 1;
  }
  return sections_[*current_];
}

// Refuses bytes in a no-bits section, because such a section keeps only a size.
std::expected<SectionState*, AssemblyError> Assembler::writable_section() {
  SectionState& s = current();
  if (s.nobits) return error(fmt::format("data in no-bits section {}", s.name));
  return &s;
}

// A linear search skips names seen before, so each name appears once and the list keeps
// first-reference order, which sets the order of undefined symbols in `finish`.
void Assembler::reference(const std::string& name) {
  for (const std::string& n : referenced_order_) {
    if (n == name) return;
  }
  referenced_order_.push_back(name);
}

// Little-endian: a value of 0x1234 in 2 bytes appends 0x34 and then 0x12. Each caller first
// refuses a no-bits section.
void Assembler::emit(uint64_t value, unsigned bytes) {
  SectionState& s = current();
  for (unsigned i = 0; i < bytes; ++i) s.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The label's value is the section's size at that moment, so in a no-bits section it is the
// `nobits_size` reached by `.space` and `.align`. A label before any section creates the default
// text section.
std::expected<void, AssemblyError> Assembler::define_label(const std::string& name) {
  if (!is_identifier(name)) return error(fmt::format("invalid label name {}", name));
  if (labels_.contains(name) || absolutes_.contains(name)) return error(fmt::format("symbol {} is defined twice", name));
  SectionState& s = current();
  labels_[name] = Label{*current_, s.size()};
  return {};
}

// Repeating a declaration with the same binding does nothing and keeps its first place in
// `declared_order_`; a different binding is an error. Declaring does not define: `finish` reports
// a declared local that is never defined, and turns an undefined global or weak name into an
// undefined symbol.
std::expected<void, AssemblyError> Assembler::declare(const std::string& name, Binding binding) {
  if (!is_identifier(name)) return error(fmt::format("invalid symbol name {}", name));
  auto it = bindings_.find(name);
  if (it != bindings_.end()) {
    if (it->second != binding) return error(fmt::format("symbol {} is declared with two bindings", name));
    return {};
  }
  bindings_[name] = binding;
  declared_order_.push_back(name);
  return {};
}

// Only powers of two from 1 to 4096 are accepted. Example: a 6-byte section aligned to 4 gets two
// zero bytes and grows to 8; a no-bits section of size 6 is rounded up to (6+3)/4*4 = 8.
std::expected<void, AssemblyError> Assembler::align(uint64_t alignment) {
  if (alignment == 0 || alignment > 4096 || !std::has_single_bit(alignment)) {
    return error(fmt::format("alignment {} is not a power of two up to 4096", alignment));
  }
  SectionState& s = current();
  s.alignment = std::max<uint32_t>(s.alignment, static_cast<uint32_t>(alignment));
  if (s.nobits) {
    s.nobits_size = static_cast<uint32_t>((s.nobits_size + alignment - 1) / alignment * alignment);
  } else {
    while (s.data.size() % alignment != 0) s.data.push_back(0);
  }
  return {};
}

// Operands are a name, optional quoted flags and an optional alignment. Without flags the name's
// prefix chooses them: .text gives "ax", .data gives "aw", .bss gives "awb" and any other name
// gives "a". The flag 'b' makes the section no-bits, and "" gives no flags.
std::expected<void, AssemblyError> Assembler::section_directive(const std::vector<std::string_view>& ops) {
  if (ops.empty() || ops.size() > 3 || !is_identifier(ops[0])) return error(".section needs a name, flags and an alignment");
  std::string name(ops[0]);
  std::string_view flag_text;
  bool flags_given = ops.size() >= 2;
  if (flags_given) {
    flag_text = ops[1];
    if (flag_text.size() < 2 || flag_text.front() != '"' || flag_text.back() != '"') {
      return error("section flags must be a quoted text");
    }
    flag_text = flag_text.substr(1, flag_text.size() - 2);
  } else if (name.starts_with(".text")) {
    flag_text = "ax";
  } else if (name.starts_with(".data")) {
    flag_text = "aw";
  } else if (name.starts_with(".bss")) {
    flag_text = "awb";
  } else {
    flag_text = "a";
  }
  uint32_t flags = 0;
  bool nobits = false;
  for (char c : flag_text) {
    switch (c) {
      case 'a': flags |= obj::shf_alloc; break;
      case 'w': flags |= obj::shf_write; break;
      case 'x': flags |= obj::shf_execinstr; break;
      case 'b': nobits = true; break;
      default: return error(fmt::format("unknown section flag '{}'", c));
    }
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].name != name) continue;
    // Flags are compared only when they are written out, so a reopening that omits them switches
    // to the section whatever flags it was created with. A third operand pads the reopened section
    // to that alignment.
    if (flags_given && (sections_[i].flags != flags || sections_[i].nobits != nobits)) {
      return error(fmt::format("section {} reopened with other flags", name));
    }
    current_ = i;
    if (ops.size() == 3) {
      auto a = parse_integer(ops[2]);
      if (!a || *a <= 0) return error("invalid section alignment");
      return align(static_cast<uint64_t>(*a));
    }
    return {};
  }
  sections_.push_back(SectionState{name, flags, nobits, 1, {}, 0, {}});
  current_ = sections_.size() - 1;
  // A new section is aligned to 4 unless a third operand gives another alignment.
  uint64_t alignment = 4;
  if (ops.size() == 3) {
    auto a = parse_integer(ops[2]);
    if (!a || *a <= 0) return error("invalid section alignment");
    alignment = static_cast<uint64_t>(*a);
  }
  return align(alignment);
}

// Each operand is a number or a symbol expression. For a symbol, a relocation is recorded at the
// current offset and zero bytes are written as the placeholder it patches. The type code follows
// the width: 1, 2, 4 and 5 for 1, 2, 4 and 8 bytes.
std::expected<void, AssemblyError> Assembler::data(unsigned bytes, const std::vector<std::string_view>& ops) {
  if (ops.empty()) return error("data directive without values");
  auto section = writable_section();
  if (!section) return std::unexpected(section.error());
  for (std::string_view op : ops) {
    if (auto v = parse_integer(op)) {
      if (bytes < 8) {
        // Numbers may be signed or unsigned at the width. For 2 bytes, low is -32768 and high is
        // 65535; an 8-byte value can be any int64.
        const int64_t low = -(int64_t{1} << (8 * bytes - 1));
        const int64_t high = (int64_t{1} << (8 * bytes)) - 1;
        if (*v < low || *v > high) return error(fmt::format("value {} does not fit {} bytes", op, bytes));
      }
      emit(static_cast<uint64_t>(*v), bytes);
      continue;
    }
    auto e = parse_symbol_expression(op);
    if (!e) return error(fmt::format("invalid value {}", op));
    const uint32_t type = bytes == 1 ? 1 : bytes == 2 ? 2 : bytes == 4 ? 4 : 5;
    (*section)->relocations.push_back({(*section)->size(), type, *e, line_});
    reference(e->name);
    emit(0, bytes);
  }
  return {};
}

// The operands are split once for every directive; `need` enforces an exact operand count.
std::expected<void, AssemblyError> Assembler::directive(std::string_view name, std::string_view operand_text) {
  const std::vector<std::string_view> ops = split_operands(operand_text);
  auto need = [&](size_t n) -> std::expected<void, AssemblyError> {
    if (ops.size() != n) return error(fmt::format("{} takes {} operand(s)", name, n));
    return {};
  };

  if (name == ".section") return section_directive(ops);
  if (name == ".global" || name == ".weak" || name == ".local") {
    if (ops.empty()) return error(fmt::format("{} needs symbol names", name));
    Binding b = name == ".global" ? Binding::Global : name == ".weak" ? Binding::Weak : Binding::Local;
    for (std::string_view op : ops) {
      if (auto r = declare(std::string(op), b); !r) return r;
    }
    return {};
  }
  // `.extern` only records a reference. If nothing defines the name, `finish` emits it as an
  // undefined global symbol.
  if (name == ".extern") {
    if (ops.empty()) return error(".extern needs symbol names");
    for (std::string_view op : ops) {
      if (!is_identifier(op)) return error(fmt::format("invalid symbol name {}", op));
      reference(std::string(op));
    }
    return {};
  }
  // The type is stored even for a name never defined, and it is used only if the name becomes a
  // defined symbol.
  if (name == ".type") {
    if (auto r = need(2); !r) return r;
    uint8_t type;
    if (ops[1] == "function") {
      type = obj::stt_func;
    } else if (ops[1] == "object") {
      type = obj::stt_object;
    } else if (ops[1] == "notype") {
      type = obj::stt_notype;
    } else {
      return error(fmt::format("unknown symbol type {}", ops[1]));
    }
    if (!is_identifier(ops[0])) return error(fmt::format("invalid symbol name {}", ops[0]));
    types_[std::string(ops[0])] = type;
    return {};
  }
  // `.routine name, marker` makes a global function label whose first word is the marker word from
  // `routine_markers`. Aligning comes before `define_label`, so the label addresses the marker
  // word itself. A name already declared local or weak, or already defined, is refused.
  if (name == ".routine") {
    if (auto r = need(2); !r) return r;
    auto marker = vyr_platform::marker_word(ops[1]);
    if (!marker) return error(fmt::format("unknown routine marker {}", ops[1]));
    if (!(current().flags & obj::shf_execinstr) || current().nobits) {
      return error(fmt::format("routine {} outside an executable section", ops[0]));
    }
    std::string symbol(ops[0]);
    if (auto r = align(4); !r) return r;
    if (auto r = declare(symbol, Binding::Global); !r) return r;
    types_[symbol] = obj::stt_func;
    if (auto r = define_label(symbol); !r) return r;
    emit(*marker, 4);
    return {};
  }
  if (name == ".align") {
    if (auto r = need(1); !r) return r;
    auto a = parse_integer(ops[0]);
    if (!a || *a <= 0) return error("invalid alignment");
    return align(static_cast<uint64_t>(*a));
  }
  if (name == ".byte") return data(1, ops);
  if (name == ".half") return data(2, ops);
  if (name == ".word") return data(4, ops);
  if (name == ".quad") return data(8, ops);
  // Each operand is parsed whole as a float, and its bit pattern is emitted as a little-endian
  // 32-bit word.
  if (name == ".float") {
    if (ops.empty()) return error(".float without values");
    auto section = writable_section();
    if (!section) return std::unexpected(section.error());
    for (std::string_view op : ops) {
      float f = 0;
      auto [end, ec] = std::from_chars(op.data(), op.data() + op.size(), f);
      if (ec != std::errc() || end != op.data() + op.size()) return error(fmt::format("invalid float {}", op));
      emit(std::bit_cast<uint32_t>(f), 4);
    }
    return {};
  }
  // The size is 0 to 0x1000000 bytes and the fill is 0 to 255. A no-bits section only grows
  // `nobits_size` and accepts no fill other than zero.
  if (name == ".space") {
    if (ops.empty() || ops.size() > 2) return error(".space takes a size and an optional fill byte");
    auto n = parse_integer(ops[0]);
    if (!n || *n < 0 || *n > 0x1000000) return error("invalid .space size");
    int64_t fill = 0;
    if (ops.size() == 2) {
      auto f = parse_integer(ops[1]);
      if (!f || *f < 0 || *f > 255) return error("invalid .space fill byte");
      fill = *f;
    }
    SectionState& s = current();
    if (s.nobits) {
      if (fill != 0) return error("nonzero fill in a no-bits section");
      s.nobits_size += static_cast<uint32_t>(*n);
    } else {
      s.data.insert(s.data.end(), static_cast<size_t>(*n), static_cast<uint8_t>(fill));
    }
    return {};
  }
  // Emits the operand count and then each register number as 32-bit words. Example: ".regs $m0,
  // $m7" gives the words 2, 0 and 7.
  if (name == ".regs") {
    if (ops.empty()) return error(".regs needs registers");
    auto section = writable_section();
    if (!section) return std::unexpected(section.error());
    emit(ops.size(), 4);
    for (std::string_view op : ops) {
      auto n = op.starts_with("$m") ? parse_integer(op.substr(2)) : std::nullopt;
      // `parse_integer` accepts a sign, so an explicit check keeps "$m+3" and "$m-0" out; the
      // number must be 0 to 15.
      if (!n || *n < 0 || *n > 15 || op.size() < 3 || op[2] == '-' || op[2] == '+') {
        return error(fmt::format("invalid worker register {}", op));
      }
      emit(static_cast<uint64_t>(*n), 4);
    }
    return {};
  }
  // Records a relocation of the given type at the current offset without emitting any bytes, so it
  // patches whatever the following directives write there.
  if (name == ".reloc") {
    if (auto r = need(2); !r) return r;
    auto type = parse_integer(ops[0]);
    if (!type || *type < 0 || *type > 255) return error("invalid relocation type");
    auto e = parse_symbol_expression(ops[1]);
    if (!e) return error(fmt::format("invalid relocation target {}", ops[1]));
    auto section = writable_section();
    if (!section) return std::unexpected(section.error());
    (*section)->relocations.push_back({(*section)->size(), static_cast<uint32_t>(*type), *e, line_});
    reference(e->name);
    return {};
  }
  // `.set name, value` defines an absolute symbol. The value must lie in INT32_MIN..UINT32_MAX
  // because `finish` stores it as a 32-bit symbol value, where -1 becomes 0xFFFFFFFF.
  if (name == ".set") {
    if (auto r = need(2); !r) return r;
    std::string symbol(ops[0]);
    if (!is_identifier(symbol)) return error(fmt::format("invalid symbol name {}", symbol));
    auto v = parse_integer(ops[1]);
    if (!v || *v < INT32_MIN || *v > UINT32_MAX) return error(fmt::format("invalid value of {}", symbol));
    if (labels_.contains(symbol) || absolutes_.contains(symbol)) {
      return error(fmt::format("symbol {} is defined twice", symbol));
    }
    absolutes_[symbol] = *v;
    return {};
  }
  return error(fmt::format("unknown directive {}", name));
}

// Peels off every leading "name:" label, so "a: b: .word 1" defines a and b at the same offset
// before the `.word` runs. '#' starts a comment only here, after any labels, because `run` takes a
// line that begins with '#' as a line marker. Anything else that does not start with '.' is an
// error.
std::expected<void, AssemblyError> Assembler::statement(std::string_view s) {
  s = trim(s);
  while (!s.empty()) {
    if (s[0] == '#') return {};  // a comment
    size_t n = 0;
    while (n < s.size() && identifier_char(s[n])) ++n;
    // The colon must follow the name directly: "x :" is not a label and ends in the error below.
    if (n > 0 && n < s.size() && s[n] == ':') {
      if (auto r = define_label(std::string(s.substr(0, n))); !r) return r;
      s = trim(s.substr(n + 1));
      continue;
    }
    if (s[0] != '.') return error(fmt::format("expected a directive or a label: {}", s));
    size_t end = 1;
    while (end < s.size() && identifier_char(s[end])) ++end;
    return directive(s.substr(0, end), s.substr(end));
  }
  return {};
}

std::expected<std::vector<uint8_t>, AssemblyError> Assembler::run(std::string_view text) {
  size_t start = 0;
  size_t next_line = 1;
  // Using `<=` also processes a last line with no newline, and for text that ends in '\n' one
  // empty line that does nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    line_ = next_line++;

    // Line markers of the preprocessor: # <line> "<file>" [flags]
    if (line.starts_with('#')) {
      std::string_view rest = trim(line.substr(1));
      size_t digits = 0;
      while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
      if (digits > 0) {
        auto number = parse_integer(rest.substr(0, digits));
        std::string_view after = trim(rest.substr(digits));
        if (number && after.starts_with('"')) {
          size_t close = after.find('"', 1);
          if (close != std::string_view::npos) {
            current_file_ = std::string(after.substr(1, close - 1));
            next_line = static_cast<size_t>(*number);
          }
        }
      }
      continue;
    }

    // Quote state is kept per line so a ';' inside "..." does not split. Reaching `i ==
    // line.size()` flushes the last piece; empty pieces are harmless because `statement` accepts
    // them.
    bool quoted = false;
    size_t piece = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] == '"') quoted = !quoted;
      if (i == line.size() || (line[i] == ';' && !quoted)) {
        if (auto r = statement(line.substr(piece, i - piece)); !r) return std::unexpected(r.error());
        piece = i + 1;
      }
    }
  }
  return finish();
}

// The writer receives sections in creation order. Symbols follow: the file symbol, one section
// symbol per section, declared locals, unexported `.set` names, global and weak names in
// declaration order, and then undefined names. This keeps all locals before the others.
std::expected<std::vector<uint8_t>, AssemblyError> Assembler::finish() {
  line_ = 0;
  obj::ObjectWriter writer;
  std::vector<uint16_t> section_index;
  for (SectionState& s : sections_) {
    uint16_t index = s.nobits ? writer.add_nobits(s.name, s.flags, s.alignment, s.nobits_size)
                              : writer.add_section(s.name, obj::sht_progbits, s.flags, s.alignment, s.data);
    section_index.push_back(index);
  }

  std::map<std::string, uint32_t> symbol_index;
  writer.add_symbol({file_, 0, 0, obj::stt_file, obj::stb_local, obj::shn_abs});
  std::vector<uint32_t> section_symbol;
  for (uint16_t index : section_index) {
    section_symbol.push_back(writer.add_symbol({"", 0, 0, obj::stt_section, obj::stb_local, index}));
  }

  // A label becomes a section-relative symbol and a `.set` name becomes an absolute one. A local
  // that is neither is an error, while a global or weak name that is neither gets its undefined
  // symbol in the later pass. The type defaults to notype.
  auto add_defined = [&](const std::string& name, uint8_t binding) -> std::expected<void, AssemblyError> {
    uint8_t type = types_.contains(name) ? types_[name] : obj::stt_notype;
    if (auto l = labels_.find(name); l != labels_.end()) {
      symbol_index[name] = writer.add_symbol({name, l->second.offset, 0, type, binding, section_index[l->second.section]});
    } else if (auto a = absolutes_.find(name); a != absolutes_.end()) {
      symbol_index[name] =
          writer.add_symbol({name, static_cast<uint32_t>(a->second), 0, type, binding, obj::shn_abs});
    } else if (binding == obj::stb_local) {
      return error(fmt::format("local symbol {} is not defined", name));
    }
    return {};
  };

  // Locals first: declared local symbols, then absolute symbols nobody exported.
  for (const std::string& name : declared_order_) {
    if (bindings_[name] != Binding::Local) continue;
    if (auto r = add_defined(name, obj::stb_local); !r) return std::unexpected(r.error());
  }
  // `std::map` iterates by name, so unexported absolutes enter the table sorted by name.
  // Undeclared labels get no symbol of their own.
  for (const auto& [name, value] : absolutes_) {
    if (!bindings_.contains(name)) {
      if (auto r = add_defined(name, obj::stb_local); !r) return std::unexpected(r.error());
    }
  }
  for (const std::string& name : declared_order_) {
    Binding b = bindings_[name];
    if (b == Binding::Local) continue;
    if (auto r = add_defined(name, b == Binding::Weak ? obj::stb_weak : obj::stb_global); !r) {
      return std::unexpected(r.error());
    }
  }
  // Undefined: referenced or declared names that nothing here defines.
  std::vector<std::string> undefined = referenced_order_;
  // References come first, then declarations. A name in both lists is added once, because the
  // `symbol_index` check sees the earlier insertion, and an undefined weak declaration stays weak.
  for (const std::string& name : declared_order_) undefined.push_back(name);
  for (const std::string& name : undefined) {
    if (symbol_index.contains(name) || labels_.contains(name) || absolutes_.contains(name)) continue;
    uint8_t binding = bindings_.contains(name) && bindings_[name] == Binding::Weak ? obj::stb_weak : obj::stb_global;
    symbol_index[name] = writer.add_symbol({name, 0, 0, obj::stt_notype, binding, obj::shn_undef});
  }

  // A declared or undefined name resolves to its own symbol. A label with no symbol is relocated
  // against its section symbol, with its offset added to the addend. Example: `.word buf + 4` with
  // buf at offset 16 of .data gives the .data section symbol and addend 20.
  for (size_t i = 0; i < sections_.size(); ++i) {
    for (const SectionState::Relocation& r : sections_[i].relocations) {
      line_ = r.line;
      uint32_t symbol;
      int64_t addend = r.target.addend;
      if (auto s = symbol_index.find(r.target.name); s != symbol_index.end()) {
        symbol = s->second;
      } else if (auto l = labels_.find(r.target.name); l != labels_.end()) {
        // A label private to this file: relocate against its section.
        symbol = section_symbol[l->second.section];
        addend += l->second.offset;
      } else {
        return error(fmt::format("unresolved symbol {}", r.target.name));
      }
      // The writer stores addends as int32, so a sum that falls outside that range is refused.
      if (addend < INT32_MIN || addend > INT32_MAX) return error("relocation addend out of range");
      writer.add_relocation(section_index[i], {r.offset, r.type, symbol, static_cast<int32_t>(addend)});
    }
  }
  return writer.finish();
}

}  // namespace

// Formats the error as "file:line: message".
std::string AssemblyError::text() const { return fmt::format("{}:{}: {}", file, line, message); }

// A fresh `Assembler` per call; `file_name` names the object's file symbol and is the file that
// errors report until a line marker changes it.
std::expected<std::vector<uint8_t>, AssemblyError> assemble(std::string_view text, std::string_view file_name) {
  Assembler a(file_name);
  return a.run(text);
}

}  // namespace vyr_sdk

/*
 * Formats package-build errors from a private per-kind table that gives each kind its debug name,
 * the phrase printed before the inner message, and whether the inner error is reported as the
 * cause. message, debug_fmt and cause read that table for the kinds that hold an inner error. The
 * two limit kinds keep their counts in a_ and b_, and Invalid keeps text_, so these kinds are
 * formatted inline instead. A memory-layout refusal converts implicitly into Invalid, carrying the
 * refusal's message as its text.
 */
#include "vyr_codegen/package/error.hpp"

namespace vyr_codegen::package {

namespace {

// Formatting data for one kind: name is the debug tuple name, and inner_is_cause decides whether
// cause() exposes the wrapped error.
struct Form {
  std::string_view name;
  std::string_view prefix;  // before the inner message; none for pass-through variants
  bool inner_is_cause;
};

// The switch lists every Kind with no default, so a kind without a case here falls through to the
// trailing return and gets an empty name, an empty prefix and no cause.
Form form(PackageBuildError::Kind kind) {
  using K = PackageBuildError::Kind;
  switch (kind) {
    case K::Topology: return {"Topology", "", false};
    case K::Instruction: return {"Instruction", "", false};
    case K::ExchangeTransferLimitExceeded: return {"ExchangeTransferLimitExceeded", "", false};
    case K::ExchangeBudgetExceeded: return {"ExchangeBudgetExceeded", "", false};
    case K::Codegen: return {"Codegen", "code generation failed: ", true};
    case K::Elf: return {"Elf", "ELF processing failed: ", true};
    case K::Exchange: return {"Exchange", "exchange encoding failed: ", true};
    case K::Package: return {"Package", "package construction failed: ", true};
    case K::Io: return {"Io", "I/O error: ", true};
    // Integer wraps a conversion error but prints its message with no prefix and reports no cause.
    case K::Integer: return {"Integer", "", false};
    // message spells out the Invalid prefix itself and never reads this entry; Invalid has no
    // inner error, so inner_is_cause must stay false.
    case K::Invalid: return {"Invalid", "invalid package build: ", false};
    case K::Planning: return {"Planning", "planning failed: ", true};
    case K::Program: return {"Program", "", false};
    case K::Low: return {"Low", "tile scheduling failed: ", true};
    case K::Kernel: return {"Kernel", "kernel planning failed: ", true};
    case K::Placement: return {"Placement", "placement failed: ", true};
    case K::ExchangeLowering: return {"ExchangeLowering", "exchange lowering failed: ", true};
    case K::TileLowering: return {"TileLowering", "tile-program lowering failed: ", true};
    case K::Storage: return {"Storage", "storage layout failed: ", true};
  }
  return {"", "", false};
}

}  // namespace

// Only the refusal's message text is kept, so the refusal itself is reachable through neither
// inner() nor cause().
PackageBuildError::PackageBuildError(const memory::MemoryLayoutError& error) : kind_(Kind::Invalid) {
  text_ = error.message();
}

// The two limit kinds share a_ and b_; the header accessors return them only for the matching
// kind.
PackageBuildError PackageBuildError::exchange_transfer_limit_exceeded(uint64_t transfers, uint64_t limit) {
  PackageBuildError e(Kind::ExchangeTransferLimitExceeded);
  e.a_ = transfers;
  e.b_ = limit;
  return e;
}

PackageBuildError PackageBuildError::exchange_budget_exceeded(uint64_t bytes, uint64_t budget) {
  PackageBuildError e(Kind::ExchangeBudgetExceeded);
  e.a_ = bytes;
  e.b_ = budget;
  return e;
}

PackageBuildError PackageBuildError::invalid(std::string text) {
  PackageBuildError e(Kind::Invalid);
  e.text_ = std::move(text);
  return e;
}

// Copies the view into an owned string, so the error does not depend on the caller's buffer.
PackageBuildError invalid(std::string_view text) { return PackageBuildError::invalid(std::string(text)); }

std::string PackageBuildError::message() const {
  switch (kind_) {
    case Kind::ExchangeTransferLimitExceeded:
      return fmt::format("exchange transfer count exceeds per-tile limit: {} fragments, limit {}", a_, b_);
    case Kind::ExchangeBudgetExceeded:
      return fmt::format("exchange tables exceed per-tile budget: {} bytes, limit {} bytes", a_, b_);
    case Kind::Invalid: return "invalid package build: " + text_;
    case Kind::Program: {
      // The mid program's own message is its debug form; a layout refusal
      // reads as the layout message, a structural one gets a phrase.
      const auto* program = inner_->as<mid::ProgramError>();
      // The inner error is read as a ProgramError; when it has no invalid message it is treated as
      // a layout error, e.g. a layout refusal for an empty tile group prints only "layout has an
      // empty tile group".
      if (const std::string* text = program->invalid_message()) return "invalid mid program: " + *text;
      return program->layout_error()->message();
    }
    // Every remaining kind must hold inner_; pass-through kinds have an empty prefix, and Storage,
    // for example, prints "storage layout failed: " followed by the inner message.
    default: return std::string(form(kind_).prefix) + inner_->message();
  }
}

void PackageBuildError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind_) {
    case Kind::ExchangeTransferLimitExceeded:
      w.record("ExchangeTransferLimitExceeded").field("transfers", a_).field("limit", b_).finish();
      break;
    case Kind::ExchangeBudgetExceeded:
      w.record("ExchangeBudgetExceeded").field("bytes", a_).field("budget", b_).finish();
      break;
    case Kind::Invalid: w.tuple("Invalid").field(text_).finish(); break;
    // Prints as Name(inner debug form), e.g. Low(IdOverflow) or Topology(Tile(1472)).
    default: w.tuple(form(kind_).name).field(*inner_).finish(); break;
  }
}

const vyr_support::Error* PackageBuildError::cause() const {
  // Topology, Instruction, Integer and Program hold an inner error but return no cause, so it is
  // reachable only through inner().
  if (!form(kind_).inner_is_cause) return nullptr;
  return &inner_->get();
}

}  // namespace vyr_codegen::package

/*
 * Implements the debug output of the supervisor program types, and the message, debug form and
 * cause of CodegenError. Each debug_fmt writes a named record with its fields in declaration
 * order, or a named tuple for a single-value alternative. Types that hold a variant take the
 * printed name from the active alternative. CodegenError turns its variant index straight into its
 * Kind, so the order of inner_'s alternatives and the order of the enum values must stay the same.
 */
#include "vyr_codegen/supervisor.hpp"

namespace vyr_codegen::supervisor {

void TileAddress::debug_fmt(vyr_support::DebugWriter& w) const {
  // Absolute prints as a one-field tuple and Relative as a record naming pointer and offset; there
  // are only these two alternatives, so the std::get below cannot fail.
  if (const auto* a = std::get_if<Absolute>(&value)) {
    w.tuple("Absolute").field(a->address).finish();
    return;
  }
  const auto& r = std::get<Relative>(value);
  w.record("Relative").field("pointer", r.pointer).field("offset", r.offset).finish();
}

void RepeatPointer::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("RepeatPointer").field("initial", initial).field("stride", stride).finish();
}

void PlacedExchangeRow::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("PlacedExchangeRow").field("words", words).field("address", address).finish();
}

uint32_t ExchangePatch::word() const {
  // Table and Arithmetic both have a word field, so one generic lambda serves either alternative;
  // for a Table patch the result is the index of the row word, not a word of the table.
  return std::visit([](const auto& p) { return p.word; }, value);
}

void ExchangePatch::debug_fmt(vyr_support::DebugWriter& w) const {
  if (const auto* t = std::get_if<Table>(&value)) {
    w.record("Table").field("table", t->table).field("word", t->word).finish();
    return;
  }
  const auto& a = std::get<Arithmetic>(value);
  w.record("Arithmetic").field("base", a.base).field("stride", a.stride).field("word", a.word).finish();
}

void ExchangeSetupPatch::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ExchangeSetupPatch").field("offsets", offsets).field("values", values).finish();
}

void ExchangeStep::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ExchangeStep")
      .field("row", row)
      .field("patches", patches)
      .field("setup", setup)
      .field("control_a6", control_a6)
      .field("sample_before", sample_before)
      .field("sample_after", sample_after)
      .field("outgoing_base", outgoing_base)
      .field("control_a0", control_a0)
      .field("control_a1", control_a1)
      .field("incoming_base", incoming_base)
      .field("active", active)
      .field("preserve_bases", preserve_bases)
      .field("boundary", boundary)
      .field("control_a3", control_a3)
      .finish();
}

void TileStep::Compute::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Compute")
      .field("symbol", symbol)
      .field("address", address)
      .field("addresses", addresses)
      .field("scalars", scalars)
      .field("sample_before", sample_before)
      .field("sample_after", sample_after)
      .finish();
}

// Defaulted here and not in the class, because Repeat holds TileStep values in body and TileStep
// is complete only after Repeat's definition; the comparison recurses through the body steps.
bool TileStep::Repeat::operator==(const Repeat&) const = default;

void TileStep::Repeat::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Repeat")
      .field("pointers", pointers)
      .field("body", body)
      .field("sample_before", sample_before)
      .field("sample_after", sample_after)
      .field("count", count)
      .finish();
}

void TileStep::Checkpoint::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Checkpoint")
      .field("sample_before", sample_before)
      .field("sample_after", sample_after)
      .field("operation", operation)
      .field("breakpoint", breakpoint)
      .finish();
}

bool TileStep::sampled() const {
  // Every alternative, Checkpoint included, carries both sample fields, so a Checkpoint with a
  // sample also counts as sampled.
  return std::visit([](const auto& s) { return s.sample_before.has_value() || s.sample_after.has_value(); }, value);
}

void TileStep::debug_fmt(vyr_support::DebugWriter& w) const {
  std::visit(
      [&](const auto& s) {
        // ExchangeStep's own record is named ExchangeStep, so it is wrapped in an Exchange tuple;
        // Compute, Repeat and Checkpoint already print under their alternative names.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(s)>, Exchange>) {
          w.tuple("Exchange").field(s).finish();
        } else {
          w.value(s);
        }
      },
      value);
}

void TileProgram::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("TileProgram").field("steps", steps).field("tile", tile).finish();
}

void HostPhase::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("HostPhase").field("descriptor", descriptor).field("program", program).field("active", active).finish();
}

void HostProgram::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("HostProgram").field("weights", weights).field("inputs", inputs).field("outputs", outputs).finish();
}

void EmitOptions::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("EmitOptions")
      .field("start_sample", start_sample)
      .field("end_sample", end_sample)
      .field("code_address", code_address)
      .field("invocations", invocations)
      .finish();
}

void GeneratedProgram::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("GeneratedProgram").field("code", code).field("rows", rows).finish();
}

std::string CodegenError::text() const {
  // Only the Invalid alternative holds a string; the other kinds give an empty string.
  if (const auto* t = std::get_if<std::string>(&inner_)) return *t;
  return {};
}

std::string CodegenError::message() const {
  switch (kind()) {
    case Kind::Instruction:
      // An instruction error passes its own message through with no added prefix, while exchange
      // and validation errors get a prefix naming their stage.
      return std::get<vyr_target::vyr21::instruction::InstructionError>(inner_).message();
    case Kind::Exchange:
      return "exchange encoding failed: " + std::get<exchange::program::ExchangeError>(inner_).message();
    case Kind::Invalid: return "invalid tile program: " + text();
  }
  return {};
}

void CodegenError::debug_fmt(vyr_support::DebugWriter& w) const {
  switch (kind()) {
    case Kind::Instruction:
      w.tuple("Instruction").field(std::get<vyr_target::vyr21::instruction::InstructionError>(inner_)).finish();
      break;
    case Kind::Exchange:
      w.tuple("Exchange").field(std::get<exchange::program::ExchangeError>(inner_)).finish();
      break;
    case Kind::Invalid: w.tuple("Invalid").field(text()).finish(); break;
  }
}

// Only an exchange error is reported as a cause, so a cause chain ends here for Instruction and
// Invalid errors.
const vyr_support::Error* CodegenError::cause() const {
  if (const auto* e = std::get_if<exchange::program::ExchangeError>(&inner_)) return e;
  return nullptr;
}

}  // namespace vyr_codegen::supervisor

/*
 * Checks a tile program before emission and stops at the first invalid step, while gathering the
 * word tables its steps place into one address-keyed map. program checks the invocation count and
 * the host phases, then walks the top-level steps outside any repeat. validate_steps sends each
 * step to its own check, and check_repeat re-enters it for the body with the repeat's pointer
 * count and iteration count, and with patches allowed. All steps share one TableMap, so a later
 * step that conflicts with an earlier placement fails.
 */
#include "vyr_codegen/supervisor/validate.hpp"

#include <set>

#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_codegen/supervisor/words.hpp"

namespace vyr_codegen::supervisor::validate {

namespace {

namespace row = exchange::program::row;

// An absolute address is always available. A relative one is available only inside a repeat whose
// pointer count is above its index, so two pointers allow indices 0 and 1.
bool pointer_available(const TileAddress& address, bool in_repeat, size_t pointers) {
  const auto* relative = std::get_if<TileAddress::Relative>(&address.value);
  return relative == nullptr || (in_repeat && relative->pointer < pointers);
}

// A table may be placed by several steps, but one address never holds two
// different word lists.
CodegenResult<void> place(const PlacedExchangeRow& table, TableMap& tables) {
  // try_emplace keeps the first list stored at an address. The identical list placed again is
  // accepted, but any other list fails, even a longer one that shares a prefix.
  const auto [at, inserted] = tables.try_emplace(table.address, table.words);
  if (!inserted && at->second != table.words) return invalid_program("different exchange rows share an address");
  return {};
}

CodegenResult<void> check_exchange(const ExchangeStep& step, bool in_repeat, size_t pointers, bool patches_allowed,
                                   uint32_t count, TableMap& tables) {
  const std::vector<uint32_t>& words = step.row.words;
  const size_t n = words.size();
  bool timed = n != 0 && step.row.address % 4 == 0 && words.back() == row::return_word &&
               (words.front() == words::boundary_sync) == step.boundary;
  // The idle handshake may appear nowhere, and the boundary sync only as the first word of a
  // boundary step.
  for (size_t i = 0; timed && i < n; ++i) {
    const bool boundary_first = i == 0 && step.boundary;
    if (words[i] == words::idle_handshake || (words[i] == words::boundary_sync && !boundary_first)) timed = false;
  }
  if (!timed) return invalid_program("exchange phase has an invalid boundary or timed program");
  // A step is active exactly when its row has a word besides the return and the leading boundary
  // word: {bsync, ret} is inactive and {bsync, send, ret} is active.
  if (step.active != (step.boundary ? n > 2 : n > 1)) {
    return invalid_program("exchange participation does not match timed program");
  }
  if (step.outgoing_base) {
    if (step.preserve_bases) return invalid_program("exchange base relocation conflicts with preserved bases");
    if (!pointer_available(*step.outgoing_base, in_repeat, pointers)) {
      return invalid_program("compute address refers to an unavailable repeat pointer");
    }
  }
  if (step.setup &&
      (step.setup->offsets.words.empty() || step.setup->offsets.words.size() != step.setup->values.words.size())) {
    return invalid_program("exchange setup patch has an invalid shape");
  }
  std::set<uint32_t> patched;
  for (const ExchangePatch& patch : step.patches) {
    // A patch fails if its word was already patched in this step, if patches are not allowed here,
    // or if its index is past the row; a 3-word row allows indices 0 to 2.
    bool sound = patched.insert(patch.word()).second && patches_allowed && patch.word() < n;
    if (const auto* t = std::get_if<ExchangePatch::Table>(&patch.value)) {
      // A table patch holds one word per iteration, so its length must equal the repeat count.
      sound = sound && t->table.words.size() == count && t->table.address % 4 == 0;
    }
    if (!sound) return invalid_program("exchange patch has invalid shape or address");
  }
  // Tables are placed only once every check on the step has passed, in this order: the row, the
  // setup offsets, the setup values, then the patch tables.
  if (auto r = place(step.row, tables); !r) return r;
  if (step.setup) {
    if (auto r = place(step.setup->offsets, tables); !r) return r;
    if (auto r = place(step.setup->values, tables); !r) return r;
  }
  for (const ExchangePatch& patch : step.patches) {
    if (const auto* t = std::get_if<ExchangePatch::Table>(&patch.value)) {
      if (auto r = place(t->table, tables); !r) return r;
    }
  }
  return {};
}

CodegenResult<void> check_compute(const TileStep::Compute& step, bool in_repeat, size_t pointers) {
  if (step.symbol.empty()) return invalid_program("compute symbol is empty");
  const size_t operands = step.addresses.size() + step.scalars.size();
  if (operands == 0 || operands > max_call_operands) {
    return invalid_program(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported",
                                       step.symbol, operands, max_call_operands));
  }
  bool available = pointer_available(step.address, in_repeat, pointers);
  for (const TileAddress& a : step.addresses) available = available && pointer_available(a, in_repeat, pointers);
  if (!available) return invalid_program("compute address refers to an unavailable repeat pointer");
  return {};
}

CodegenResult<void> check_repeat(const TileStep::Repeat& step, bool in_repeat, TableMap& tables) {
  // This is checked first, so a nested repeat fails before its own count or pointers are looked
  // at.
  if (in_repeat) return invalid_program("nested finalized repeats are not yet supported");
  if (step.count == 0) return invalid_program("repeat count must be nonzero");
  if (step.pointers.size() > max_repeat_pointers) return invalid_program("too many repeat pointers");
  return validate_steps(step.body, true, step.pointers.size(), true, step.count, tables);
}

}  // namespace

CodegenResult<void> validate_steps(std::span<const TileStep> steps, bool in_repeat, size_t pointers,
                                   bool patches_allowed, uint32_t count, TableMap& tables) {
  for (const TileStep& step : steps) {
    CodegenResult<void> checked;
    if (const auto* e = std::get_if<TileStep::Exchange>(&step.value)) {
      checked = check_exchange(*e, in_repeat, pointers, patches_allowed, count, tables);
    } else if (const auto* c = std::get_if<TileStep::Compute>(&step.value)) {
      checked = check_compute(*c, in_repeat, pointers);
    } else if (const auto* r = std::get_if<TileStep::Repeat>(&step.value)) {
      checked = check_repeat(*r, in_repeat, tables);
    } else if (std::get<TileStep::Checkpoint>(step.value).breakpoint > 1) {
      checked = invalid_program("checkpoint breakpoint must be zero or one");
    }
    if (!checked) return checked;
  }
  return {};
}

CodegenResult<std::vector<PlacedExchangeRow>> program(const TileProgram& program, const HostProgram& host,
                                                      const EmitOptions& options) {
  // This is checked before the host phases, so a zero count is the error reported even when a host
  // phase is also invalid.
  if (options.invocations == 0) return invalid_program("invocation count must be nonzero");
  for (const auto* phases : {&host.weights, &host.inputs, &host.outputs}) {
    for (const HostPhase& phase : *phases) {
      if (phase.active && !phase.descriptor) return invalid_program("active host phase has no run table");
    }
  }
  TableMap tables;
  if (auto r = validate_steps(program.steps, false, 0, false, 0, tables); !r) return std::unexpected(r.error());
  std::vector<PlacedExchangeRow> rows;
  rows.reserve(tables.size());
  // Map iteration follows key order, so the rows come out ascending by address, each address once.
  for (auto& [address, words] : tables) rows.push_back({std::move(words), address});
  return rows;
}

}  // namespace vyr_codegen::supervisor::validate

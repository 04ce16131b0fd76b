// The supervisor program of one tile before machine code exists: its steps
// (exchange phases, routine calls, repeat loops, checkpoints), the host
// exchange phases around them, the options of code emission and the error of
// validation and emission. Validation lives in `supervisor/validate`, code
// emission in `supervisor/emit`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_target/vyr21/instruction.hpp"

namespace vyr_codegen::supervisor {

// A tile SRAM byte address operand: the address itself, or the current value
// of repeat pointer `pointer` of the enclosing repeat plus a signed offset.
struct TileAddress {
  struct Absolute {
    uint32_t address = 0;
    bool operator==(const Absolute&) const = default;
  };
  struct Relative {
    uint16_t pointer = 0;
    int32_t offset = 0;
    bool operator==(const Relative&) const = default;
  };

  std::variant<Absolute, Relative> value;

  static TileAddress absolute(uint32_t address) { return {Absolute{address}}; }
  static TileAddress relative(uint16_t pointer, int32_t offset) { return {Relative{pointer, offset}}; }

  bool operator==(const TileAddress&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A pointer of a repeat loop: its value in the first iteration, and what is
// added to it after every iteration.
struct RepeatPointer {
  uint32_t initial = 0;
  uint32_t stride = 0;

  bool operator==(const RepeatPointer&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A table of words at a fixed tile address: an exchange row, or any table the
// supervisor code reads.
struct PlacedExchangeRow {
  std::vector<uint32_t> words;
  uint32_t address = 0;

  bool operator==(const PlacedExchangeRow&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// A rewrite of one row word at the start of every repeat iteration: in
// iteration k the word becomes `table.words[k]`, or `base + k * stride`
// (wrapping).
struct ExchangePatch {
  struct Table {
    PlacedExchangeRow table;
    uint32_t word = 0;
    bool operator==(const Table&) const = default;
  };
  struct Arithmetic {
    uint32_t base = 0;
    uint32_t stride = 0;
    uint32_t word = 0;
    bool operator==(const Arithmetic&) const = default;
  };

  std::variant<Table, Arithmetic> value;

  static ExchangePatch table(PlacedExchangeRow table, uint32_t word) { return {Table{std::move(table), word}}; }
  static ExchangePatch arithmetic(uint32_t base, uint32_t stride, uint32_t word) {
    return {Arithmetic{base, stride, word}};
  }
  // The index of the rewritten word within the row.
  uint32_t word() const;

  bool operator==(const ExchangePatch&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Before a shared row is called, the word at byte offset `offsets.words[i]`
// from the row's address becomes `values.words[i]`, for every i.
struct ExchangeSetupPatch {
  PlacedExchangeRow offsets;
  PlacedExchangeRow values;

  bool operator==(const ExchangeSetupPatch&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Taking part in one exchange phase: the tile's row, called as a subroutine,
// and the exchange control registers written before it.
struct ExchangeStep {
  PlacedExchangeRow row;
  std::vector<ExchangePatch> patches;  // only inside a repeat body
  std::optional<ExchangeSetupPatch> setup;
  std::optional<uint32_t> control_a6;
  std::optional<uint32_t> sample_before{};
  std::optional<uint32_t> sample_after{};
  // Absent: the outgoing base is written from supervisor register 15.
  std::optional<TileAddress> outgoing_base;
  std::optional<uint16_t> control_a0;
  std::optional<uint16_t> control_a1;
  uint32_t incoming_base = 0;
  bool active = false;
  bool preserve_bases = false;
  // The row starts with the boundary synchronisation word.
  bool boundary = false;
  uint8_t control_a3 = 0;  // written only when nonzero

  bool operator==(const ExchangeStep&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One step of a tile program.
struct TileStep {
  using Exchange = ExchangeStep;

  // A call of one device routine (a kernel or a copy routine). `address` is
  // the primary operand (the output or destination), `addresses` the further
  // operands in register order, then the scalar arguments. A present sample
  // field stores a cycle-counter sample at that tile address just before or
  // after the call.
  struct Compute {
    std::string symbol;
    TileAddress address;
    std::vector<TileAddress> addresses;
    std::vector<uint32_t> scalars;
    std::optional<uint32_t> sample_before{};
    std::optional<uint32_t> sample_after{};

    bool operator==(const Compute&) const = default;
    void debug_fmt(vyr_support::DebugWriter& w) const;
  };

  // A body run `count` times; relative addresses in the body refer to the
  // pointers by index. Bodies hold no further repeat.
  struct Repeat {
    std::vector<RepeatPointer> pointers;
    std::vector<TileStep> body;
    std::optional<uint32_t> sample_before{};
    std::optional<uint32_t> sample_after{};
    uint32_t count = 1;

    bool operator==(const Repeat&) const;
    void debug_fmt(vyr_support::DebugWriter& w) const;
  };

  // A diagnostic stop after one source graph operation. Its sample fields are
  // never emitted.
  struct Checkpoint {
    std::optional<uint32_t> sample_before{};
    std::optional<uint32_t> sample_after{};
    uint32_t operation = 0;
    uint8_t breakpoint = 0;  // 0 or 1

    bool operator==(const Checkpoint&) const = default;
    void debug_fmt(vyr_support::DebugWriter& w) const;
  };

  std::variant<Exchange, Compute, Repeat, Checkpoint> value;

  // Whether either sample field is present.
  bool sampled() const;

  bool operator==(const TileStep&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The supervisor program of logical tile `tile`, run once per invocation.
struct TileProgram {
  std::vector<TileStep> steps;
  uint16_t tile = 0;

  bool operator==(const TileProgram&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// One host exchange phase of a tile. `program` is the tile's own exchange
// program when active, the shared idle program otherwise; an active phase
// needs its run table (`descriptor`).
struct HostPhase {
  std::optional<uint32_t> descriptor;
  uint32_t program = 0;
  bool active = false;

  bool operator==(const HostPhase&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The host exchange phases of one tile: `weights` once before the invocation
// loop, `inputs` at the start and `outputs` at the end of every invocation.
struct HostProgram {
  std::vector<HostPhase> weights;
  std::vector<HostPhase> inputs;
  std::vector<HostPhase> outputs;

  bool operator==(const HostProgram&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct EmitOptions {
  // Cycle sample after the input phases of every invocation.
  std::optional<uint32_t> start_sample;
  // Cycle sample after the last step of every invocation.
  std::optional<uint32_t> end_sample;
  // Tile address of the first code word; every code-relative target is
  // computed from it.
  uint32_t code_address = 0;
  uint32_t invocations = 1;  // nonzero

  bool operator==(const EmitOptions&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// Symbol name to tile address, from the linked runtime and kernels.
using SymbolMap = std::map<std::string, uint32_t>;

// A tile's supervisor code (little-endian words) and the tables it reads, in
// ascending address order.
struct GeneratedProgram {
  std::vector<uint8_t> code;
  std::vector<PlacedExchangeRow> rows;

  bool operator==(const GeneratedProgram&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

class CodegenError final : public vyr_support::Error {
 public:
  enum class Kind : uint8_t { Instruction, Exchange, Invalid };

  CodegenError(vyr_target::vyr21::instruction::InstructionError e)  // NOLINT: implicit wrapping
      : inner_(std::move(e)) {}
  CodegenError(exchange::program::ExchangeError e) : inner_(std::move(e)) {}  // NOLINT
  static CodegenError invalid(std::string text) { return CodegenError(std::move(text)); }

  Kind kind() const { return static_cast<Kind>(inner_.index()); }
  // The text of an `Invalid` error, empty for the other kinds.
  std::string text() const;

  std::string message() const override;
  void debug_fmt(vyr_support::DebugWriter& w) const override;
  const vyr_support::Error* cause() const override;
  bool operator==(const CodegenError&) const = default;

 private:
  explicit CodegenError(std::string text) : inner_(std::move(text)) {}
  std::variant<vyr_target::vyr21::instruction::InstructionError, exchange::program::ExchangeError, std::string>
      inner_;
};

template <class T>
using CodegenResult = std::expected<T, CodegenError>;

inline std::unexpected<CodegenError> invalid_program(std::string text) {
  return std::unexpected(CodegenError::invalid(std::move(text)));
}

}  // namespace vyr_codegen::supervisor

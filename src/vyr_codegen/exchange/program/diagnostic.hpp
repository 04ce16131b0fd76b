// The row decoder: reads exchange instruction words back into timed
// instructions (operation, word index, address when the row's base is known,
// start and end cycle from the phase-entry sync), renders them for people,
// and checks a freshly encoded row against the schedule it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vyr_codegen/exchange/program/error.hpp"
#include "vyr_codegen/exchange/program/schedule.hpp"
#include "vyr_support/debug.hpp"

namespace vyr_codegen::exchange::program::diagnostic {

enum class IncomingControlStream : uint8_t { Pic = 0, Xpic = 1 };
enum class SendEncoding : uint8_t { Explicit = 0, Offset = 1, Pic = 2, PicPair = 3 };

void debug_fmt(vyr_support::DebugWriter& w, IncomingControlStream stream);
void debug_fmt(vyr_support::DebugWriter& w, SendEncoding encoding);

struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  uint32_t value = 0;

  auto operator<=>(const IncomingControl&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

namespace op {
struct Delay {
  bool operator==(const Delay&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};
struct SetImmediate {
  uint8_t reg = 0;
  uint32_t value = 0;
  bool operator==(const SetImmediate&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};
struct WriteBase {
  bool incoming = false;
  uint8_t reg = 0;
  bool operator==(const WriteBase&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};
// A standalone PIC or XPIC control word.
struct Control {
  IncomingControl control;
  bool operator==(const Control&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};
struct Send {
  SendEncoding encoding = SendEncoding::Explicit;
  uint32_t words = 0;
  uint32_t raw_operand = 0;
  std::optional<uint8_t> send_control;
  // For a SENDPICP the XPIC control, then the PIC control.
  std::vector<IncomingControl> controls;
  bool operator==(const Send&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};
struct Sync {
  uint8_t byte = 0;
  bool operator==(const Sync&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};
struct Return {
  bool operator==(const Return&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};
struct Unknown {
  uint32_t word = 0;
  bool operator==(const Unknown&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};
}  // namespace op

using PlanOperation =
    std::variant<op::Delay, op::SetImmediate, op::WriteBase, op::Control, op::Send, op::Sync, op::Return, op::Unknown>;

struct DecodedPlanInstruction {
  PlanOperation operation;
  // base address + 4 x word index, when the base is known.
  std::optional<uint32_t> address;
  uint32_t word_index = 0;
  uint32_t start = 0;
  uint32_t end = 0;

  // Bytes of the instruction: 8 for a SENDPICP, else 4.
  uint32_t size() const;
  // "<location> cycles=<start>..<end> <operation>", the location being the
  // address in hex or "word+<index>".
  std::string render() const;
  bool operator==(const DecodedPlanInstruction&) const = default;
};

struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;
  uint32_t total_cycles = 0;
  uint32_t word_count = 0;

  // Every instruction on its own line.
  std::string render() const;
  // At most 2 x context + 1 lines around the instruction at `address`, that
  // line marked with ">".
  std::string render_around_address(uint32_t address, size_t context) const;
};

// One decoded word or word pair: the operation, its word count and cycles.
struct DecodedWord {
  PlanOperation operation;
  uint32_t word_count = 1;
  uint32_t cycles = 0;
};
// Decodes the instruction that starts at word i.
ExchangeResult<DecodedWord> decode_word(std::span<const uint32_t> words, size_t i);

ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(std::span<const uint32_t> words,
                                                            std::optional<uint32_t> base_address);

// Decodes an encoded row and checks it against its tile's schedule: horizon,
// known words, outgoing base writes, incoming controls and send intervals.
// `check_tile_program` makes the same checks while it decodes, without
// keeping the decoded instructions, in lists that a caller checking many rows
// passes from one row to the next: phases validate every row they finish.
using TimedControl = std::pair<uint32_t, IncomingControl>;
struct SendInterval {
  uint32_t start = 0;
  uint32_t end = 0;
};
struct RowCheck {
  // What the row does: outgoing base writes (cycle, word), incoming controls
  // and the cycles during which it sends.
  std::vector<std::pair<uint32_t, uint32_t>> bases;
  std::vector<TimedControl> controls;
  std::vector<SendInterval> intervals;
  bool unknown = false;
  // What the schedule expects of it.
  std::vector<std::pair<uint32_t, uint32_t>> expected_bases;
  std::vector<TimedControl> expected_controls;

  void clear();
};
ExchangeResult<void> check_tile_program(uint16_t tile, const TileProgramSchedule& schedule,
                                        std::span<const uint32_t> words, RowCheck& lists);
ExchangeResult<PlanProgramDiagnostic> validate_tile_program(uint16_t tile, const TileProgramSchedule& schedule,
                                                            std::span<const uint32_t> words);

}  // namespace vyr_codegen::exchange::program::diagnostic

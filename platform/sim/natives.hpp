// Routines the card runs as its own code. Every routine of the device
// sources starts with a marker word; when supervisor code transfers control
// to a marker, the card runs the routine registered for it, from the
// supervisor's registers, the routine's parameter words after the marker and
// tile memory alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/tile.hpp"

namespace vyr_sim {

// The routine's view of the tile it runs on.
class NativeCall {
 public:
  NativeCall(Tile& tile, uint32_t entry) : tile_(tile), entry_(entry) {}

  Tile& tile() { return tile_; }
  const Tile& tile() const { return tile_; }
  TileMemory& memory() { return tile_.memory; }
  const TileMemory& memory() const { return tile_.memory; }
  // Address of the marker word.
  uint32_t entry() const { return entry_; }
  // Supervisor register $m`index`.
  uint32_t reg(uint32_t index) const { return tile_.context[0].m[index]; }
  // The routine's `index`-th parameter word (the words after the marker);
  // none when it lies outside tile memory.
  std::optional<uint32_t> parameter(uint32_t index) const;
  // [address, address + bytes) lies in tile memory and is aligned to `align`.
  bool accessible(uint64_t address, uint64_t bytes, uint32_t align) const;

 private:
  Tile& tile_;
  uint32_t entry_;
};

struct NativeOutcome {
  enum class Kind : uint8_t {
    Return,    // back through the link register of the call
    Continue,  // go on at `address` (a routine entered by a jump)
    Complete,  // the tile finished: halted at the routine's entry
    Fault,     // halted at the routine's entry with `exception`
  };
  Kind kind = Kind::Return;
  uint32_t address = 0;
  uint32_t exception = 0;
  std::string reason;
  uint64_t cycles = 1;

  static NativeOutcome returns(uint64_t cycles) { return {Kind::Return, 0, 0, {}, cycles}; }
  static NativeOutcome fault(uint32_t exception, std::string reason) {
    return {Kind::Fault, 0, exception, std::move(reason), 1};
  }
};

// The address of the routine's `index`-th parameter word.
uint64_t parameter_address(const NativeCall& call, uint32_t index);

// That word as a fault shows it: "at 0x{address} is 0x{word}", or "at
// 0x{address} lies outside tile memory".
std::string parameter_text(const NativeCall& call, uint32_t index);

// The target of a call word of the kernel form (0x18A00000 | target >> 2),
// as device code calls the routines it uses; none for any other word.
std::optional<uint32_t> call_target(std::optional<uint32_t> word);

// The fault of an operand span outside tile memory or misaligned, naming the
// routine.
NativeOutcome operand_fault(std::string_view routine, uint64_t address, uint64_t bytes);

// The fault of `routine`'s parameter `index` (counted from 1 in the text,
// `what` naming it) when that word is not `expected`; none when it is.
std::optional<NativeOutcome> expect_parameter(const NativeCall& call, std::string_view routine, uint32_t index,
                                              std::string_view what, uint32_t expected);

// How code reached the routine at the supervisor's pc: "called through
// $m9", "reached by a jump through $m0" or, for a branch or a routine that
// went on there, "reached by a jump".
std::string how_reached(const Tile& tile);

// The register a loop routine (the host runner, the repeated call) calls its
// program through. The program returns only by a jump through it, which
// lands on the routine's entry; until then the routine waits, and a program
// jumps nowhere else (it branches only inside itself, up to its return).
inline constexpr uint8_t program_link = 10;

// The fault's text of `routine` reached (as how_reached says) while a loop
// routine waits for its program to return: code that leaves the program
// any other way never lets the routine finish its step.
std::string loop_fault(const Tile& tile, std::string_view routine);

using NativeRoutine = NativeOutcome (*)(NativeCall&);

// The link register a routine is called through, or none for a routine
// that code reaches by a jump (the runtime's start and completion).
inline constexpr uint8_t reached_by_jump = 0;

// A routine by the name its marker stands for (routine_markers.hpp), and the
// link register of the call form that reaches it: $m9 for the runtime's
// patches and host loops, $m7 for the worker barrier, $m10 for kernels,
// copies and cycle samples. It returns through that register.
struct NativeEntry {
  std::string_view name;
  NativeRoutine run;
  uint8_t link = 10;
};

// A compiled vertex codelet, reached through a worker wrapper: its arguments
// are the supervisor registers the wrapper lists, in the wrapper's order.
class CodeletCall {
 public:
  CodeletCall(NativeCall& call, uint32_t entry, std::span<const uint32_t> arguments)
      : call_(call), entry_(entry), arguments_(arguments) {}

  NativeCall& call() { return call_; }
  const NativeCall& call() const { return call_; }
  TileMemory& memory() { return call_.memory(); }
  // The codelet's marker address.
  uint32_t entry() const { return entry_; }
  // Argument `index`, 0 past the wrapper's list.
  uint32_t argument(uint32_t index) const { return index < arguments_.size() ? arguments_[index] : 0; }
  std::optional<uint32_t> parameter(uint32_t index) const { return NativeCall(call_.tile(), entry_).parameter(index); }

 private:
  NativeCall& call_;
  uint32_t entry_;
  std::span<const uint32_t> arguments_;
};

using CodeletRoutine = NativeOutcome (*)(CodeletCall&);

// The worker wrapper that runs a codelet built as its parameter words say.
using CodeletWrapper = std::string_view (*)(const CodeletCall&);

// A codelet by its marker's name, and the number of parameter words after
// the marker; the word after them calls the worker support routine. It runs
// through `worker_call` unless `wrapper` names another wrapper for it.
struct CodeletEntry {
  std::string_view name;
  CodeletRoutine run;
  uint32_t parameters = 0;
  CodeletWrapper wrapper = nullptr;
};

// Every codelet the card runs, by marker; none for a marker it does not know.
const CodeletEntry* find_codelet(uint32_t marker);
std::span<const CodeletEntry> pointwise_codelets();
std::span<const CodeletEntry> cast_codelets();
std::span<const CodeletEntry> rearrange_codelets();

// Every routine the card runs, by marker; none for a marker it does not know.
const NativeEntry* find_native(uint32_t marker);

// Test hook: while it lives, the routine named `name` runs `replacement` in
// its place on every card (a mutated kernel whose fault a run must catch).
// One at a time, installed and removed while no card runs.
class NativeOverride {
 public:
  NativeOverride(std::string_view name, NativeRoutine replacement);
  ~NativeOverride();
  NativeOverride(const NativeOverride&) = delete;
  NativeOverride& operator=(const NativeOverride&) = delete;

 private:
  NativeEntry entry_;
};

// The routine families, each in a file of its own.
std::span<const NativeEntry> runtime_natives();
std::span<const NativeEntry> copy_natives();
std::span<const NativeEntry> test_natives();
std::span<const NativeEntry> host_natives();
std::span<const NativeEntry> gemm_natives();
std::span<const NativeEntry> reduce_natives();
std::span<const NativeEntry> pointwise_natives();
std::span<const NativeEntry> rearrange_natives();
std::span<const NativeEntry> worker_natives();

}  // namespace vyr_sim

// The state of one simulated tile: its memory, its seven contexts (the
// supervisor, context 0, and six workers), its exchange control registers,
// its cycle counter and where it stands in the card's barrier sequence.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/gateway.hpp"
#include "sim/isa.hpp"
#include "sim/memory.hpp"
#include "sim/word_count.hpp"

namespace vyr_sim {

inline constexpr uint32_t context_count = 7;

// Context states as the debug interface reports them.
enum ContextState : uint8_t { Idle = 0, Running = 1, Stopped = 2, Halted = 3 };

// Exceptions, in bits 4-7 of a context's status word.
enum Exception : uint32_t {
  NoException = 0,
  PatchedBreak0 = 2,
  PatchedBreak1 = 3,
  SyncMismatch = 7,
  BadAddress = 8,
  InvalidProgramCounter = 10,
  DebugBreak = 11,
  InvalidInstruction = 12,
  ExchangeError = 13,
};

struct Context {
  uint8_t state = Idle;
  uint8_t resume_state = Running;  // what a resumed context returns to
  bool refuses_halt = false;
  uint32_t pc = 0;
  uint32_t status = 0;
  std::array<uint32_t, 16> m{};

  uint32_t exception() const { return (status >> 4) & 0xF; }
  void set_exception(uint32_t e) { status = (status & ~0xF0u) | (e & 0xF) << 4; }
};

// What a tile waits for before its supervisor can go on.
enum class Wait : uint8_t {
  None,
  ExchangeBarrier,  // released by the card once every started tile arrived
  HostBarrier,      // released once every started tile arrived and the host acknowledged
  Fabric,           // at an exchange row's first fabric word: runs with the other rows
};

// Receive errors, in bits 27-29 of the tile state word.
enum ReceiveError : uint32_t {
  NoReceiveError = 0,
  InstructionClash = 1,  // two sends on one link
  AddressError = 3,      // a word written with no receive pointer, or outside tile memory
  ConfigurationError = 6,  // a route that does not match the fabric direction, or a stream left open
};

// The value of the incoming select that selects no stream (paired selects
// add bit 13).
inline constexpr uint32_t no_stream = 0x640;

// No register: a transfer that went through none.
inline constexpr uint8_t no_link = 0xFF;

struct Tile;

// The fabric a tile's exchange row runs on while it runs one.
class FabricPort {
 public:
  struct Fault {
    uint32_t exception;
    uint32_t receive_error;
    std::string reason;
  };
  virtual ~FabricPort() = default;
  // A send instruction that starts at cycle `start`.
  virtual std::optional<Fault> send(Tile& tile, const isa::Instruction& in, uint64_t start) = 0;
  // Brings the tile's receive pointer up to its current cycle.
  virtual void settle(Tile& tile) = 0;
};

// A runtime routine that calls tile code in a loop (the host runner and the
// repeated idle call): where it stands between its calls.
struct RoutineLoop {
  bool active = false;
  std::string_view routine;  // its name
  uint32_t entry = 0;       // the routine's marker address
  uint32_t next = 0;        // the call to make next
  uint32_t count = 0;       // calls in all
  uint32_t table = 0;       // the host runner's run table
  uint32_t program = 0;     // the code it calls
  uint32_t return_to = 0;   // where the routine returns when done
  // Each call of the program runs a host phase of its own (the host
  // runner's): it returns only once the tile's gateway ended one more phase
  // than it had when the call was made.
  bool host_phase = false;
  uint64_t phases_at_call = 0;
};

struct Tile {
  explicit Tile(uint32_t poison, uint32_t physical = 0) : id(physical), memory(poison) {}

  uint32_t id;  // physical tile id

  TileMemory memory;
  std::array<Context, context_count> context{};
  std::array<uint32_t, 256> csr{};  // exchange control registers by number
  uint32_t receive_error = 0;       // reported in bits 27-29 of the state word
  Gateway gateway;
  RoutineLoop loop;

  // Execution, used only by an executing card.
  bool loaded = false;   // a loader frame reached the tile
  bool started = false;  // it runs from the final mark on
  uint64_t cycle = 0;
  Wait wait = Wait::None;
  uint64_t arrival = 0;        // the cycle the tile reached the barrier it waits at
  uint8_t arrivals = 0;        // barriers its arrival counts for: 2 for an idle host phase
  uint32_t barriers = 0;       // barriers passed
  int idle_kind = -1;          // an announced idle arrival (0 exchange, 1 host-gated), or none
  bool entered = false;        // pc was reached by a transfer: a marker there is a routine
  bool by_call = false;        // that transfer was a call (not a jump, a branch or a return)
  uint8_t call_link = 10;      // link register of the call that reached the current routine
  uint8_t jump_link = no_link;  // register of the jump (`br`) that reached pc; no_link for any other transfer
  int row_depth = 0;           // inside an exchange row called from supervisor code
  WordCount word_count;        // the puts of 0xA6 its checks look back on
  uint32_t row = 0;            // the address of the exchange row it runs or ran last
  uint64_t instructions = 0;   // since the last barrier
  bool runaway = false;        // ran past the instruction cap; never stepped again
  bool completed = false;      // reached the completed symbol
  uint64_t received_words = 0;  // 32-bit words the fabric wrote to its memory, all runs together
  std::string fault;           // why the supervisor halted, for the card's report
  FabricPort* fabric = nullptr;  // while it runs an exchange row with the others
  uint32_t select = no_stream;   // incoming stream selected when its last row ended
  uint32_t route = 0;            // paired route direction then; 0: off
  bool reported = false;       // the card reported the halt
};

}  // namespace vyr_sim

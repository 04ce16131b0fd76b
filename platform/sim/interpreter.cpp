#include "sim/interpreter.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sim/gateway.hpp"
#include "sim/isa.hpp"
#include "sim/memory.hpp"
#include "sim/natives.hpp"
#include "sim/word_count.hpp"

namespace vyr_sim {

namespace {

using isa::Op;

// Exchange rows are called, and return, through $m10.
constexpr uint8_t row_link = 10;

// $m15 reads as zero and ignores writes.
uint32_t get(const Context& c, uint8_t r) { return r == 15 ? 0 : c.m[r]; }
void set(Context& c, uint8_t r, uint32_t v) {
  if (r != 15) c.m[r] = v;
}

// The word a load or store reaches: $b + $i + 4k.
uint64_t effective_address(const Context& c, const isa::Instruction& in) {
  return static_cast<uint64_t>(get(c, in.b)) + get(c, in.i) + 4ull * in.imm;
}

std::optional<uint32_t> memory_address(const Context& c, const isa::Instruction& in) {
  const uint64_t a = effective_address(c, in);
  if (a % 4 != 0 || !TileMemory::contains(a, 4)) return std::nullopt;
  return static_cast<uint32_t>(a);
}

RunStop halt(Tile& tile, uint32_t exception, std::string reason) {
  Context& c = tile.context[0];
  c.state = Halted;
  c.set_exception(exception);
  tile.fault = std::move(reason);
  return RunStop::Halted;
}

RunStop arrive(Tile& tile, Wait kind, uint8_t arrivals = 1) {
  tile.wait = kind;
  tile.arrivals = arrivals;
  tile.arrival = tile.cycle;
  tile.context[0].pc += 4;
  return RunStop::Waiting;
}

// Why the way code reached the routine is not its own: a routine that
// returns must be called through its link register, the runtime's start and
// completion are jumped to.
std::optional<std::string> wrong_entry(const Tile& tile, const NativeEntry& native) {
  if (native.link == reached_by_jump) {
    if (!tile.by_call) return std::nullopt;
    return fmt::format("{}: {}, expected a jump", native.name, how_reached(tile));
  }
  if (tile.by_call && tile.call_link == native.link) return std::nullopt;
  return fmt::format("{}: {}, expected a call through $m{}", native.name, how_reached(tile), native.link);
}

// The supervisor's pc was reached by a call through `link` (or, with
// `by_call` false, by a jump through `link`, or by another transfer with
// no_link).
void reached(Tile& tile, bool by_call, uint8_t link) {
  tile.entered = true;
  tile.by_call = by_call;
  if (by_call) tile.call_link = link;
  tile.jump_link = by_call ? no_link : link;
}

// The rule for a program a loop routine waits for (the host runner's host
// program, the repeated call's idle program). The program runs as any code
// does, and may branch inside itself: from its first word to its return,
// both included. It leaves only by its return, a jump through the register
// it was called with back to the routine's entry: any other jump, a call, or
// a taken branch out of it would leave the routine's step half done. A host
// program returns only once its host phase ended (its closing sync 7 and
// the select of 0x640 came), in host mode or before it began: otherwise its
// phase never moves what the host waits for. Outside such a program, a
// return in host mode is as early.
class WaitingProgram {
 public:
  explicit WaitingProgram(const Tile& tile) : tile_(tile), loop_(tile.loop) {}

  // The fault of the word `in` when it transfers control where the rule
  // forbids, and the exception it halts the tile with; none when it goes on.
  std::optional<std::pair<Exception, std::string>> transfer(const Context& c, const isa::Instruction& in) const {
    if (in.op == Op::BranchIfZero && get(c, in.s) != 0) return std::nullopt;  // not taken
    const uint32_t to = in.op == Op::BranchRegister ? get(c, in.s) : in.imm;
    if (in.op == Op::Call && loop_.active) {
      return left(fmt::format("call of 0x{:x} through $m{}", to, in.s));
    }
    if (in.op == Op::BranchIfZero && loop_.active) return branch(to);
    if (in.op != Op::BranchRegister) return std::nullopt;
    if (loop_.active && (in.s != program_link || to != loop_.entry)) {
      return left(fmt::format("jump through $m{} to 0x{:x}", in.s, to));
    }
    if (in.s != program_link) return std::nullopt;
    const bool phase_owed = loop_.active && loop_.host_phase && tile_.gateway.phases_ended == loop_.phases_at_call;
    if (tile_.gateway.host_mode || phase_owed) return std::pair{ExchangeError, gateway_return(tile_, to)};
    return std::nullopt;
  }

 private:
  using Fault = std::optional<std::pair<Exception, std::string>>;

  // The fault of a word that leaves the program: `what` the word did, then
  // what it should have done.
  Fault left(std::string_view what, std::string_view expected) const {
    return std::pair{InvalidInstruction,
                     fmt::format("{}'s program at 0x{:x}: {} while the routine waits for its return, expected {}",
                                 loop_.routine, loop_.program, what, expected)};
  }
  Fault left(std::string_view what) const {
    return left(what, fmt::format("a jump through $m{} to 0x{:x}", program_link, loop_.entry));
  }

  // The program's return: its first jump through the register it was called
  // with, read word by word from its first word; none when tile memory holds
  // none from there on.
  std::optional<uint32_t> end() const {
    for (uint64_t at = loop_.program; TileMemory::contains(at, 4);) {
      const uint32_t next = TileMemory::contains(at + 4, 4) ? tile_.memory.read32(static_cast<uint32_t>(at + 4)) : 0;
      const isa::Instruction in = isa::decode(tile_.memory.read32(static_cast<uint32_t>(at)), next);
      if (in.op == Op::BranchRegister && in.s == program_link) return static_cast<uint32_t>(at);
      at += 4ull * in.words;
    }
    return std::nullopt;
  }

  // A taken branch to `to`: it stays inside the program.
  Fault branch(uint32_t to) const {
    const auto last = end();
    if (last && to >= loop_.program && to <= *last) return std::nullopt;
    const std::string what = fmt::format("branch to 0x{:x}", to);
    if (!last) {
      return left(what, fmt::format("a target inside the program, which holds no jump through $m{} to return by",
                                    program_link));
    }
    return left(what, fmt::format("a target from 0x{:x} to the program's return at 0x{:x}", loop_.program, *last));
  }

  const Tile& tile_;
  const RoutineLoop& loop_;
};

// Runs the routine whose marker lies at pc.
std::optional<RunStop> run_native(Tile& tile, uint32_t marker) {
  Context& c = tile.context[0];
  const NativeEntry* native = find_native(marker);
  if (native == nullptr) return halt(tile, InvalidInstruction, fmt::format("unknown routine marker 0x{:08x}", marker));
  // A routine returns through the link register of its call form; a loop
  // routine's program returns into it by a jump through the register it was
  // called with, and nothing else reaches the routine while it waits.
  if (tile.loop.active && tile.loop.entry == c.pc) {
    if (tile.by_call || tile.jump_link != program_link) return halt(tile, InvalidInstruction, loop_fault(tile, native->name));
  } else if (auto wrong = wrong_entry(tile, *native)) {
    return halt(tile, InvalidInstruction, *wrong);
  }
  NativeCall call(tile, c.pc);
  NativeOutcome out = native->run(call);
  tile.cycle += out.cycles;
  switch (out.kind) {
    case NativeOutcome::Kind::Return:
      c.pc = c.m[tile.call_link];
      reached(tile, false, no_link);
      return std::nullopt;
    case NativeOutcome::Kind::Continue:
      c.pc = out.address;
      reached(tile, false, no_link);
      return std::nullopt;
    case NativeOutcome::Kind::Complete:
      tile.completed = true;
      return halt(tile, InvalidProgramCounter, "completed");
    case NativeOutcome::Kind::Fault:
      return halt(tile, out.exception, std::move(out.reason));
  }
  return std::nullopt;
}


// Sends n units from the send pointer. In host mode every word goes to the
// gateway; elsewhere no fabric carries them on this card.
std::optional<RunStop> send_units(Tile& tile, const isa::Instruction& in, const HostSpace& host) {
  if (!tile.gateway.host_mode || (in.control & 3) == 0) {
    tile.csr[isa::csr::send_pointer] += in.imm << ((in.control & 4) ? 3 : 2);
    return std::nullopt;
  }
  const uint32_t words = in.imm * ((in.control & 4) ? 2 : 1);
  for (uint32_t k = 0; k < words; ++k) {
    const uint32_t at = tile.csr[isa::csr::send_pointer];
    if (at % 4 != 0 || !TileMemory::contains(at, 4)) {
      return halt(tile, BadAddress, fmt::format("send from 0x{:x} outside tile memory or misaligned", at));
    }
    if (auto fault = gateway_word(tile, tile.memory.read32(at), host)) return halt(tile, ExchangeError, *fault);
    tile.csr[isa::csr::send_pointer] = at + 4;
  }
  return std::nullopt;
}

// A send outside an exchange row's fabric: to the host gateway in host mode,
// nowhere otherwise. `link_start` is the host link cycle it starts at.
std::optional<RunStop> send_off_fabric(Tile& tile, const isa::Instruction& in, const HostSpace& host,
                                       uint64_t link_start) {
  if (tile.gateway.host_mode && (in.op == Op::SendExplicit || in.op == Op::SendOffset)) {
    if (auto fault = gateway_send(tile, in.control, link_start)) return halt(tile, ExchangeError, *fault);
  }
  switch (in.op) {
    case Op::SendExplicit:
      tile.csr[isa::csr::send_pointer] =
          (tile.gateway.host_mode ? 0 : tile.csr[isa::csr::outgoing_base]) + (in.address << ((in.control & 4) ? 3 : 2));
      return send_units(tile, in, host);
    case Op::SendOffset:
      return send_units(tile, in, host);
    default:
      if (tile.gateway.host_mode) {
        return halt(tile, ExchangeError, "control send while the host link is selected, expected an explicit or "
                                         "offset send");
      }
      return std::nullopt;
  }
}

// One supervisor word; nothing when the supervisor goes on.
std::optional<RunStop> step(Tile& tile, const HostSpace& host) {
  Context& c = tile.context[0];
  const uint32_t pc = c.pc;
  if (pc % 4 != 0 || !TileMemory::contains(pc, 4)) {
    return halt(tile, BadAddress, fmt::format("instruction fetch at 0x{:x} outside tile memory", pc));
  }
  const uint32_t word = tile.memory.read32(pc);
  const bool entered = std::exchange(tile.entered, false);
  if (entered && isa::is_marker(word)) {
    if (tile.row_depth < 0) tile.row_depth = 0;  // the call reached a routine, not a row
    return run_native(tile, word);
  }
  if (tile.row_depth < 0) {  // the call reached a row
    tile.row_depth = 1;
    tile.row = pc;
    if (auto fault = word_count_at_row(tile)) return halt(tile, ExchangeError, *fault);
  }

  const uint32_t next = TileMemory::contains(pc + 4ull, 4) ? tile.memory.read32(pc + 4) : 0;
  const isa::Instruction in = isa::decode(word, next);
  const bool on_fabric = tile.row_depth > 0 && !tile.gateway.host_mode;
  if (on_fabric && tile.fabric == nullptr && isa::is_fabric_word(in)) {
    // The row's timing and data now depend on the other tiles' rows: it goes
    // on in the card's exchange loop, pc on this word.
    tile.wait = Wait::Fabric;
    return RunStop::Fabric;
  }
  const uint64_t start = tile.cycle;
  // Host mode keeps the host link's own instruction timing.
  const uint64_t link_start = tile.gateway.clock;
  if (tile.gateway.host_mode) tile.gateway.clock += isa::row_cycles(in);
  // Rows keep exact instruction timing; other supervisor words take a cycle
  // each, a sync none.
  tile.cycle += tile.row_depth > 0 ? isa::row_cycles(in) : in.op == Op::Sync ? 0 : 1;
  uint32_t next_pc = pc + 4 * in.words;
  if (auto fault = WaitingProgram(tile).transfer(c, in)) return halt(tile, fault->first, std::move(fault->second));
  switch (in.op) {
    case Op::SetImmediate:
      set(c, in.d, in.imm);
      break;
    case Op::ShiftLeft12:
      set(c, in.d, get(c, in.s) << 12);
      break;
    case Op::AddImmediate:
      set(c, in.d, get(c, in.s) + in.imm);
      break;
    case Op::Call:
      set(c, in.s, pc + 4);
      // A call through the row link that does not reach a routine enters a row.
      if (in.s == row_link && tile.row_depth == 0) tile.row_depth = -1;
      next_pc = in.imm;
      reached(tile, true, in.s);
      break;
    case Op::BranchRegister:
      if (in.s == row_link && tile.row_depth > 0) tile.row_depth = 0;
      next_pc = get(c, in.s);
      reached(tile, false, in.s);
      break;
    case Op::BranchIfZero:
      if (get(c, in.s) == 0) {
        next_pc = in.imm;
        reached(tile, false, no_link);
      }
      break;
    case Op::Load: {
      const auto a = memory_address(c, in);
      if (!a) {
        return halt(tile, BadAddress,
                    fmt::format("load from 0x{:x} outside tile memory or misaligned", effective_address(c, in)));
      }
      set(c, in.d, tile.memory.read32(*a));
      break;
    }
    case Op::Store: {
      const auto a = memory_address(c, in);
      if (!a) {
        return halt(tile, BadAddress,
                    fmt::format("store to 0x{:x} outside tile memory or misaligned", effective_address(c, in)));
      }
      tile.memory.write32(*a, get(c, in.s));
      break;
    }
    case Op::Put: {
      if (!isa::csr::writable(in.imm)) {
        return halt(tile, InvalidInstruction,
                    fmt::format("control register 0x{:02X}: not writable, expected a put to 0xA0-0xA4 or 0xA6-0xA8",
                                in.imm));
      }
      if (tile.fabric != nullptr) tile.fabric->settle(tile);
      const uint32_t value = get(c, in.s);
      if (in.imm == isa::csr::word_count) {
        put_word_count(tile, value);
        break;
      }
      // Selecting the tile's host link group sends to the host gateway until
      // 0x640 (no stream) is selected.
      if (in.imm == isa::csr::select) {
        if (auto fault = gateway_select(tile, value)) return halt(tile, ExchangeError, *fault);
      }
      tile.csr[in.imm] = value;
      break;
    }
    case Op::Get:
      if (tile.fabric != nullptr) tile.fabric->settle(tile);
      set(c, in.d, in.imm == isa::csr::program_counter ? pc : in.imm == isa::csr::status ? c.status : tile.csr[in.imm]);
      break;
    case Op::Sync:
      // In host mode the program's opening and closing syncs are checked
      // against what it sends.
      if (tile.gateway.host_mode && in.imm != 0) {
        if (auto fault = gateway_sync(tile, in.imm)) return halt(tile, ExchangeError, *fault);
      }
      word_count_sync(tile, in.imm);
      switch (in.imm) {
        case 0:  // wait for this tile's host traffic: none is in flight here
          break;
        case 3:
          return arrive(tile, Wait::ExchangeBarrier);
        case 7:
        case 15:
          return arrive(tile, Wait::HostBarrier);
        case 1: {
          const int kind = std::exchange(tile.idle_kind, -1);
          if (kind < 0) {
            return halt(tile, SyncMismatch, "idle sync without an idle handshake, expected 0x40C00000 or 0x40C00001 "
                                            "before it");
          }
          // An idle tile's host phase is one sync for both of the phase's
          // barriers.
          return kind == 0 ? arrive(tile, Wait::ExchangeBarrier) : arrive(tile, Wait::HostBarrier, 2);
        }
        default:
          return halt(tile, InvalidInstruction, fmt::format("sync 0x{:02x}, expected sync 0, 1, 3, 7 or 15", in.imm));
      }
      break;
    case Op::IdleHandshake:
      tile.idle_kind = static_cast<int>(in.imm);
      break;
    case Op::Break:
      c.state = Stopped;
      c.resume_state = Running;
      c.set_exception(in.imm == 0 ? PatchedBreak0 : PatchedBreak1);
      return RunStop::Stopped;
    case Op::Delay:
    case Op::XpicControl:
    case Op::PicControl:
      break;
    case Op::SendExplicit:
    case Op::SendOffset:
    case Op::SendPicPair:
    case Op::SendPic:
      if (in.op == Op::SendOffset && in.address != 0) {
        return halt(tile, InvalidInstruction, fmt::format("offset send with operand 0x{:x}, expected 0x0", in.address));
      }
      if (on_fabric && tile.fabric != nullptr) {
        if (auto fault = tile.fabric->send(tile, in, start)) {
          tile.receive_error = fault->receive_error;
          return halt(tile, fault->exception, std::move(fault->reason));
        }
        break;
      }
      if (auto stop = send_off_fabric(tile, in, host, link_start)) return stop;
      break;
    case Op::Unknown:
      return halt(tile, InvalidInstruction, fmt::format("unknown instruction 0x{:08x}", word));
  }
  c.pc = next_pc;
  return std::nullopt;
}

}  // namespace

std::optional<RunStop> step_supervisor(Tile& tile, const HostSpace& host) { return step(tile, host); }

RunStop run_supervisor(Tile& tile, uint64_t cap, const HostSpace& host) {
  Context& c = tile.context[0];
  if (tile.runaway || tile.wait != Wait::None) return RunStop::NotRunning;
  while (c.state == Running) {
    if (tile.instructions >= cap) {
      tile.runaway = true;
      tile.fault = fmt::format("ran {} instructions without reaching a barrier", cap);
      return RunStop::Runaway;
    }
    ++tile.instructions;
    if (auto stop = step(tile, host)) {
      if (*stop == RunStop::Waiting) tile.instructions = 0;
      if (*stop == RunStop::Fabric) --tile.instructions;  // runs again in the exchange loop
      return *stop;
    }
  }
  return RunStop::NotRunning;
}

DebugStatus execute_debug_instruction(Tile& tile, uint32_t context, uint32_t word, uint32_t& data) {
  Context& c = tile.context[context];
  if (c.state == Running) return DebugContextRunning;
  const isa::Instruction in = isa::decode(word);
  switch (in.op) {
    case Op::SetImmediate:
      set(c, in.d, in.imm);
      return DebugOk;
    case Op::Put:
      if (in.imm == isa::csr::debug_data) {
        // The debug interface reads the register file as it is; $m15 reads
        // 0 only where an instruction uses it as an operand.
        data = c.m[in.s];
      } else if (!isa::csr::writable(in.imm)) {
        return DebugUnknownInstruction;
      } else if (in.imm == isa::csr::word_count) {
        put_word_count(tile, get(c, in.s));
      } else {
        tile.csr[in.imm] = get(c, in.s);
      }
      return DebugOk;
    case Op::Get:
      if (tile.fabric != nullptr) tile.fabric->settle(tile);
      set(c, in.d,
          in.imm == isa::csr::debug_data      ? data
          : in.imm == isa::csr::program_counter ? c.pc
          : in.imm == isa::csr::status          ? c.status
                                          : tile.csr[in.imm]);
      return DebugOk;
    case Op::Load:
    case Op::Store: {
      const auto a = memory_address(c, in);
      if (!a) return DebugBadAddress;
      if (in.op == Op::Load) {
        set(c, in.d, tile.memory.read32(*a));
      } else {
        tile.memory.write32(*a, get(c, in.s));
      }
      return DebugOk;
    }
    default:
      return DebugUnknownInstruction;
  }
}

}  // namespace vyr_sim

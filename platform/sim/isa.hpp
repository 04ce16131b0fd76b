// The card's own instruction decoder for the tile words that supervisor code,
// exchange rows, host exchange programs and the debug interface execute.
// It is written from the instruction tables alone; it shares no code or
// constants with the compiler's encoders, so an encoder fault shows up as a
// wrong program here instead of agreeing with itself.
#pragma once

#include <cstdint>

namespace vyr_sim::isa {

enum class Op : uint8_t {
  SetImmediate,    // $d = imm (20 bits)
  ShiftLeft12,     // $d = $s << 12
  AddImmediate,    // $d = $s + sign-extended imm (16 bits)
  Call,            // $link = pc + 4; pc = target
  BranchRegister,  // pc = $s (0x43A00000 is the return through $m10)
  BranchIfZero,    // if $s == 0: pc = target
  Load,            // $d = mem32[$b + $i + 4k]
  Store,           // mem32[$b + $i + 4k] = $s
  Put,             // control register csr = $s
  Get,             // $d = control register csr
  Sync,            // barrier or local wait, by its byte
  Break,           // checkpoint break 0 or 1
  IdleHandshake,   // announces an idle arrival at the next Sync 1 (0: exchange, 1: host-gated)
  Delay,           // wait n cycles
  XpicControl,     // incoming XPIC control value after n cycles
  PicControl,      // incoming PIC control value after n cycles
  SendPicPair,     // two words: send n units and deliver a PIC and an XPIC control
  SendPic,         // continue a message by n units, delivering one control
  SendExplicit,    // start a message of n units at an address
  SendOffset,      // continue a message by n units
  Unknown,
};

struct Instruction {
  Op op = Op::Unknown;
  uint8_t d = 0;     // destination register
  uint8_t s = 0;     // source register (the link register of a call)
  uint8_t b = 0;     // base register of a memory access
  uint8_t i = 0;     // index register of a memory access
  uint32_t imm = 0;  // immediate, offset in words, csr number, sync byte, n, or target address
  uint32_t address = 0;   // send address field, in units from the outgoing base; Offset's operand
  uint32_t pic = 0;       // PIC control value (19 bits)
  uint32_t xpic = 0;      // XPIC control value (14 bits)
  bool has_pic = false;   // the instruction delivers a PIC value
  bool has_xpic = false;  // the instruction delivers an XPIC value
  uint8_t control = 0;    // send control: direction mask in bits 0-1, 8-byte units in bit 2
  uint8_t words = 1;      // 2 for SendPicPair

  bool operator==(const Instruction&) const = default;
};

// Decodes one word. A SendPicPair needs its second word: `next` is the word
// after `word` (ignored by every other form).
Instruction decode(uint32_t word, uint32_t next = 0);

// Control registers that the card gives a meaning.
namespace csr {
inline constexpr uint32_t program_counter = 0x00;  // read only
inline constexpr uint32_t status = 0x01;           // read only
inline constexpr uint32_t debug_data = 0x70;       // the debug interface's data register
inline constexpr uint32_t select = 0xA0;           // incoming stream select; 0x600-0x63F: the host link
inline constexpr uint32_t receive_pointer = 0xA2;
inline constexpr uint32_t incoming_base = 0xA4;
inline constexpr uint32_t word_count = 0xA6;      // a host exchange's words (1 before a row)
inline constexpr uint32_t outgoing_base = 0xA7;
inline constexpr uint32_t send_pointer = 0xA8;
// The exchange registers supervisor code may write: 0xA0-0xA4 and
// 0xA6-0xA8. 0xA5, the read-only program counter and status, and every
// other number are no register to write.
inline constexpr bool writable(uint32_t number) { return number >= 0xA0 && number <= 0xA8 && number != 0xA5; }
}  // namespace csr

// Words whose timing or effect inside an exchange row belongs to the fabric:
// delays, incoming controls, sends and base register writes.
bool is_fabric_word(const Instruction& instruction);

// Cycles an instruction takes inside an exchange row, where the row's
// timing is exact; 0 for forms that rows use only for their effect.
uint32_t row_cycles(const Instruction& instruction);

// Marker words begin the routines the card runs natively: 0xF8 in the top
// byte and zero in bits 16-23 (the group is in bits 8-15, the index in 0-7).
inline bool is_marker(uint32_t word) { return (word & 0xFFFF0000u) == 0xF8000000u; }

}  // namespace vyr_sim::isa

// Fixed supervisor instruction words: exchange synchronisation, exchange
// control register writes, jumps and checkpoints.
#pragma once

#include <cstdint>

namespace vyr_codegen::supervisor::words {

// First word of a row that starts at a boundary synchronisation; nowhere else
// in a row.
inline constexpr uint32_t boundary_sync = 0x41800003;
// The supervisor's idle handshake with the exchange: these two words, on a
// tile that neither sends nor receives. The first never occurs in a row.
inline constexpr uint32_t idle_handshake = 0x40C00000;
inline constexpr uint32_t idle_handshake_sync = 0x41800001;

// Jump to the address in register 0.
inline constexpr uint32_t jump = 0x43000000;

// Register 8 written to the exchange control registers 0xA0, 0xA1, 0xA3,
// 0xA4 (incoming base) and 0xA6.
inline constexpr uint32_t write_a0 = 0x438080A0;
inline constexpr uint32_t write_a1 = 0x438080A1;
inline constexpr uint32_t write_a3 = 0x438080A3;
inline constexpr uint32_t write_incoming_base = 0x438080A4;
inline constexpr uint32_t write_a6 = 0x438080A6;
// The outgoing base (0xA7) written from register 6, or from register 15.
inline constexpr uint32_t write_outgoing_base = 0x436080A7;
inline constexpr uint32_t write_outgoing_base_r15 = 0x43F080A7;

// Checkpoint stop; the breakpoint (0 or 1) is added.
inline constexpr uint32_t checkpoint = 0x41801000;

}  // namespace vyr_codegen::supervisor::words

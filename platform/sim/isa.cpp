#include "sim/isa.hpp"

namespace vyr_sim::isa {

namespace {
uint8_t field(uint32_t word, int shift) { return static_cast<uint8_t>((word >> shift) & 0xF); }
}  // namespace

Instruction decode(uint32_t w, uint32_t next) {
  Instruction in;
  // Exchange row forms first, in the order that tells them apart.
  if ((w & 0xFF0FFFFF) == 0x43000000) {
    in.op = Op::BranchRegister;
    in.s = field(w, 20);
    return in;
  }
  if (w - 0x40A00000u <= 0x7FFFFu) {
    in.op = Op::Delay;
    in.imm = (w - 0x40A00000u) + 1;
    return in;
  }
  if ((w & 0xFF000000) == 0x19000000) {
    in.op = Op::SetImmediate;
    in.d = field(w, 20);
    in.imm = w & 0xFFFFF;
    return in;
  }
  if ((w & 0xFF0FFF00) == 0x43008000) {
    in.op = Op::Put;
    in.s = field(w, 20);
    in.imm = w & 0xFF;
    return in;
  }
  if ((w & 0xFC000000) == 0x64000000) {
    in.op = Op::XpicControl;
    in.imm = ((w >> 14) & 0xFFF) + 1;
    in.xpic = w & 0x3FFF;
    in.has_xpic = true;
    return in;
  }
  if ((w & 0xFC000000) == 0x60000000) {
    in.op = Op::PicControl;
    in.imm = ((w >> 19) & 0x7F) + 1;
    in.pic = w & 0x7FFFF;
    in.has_pic = true;
    return in;
  }
  if (w >= 0xF0000000) {
    // The second word holds the XPIC value in bits 18-31 and the PIC
    // value's low 18 bits; the PIC value's bit 18 rides in the first word.
    in.op = Op::SendPicPair;
    in.words = 2;
    in.imm = ((w >> 21) & 0x3F) + 1;
    in.address = (w >> 3) & 0x3FFFF;
    in.control = static_cast<uint8_t>(w & 7);
    in.pic = (next & 0x3FFFF) | ((w >> 27) & 1) << 18;
    in.xpic = next >> 18;
    in.has_pic = in.has_xpic = true;
    return in;
  }
  if ((w & 0xF8100000) == 0x70100000) {
    // Stream bit 19: the PIC stream takes bits 0-18; the XPIC stream bits
    // 0-12 with bit 18 as its bit 13.
    in.op = Op::SendPic;
    in.imm = ((w >> 21) & 0x3F) + 1;
    if ((w >> 19) & 1) {
      in.pic = w & 0x7FFFF;
      in.has_pic = true;
    } else {
      in.xpic = (w & 0x1FFF) | ((w >> 18) & 1) << 13;
      in.has_xpic = true;
    }
    return in;
  }
  if (w >= 0x78000000 && w <= 0x7FFFFFFF) {
    in.op = Op::SendExplicit;
    in.imm = ((w >> 21) & 0x3F) + 1;
    in.address = (w >> 3) & 0x3FFFF;
    in.control = static_cast<uint8_t>(w & 7);
    return in;
  }
  if ((w & 0xF8100000) == 0x70000000) {
    // n - 1 is split: its low 6 bits in 21-26, its high 6 bits in 14-19.
    in.op = Op::SendOffset;
    in.imm = (((w >> 21) & 0x3F) | ((w >> 14) & 0x3F) << 6) + 1;
    in.address = (w >> 3) & 0x7FF;
    in.control = static_cast<uint8_t>(w & 7);
    return in;
  }
  if ((w & 0xFFFFFF00) == 0x41800000) {
    in.op = Op::Sync;
    in.imm = w & 0xFF;
    return in;
  }
  // Supervisor forms.
  if ((w & 0xFFFFFFFE) == 0x41801000) {
    in.op = Op::Break;
    in.imm = w & 1;
    return in;
  }
  if ((w & 0xFFFFFFFE) == 0x40C00000) {
    in.op = Op::IdleHandshake;
    in.imm = w & 1;
    return in;
  }
  if ((w & 0xFF00FFFF) == 0x4200A00C) {
    in.op = Op::ShiftLeft12;
    in.d = field(w, 20);
    in.s = field(w, 16);
    return in;
  }
  if ((w & 0xFF000000) == 0x22000000) {
    in.op = Op::AddImmediate;
    in.d = field(w, 20);
    in.s = field(w, 16);
    in.imm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFF)));
    return in;
  }
  if ((w & 0xFF080000) == 0x18000000) {
    in.op = Op::Call;
    in.s = field(w, 20);
    in.imm = (w & 0x7FFFF) << 2;
    return in;
  }
  if ((w & 0xFF080000) == 0x13000000) {
    in.op = Op::BranchIfZero;
    in.s = field(w, 20);
    in.imm = (w & 0x7FFFF) << 2;
    return in;
  }
  if ((w & 0xFF000000) == 0x01000000 || (w & 0xFF000000) == 0x4F000000) {
    const bool load = (w >> 24) == 0x01;
    in.op = load ? Op::Load : Op::Store;
    in.b = field(w, 20);
    (load ? in.d : in.s) = field(w, 16);
    in.i = field(w, 12);
    in.imm = w & 0xFFF;
    return in;
  }
  if ((w & 0xFFF0FF00) == 0x41000000) {
    in.op = Op::Get;
    in.d = field(w, 16);
    in.imm = w & 0xFF;
    return in;
  }
  return in;
}

bool is_fabric_word(const Instruction& in) {
  switch (in.op) {
    case Op::Delay:
    case Op::XpicControl:
    case Op::PicControl:
    case Op::SendPicPair:
    case Op::SendPic:
    case Op::SendExplicit:
    case Op::SendOffset:
      return true;
    case Op::Put:
      return in.imm == csr::outgoing_base || in.imm == csr::incoming_base;
    default:
      return false;
  }
}

uint32_t row_cycles(const Instruction& in) {
  // Writing a base register takes 13 cycles; other control writes are not
  // part of a row's timing.
  if (is_fabric_word(in)) return in.op == Op::Put ? 13 : in.imm;
  return in.op == Op::SetImmediate ? 1 : 0;
}

}  // namespace vyr_sim::isa

#include "sim/fabric.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "sim/board.hpp"
#include "sim/interpreter.hpp"
#include "sim/isa.hpp"
#include "sim/progress.hpp"
#include "sim/timeline.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_sim {

namespace {

using isa::Op;

// Select values with this bit select a paired stream.
constexpr uint32_t paired_select = 0x2000;
// Receive controls with this bit set the paired route instead of the pointer.
constexpr uint32_t route_control = 0x40000;
// From a unit's latch to its memory write, besides two cycles per row.
constexpr uint32_t latch_to_write = 52;

bool selects_nothing(uint32_t select) { return (select & 0x1FFF) == no_stream; }
uint32_t unit_bytes(uint8_t control) { return control & 4 ? 8 : 4; }
uint32_t unit_shift(uint8_t control) { return control & 4 ? 3 : 2; }
uint64_t shifted(uint64_t cycle, int64_t by) { return static_cast<uint64_t>(static_cast<int64_t>(cycle) + by); }

// One tile's part in the loop: what its row does to its incoming side, read
// ahead, and its sending state.
struct Lane {
  explicit Lane(Tile& t)
      : tile(&t),
        select(t.select),
        route(t.route),
        incoming_base(t.csr[isa::csr::incoming_base]),
        outgoing_base(t.csr[isa::csr::outgoing_base]) {}

  Tile* tile;
  Timeline select;         // the incoming stream select
  Timeline route;          // paired route direction, 0 when off
  Timeline incoming_base;  // 0xA4
  Timeline outgoing_base;  // 0xA7
  // Receive pointer controls: cycle, value (address / 4; 0: the incoming base).
  std::vector<std::pair<uint64_t, uint32_t>> pointers;
  size_t next_pointer = 0;
  bool pointer_set = false;  // since the row began
  uint64_t link_busy = 0;    // its outgoing link carries a send until this cycle
  uint8_t message_control = 0;
  bool running = true;  // still in its row
  std::optional<uint64_t> ended;  // the cycle its row returned at

  void control(uint64_t cycle, uint32_t pic) {
    if (pic & route_control) {
      route.set(cycle, pic & 0x3FFFF);
    } else {
      pointers.emplace_back(cycle, pic & 0x3FFFF);
    }
  }
};

// Reads the row ahead from the tile's pc to its end, recording every control
// and base write with the cycle it takes effect at.
void read_ahead(Lane& lane, uint64_t cap) {
  const Tile& tile = *lane.tile;
  std::array<uint32_t, 16> m = tile.context[0].m;
  const auto reg = [&](uint8_t r) { return r == 15 ? 0u : m[r]; };
  const auto set = [&](uint8_t r, uint32_t v) {
    if (r != 15) m[r] = v;
  };
  uint32_t pc = tile.context[0].pc;
  uint64_t cycle = tile.cycle;
  for (uint64_t n = 0; n < cap && pc % 4 == 0 && TileMemory::contains(pc, 4); ++n) {
    const uint32_t next = TileMemory::contains(pc + 4ull, 4) ? tile.memory.read32(pc + 4) : 0;
    const isa::Instruction in = isa::decode(tile.memory.read32(pc), next);
    switch (in.op) {
      case Op::SetImmediate:
        set(in.d, in.imm);
        break;
      case Op::AddImmediate:
        set(in.d, reg(in.s) + in.imm);
        break;
      case Op::ShiftLeft12:
        set(in.d, reg(in.s) << 12);
        break;
      case Op::Get:
        set(in.d, tile.csr[in.imm]);
        break;
      case Op::Put:
        if (in.imm == isa::csr::select) lane.select.set(cycle, reg(in.s));
        // A base write takes effect at its end.
        if (in.imm == isa::csr::incoming_base) lane.incoming_base.set(cycle + isa::row_cycles(in), reg(in.s));
        if (in.imm == isa::csr::outgoing_base) lane.outgoing_base.set(cycle + isa::row_cycles(in), reg(in.s));
        break;
      case Op::XpicControl:
        lane.select.set(cycle + in.imm, in.xpic);
        break;
      case Op::PicControl:
        lane.control(cycle + in.imm, in.pic);
        break;
      case Op::SendPicPair:
      case Op::SendPic:
        // Controls carried by a send take effect a cycle after it starts.
        if (in.has_xpic) lane.select.set(cycle + 1, in.xpic);
        if (in.has_pic) lane.control(cycle + 1, in.pic);
        break;
      case Op::Delay:
      case Op::SendExplicit:
      case Op::SendOffset:
      case Op::Load:
      case Op::Store:
        break;
      default:
        return;  // the row returns, or leaves the fabric, here
    }
    cycle += isa::row_cycles(in);
    pc += 4 * in.words;
  }
}

class Loop final : public FabricPort {
 public:
  Loop(std::span<Tile* const> tiles, uint64_t cap, const HostSpace& host) : cap_(cap), host_(host) {
    lanes_.reserve(tiles.size());
    for (Tile* t : tiles) {
      if (by_id_.size() <= t->id) by_id_.resize(t->id + 1, -1);
      by_id_[t->id] = static_cast<int32_t>(lanes_.size());
      lanes_.emplace_back(*t);
    }
    vyr_support::parallel_map(lanes_.size(), [&](size_t i) {
      read_ahead(lanes_[i], cap_);
      return 0;
    });
    for (uint32_t i = 0; i < lanes_.size(); ++i) index_listener(i);
    for (uint32_t i = 0; i < lanes_.size(); ++i) {
      Tile& t = *lanes_[i].tile;
      t.wait = Wait::None;
      t.fabric = this;
      push({t.cycle, Exec, 0, i});
    }
  }

  void run() {
    while (!events_.empty()) {
      pulse();  // a phase of the whole board runs long: its progress still shows
      const Event e = events_.top();
      events_.pop();
      switch (e.kind) {
        case Write:
          write(e);
          break;
        case Exec:
          exec(e.lane, e.cycle);
          break;
        case Read:
          read(e.other, e.cycle);
          break;
      }
    }
  }

  std::optional<Fault> send(Tile& tile, const isa::Instruction& in, uint64_t start) override {
    const uint32_t index = static_cast<uint32_t>(by_id_[tile.id]);
    Lane& lane = lanes_[index];
    uint8_t control = in.control;
    switch (in.op) {
      case Op::SendExplicit:
        // A message begins: its source is relative to the outgoing base.
        lane.message_control = control;
        tile.csr[isa::csr::send_pointer] = lane.outgoing_base.at(start) + (in.address << unit_shift(control));
        break;
      case Op::SendPicPair: {
        if ((control & 3) == 0) return std::nullopt;  // it only delivers its controls
        const uint32_t source = lane.outgoing_base.at(start) + (in.address << unit_shift(control));
        if (source != tile.csr[isa::csr::send_pointer]) {
          return Fault{ExchangeError, NoReceiveError,
                       fmt::format("paired-control send from 0x{:x} does not continue its message at 0x{:x}", source,
                                   tile.csr[isa::csr::send_pointer])};
        }
        break;
      }
      case Op::SendPic:
        control = lane.message_control;
        break;
      default:
        break;
    }
    if ((control & 3) == 0) return std::nullopt;
    if (lane.link_busy > start) {
      return Fault{ExchangeError, InstructionClash,
                   fmt::format("send at cycle {} while its link is busy until cycle {}", start, lane.link_busy)};
    }
    const uint64_t end = start + in.imm;
    if (control & 4) {
      // A paired send takes the partner tile's link as well.
      if (Lane* partner = lane_of(tile.id ^ 2)) {
        if (partner->link_busy > start) {
          return Fault{ExchangeError, InstructionClash,
                       fmt::format("paired send at cycle {} while tile {}'s link is busy until cycle {}", start,
                                   tile.id ^ 2, partner->link_busy)};
        }
        partner->link_busy = end;
      }
    }
    lane.link_busy = end;
    streams_.push_back({index, in.imm, control});
    push({start, Read, 0, index, static_cast<uint32_t>(streams_.size() - 1)});
    return std::nullopt;
  }

  void settle(Tile& tile) override { settle(lanes_[static_cast<uint32_t>(by_id_[tile.id])], tile.cycle); }

 private:
  enum Kind : uint8_t { Write = 0, Exec = 1, Read = 2 };
  struct Event {
    uint64_t cycle;
    Kind kind;
    uint64_t seq;
    uint32_t lane;       // the tile it happens on
    uint32_t other = 0;  // Read: the stream; Write: the sender's physical id
    uint64_t data = 0;
    uint8_t bytes = 0;
    bool paired = false;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      if (a.cycle != b.cycle) return a.cycle > b.cycle;
      if (a.kind != b.kind) return a.kind > b.kind;
      return a.seq > b.seq;
    }
  };
  struct Stream {
    uint32_t lane;
    uint32_t units;
    uint8_t control;
  };

  void push(Event e) {
    e.seq = seq_++;
    events_.push(e);
  }

  Lane* lane_of(uint32_t id) {
    return id < by_id_.size() && by_id_[id] >= 0 ? &lanes_[static_cast<uint32_t>(by_id_[id])] : nullptr;
  }

  // Which senders a tile's row ever selects.
  void index_listener(uint32_t index) {
    Lane& lane = lanes_[index];
    const uint32_t id = lane.tile->id;
    lane.select.for_each_value([&](uint32_t v) {
      if (selects_nothing(v)) return;
      const bool paired = v & paired_select;
      auto& list = paired ? paired_listeners_[(v & 0x1FFF) ^ (id & 2)] : listeners_[v & 0x1FFF];
      if (list.empty() || list.back() != index) list.push_back(index);
    });
  }

  void settle(Lane& lane, uint64_t cycle) {
    while (lane.next_pointer < lane.pointers.size() && lane.pointers[lane.next_pointer].first <= cycle) {
      const auto [at, value] = lane.pointers[lane.next_pointer++];
      // A pointer holds the receive address / 4; an unpatched one (0)
      // receives at the incoming base.
      lane.tile->csr[isa::csr::receive_pointer] = value == 0 ? lane.incoming_base.at(at) : value * 4;
      lane.pointer_set = true;
    }
  }

  void fault(Lane& lane, uint32_t exception, uint32_t receive_error, std::string reason) {
    Tile& t = *lane.tile;
    lane.running = false;
    t.fabric = nullptr;
    if (t.context[0].state == Halted) return;
    t.context[0].state = Halted;
    t.context[0].set_exception(exception);
    t.receive_error = receive_error;
    t.fault = std::move(reason);
  }

  // The tile leaves the loop: it returned from its row, or it waits, stopped
  // or halted inside it.
  void leave(Lane& lane, bool returned) {
    Tile& t = *lane.tile;
    lane.running = false;
    t.fabric = nullptr;
    settle(lane, t.cycle);
    t.select = lane.select.at(t.cycle);
    t.route = lane.route.at(t.cycle);
    if (returned) lane.ended = t.cycle;
    if (returned && (!selects_nothing(t.select) || t.route != 0)) {
      // A stream left open would take the next phase's words that are not
      // meant for this tile.
      fault(lane, ExchangeError, ConfigurationError,
            fmt::format("exchange row returned with its incoming stream open (select 0x{:x}, route {})", t.select,
                        t.route));
    }
  }

  void exec(uint32_t index, uint64_t cycle) {
    Lane& lane = lanes_[index];
    Tile& t = *lane.tile;
    if (!lane.running) return;
    while (t.cycle == cycle) {
      if (t.instructions >= cap_) {
        t.runaway = true;
        t.fault = fmt::format("ran {} instructions without reaching a barrier", cap_);
        leave(lane, false);
        return;
      }
      ++t.instructions;
      if (step_supervisor(t, host_)) {
        if (t.wait != Wait::None) t.instructions = 0;
        leave(lane, false);
        return;
      }
      if (t.row_depth == 0) {
        leave(lane, true);
        return;
      }
    }
    push({t.cycle, Exec, 0, index});
  }

  void read(uint32_t stream, uint64_t cycle) {
    Stream& s = streams_[stream];
    Lane& lane = lanes_[s.lane];
    Tile& t = *lane.tile;
    if (t.context[0].state == Halted) return;
    const uint32_t bytes = unit_bytes(s.control);
    const uint32_t at = t.csr[isa::csr::send_pointer];
    if (at % 4 != 0 || !TileMemory::contains(at, bytes)) {
      fault(lane, BadAddress, NoReceiveError, fmt::format("send from 0x{:x} outside tile memory or misaligned", at));
      return;
    }
    uint64_t data = t.memory.read32(at);
    if (bytes == 8) data |= static_cast<uint64_t>(t.memory.read32(at + 4)) << 32;
    t.csr[isa::csr::send_pointer] = at + bytes;
    deliver(t.id, cycle, s.control, data);
    if (--s.units > 0) push({cycle + 1, Read, 0, s.lane, stream});
  }

  // A unit on the sender's link at `cycle`: every tile whose select names the
  // sender when the unit reaches it latches it.
  void deliver(uint32_t sender, uint64_t cycle, uint8_t control, uint64_t data) {
    if (control & 4) {
      const auto it = paired_listeners_.find(sender);
      if (it == paired_listeners_.end()) return;
      for (uint32_t index : it->second) {
        const uint32_t early = lanes_[index].tile->id;
        if ((control & board::direction(sender, early)) == 0) continue;
        const int32_t first = board::time_to_mux(sender, early);
        const int32_t second = board::time_to_mux(sender, early ^ 2);
        // Only the pair's earlier tile selects the stream, for both.
        if (first >= second) continue;
        const uint32_t expected = paired_select | ((sender & 0x1FFF) ^ (early & 2));
        if (lanes_[index].select.at(shifted(cycle, first + 1)) != expected) continue;
        const uint64_t latch = shifted(cycle, second + 1);
        for (uint32_t q : {early, early ^ 2}) {
          Lane* lane = lane_of(q);
          if (lane == nullptr) continue;
          push({latch + 2 * board::row(q) + latch_to_write, Write, 0,
                static_cast<uint32_t>(lane - lanes_.data()), sender, data, 8, true});
        }
      }
      return;
    }
    const auto it = listeners_.find(sender);
    if (it == listeners_.end()) return;
    for (uint32_t index : it->second) {
      const uint32_t r = lanes_[index].tile->id;
      if ((control & board::direction(sender, r)) == 0) continue;
      const uint64_t latch = shifted(cycle, board::time_to_mux(sender, r) + 1);
      if (lanes_[index].select.at(latch) != sender) continue;
      push({latch + 2 * board::row(r) + latch_to_write, Write, 0, index, sender, data, 4, false});
    }
  }

  void write(const Event& e) {
    Lane& lane = lanes_[e.lane];
    Tile& t = *lane.tile;
    if (t.context[0].state == Halted) return;
    if (lane.ended && e.cycle > *lane.ended) {
      // A row ends at its horizon, after its last receive lands: a word
      // still in flight would overwrite what the tile runs next.
      fault(lane, ExchangeError, ConfigurationError,
            fmt::format("word from tile {} lands at cycle {}, after the exchange row at 0x{:x} ended at cycle {}",
                        e.other, e.cycle, t.row, *lane.ended));
      return;
    }
    settle(lane, e.cycle);
    if (e.paired) {
      const uint32_t route = lane.route.at(e.cycle - 2);
      if (route == 0) return;  // not receiving this pair's stream now
      const uint32_t expected = board::direction(e.other, t.id);
      if (route != expected) {
        fault(lane, ExchangeError, ConfigurationError,
              fmt::format("paired route {} does not match direction {} from tile {}", route, expected, e.other));
        return;
      }
    }
    if (!lane.pointer_set) {
      fault(lane, ExchangeError, AddressError,
            fmt::format("received a word from tile {} with no receive pointer set", e.other));
      return;
    }
    const uint32_t at = t.csr[isa::csr::receive_pointer];
    if (at % 4 != 0 || !TileMemory::contains(at, e.bytes)) {
      fault(lane, ExchangeError, AddressError,
            fmt::format("received a word from tile {} for 0x{:x}, outside tile memory", e.other, at));
      return;
    }
    t.memory.write32(at, static_cast<uint32_t>(e.data));
    if (e.bytes == 8) t.memory.write32(at + 4, static_cast<uint32_t>(e.data >> 32));
    t.csr[isa::csr::receive_pointer] = at + e.bytes;
    t.received_words += e.bytes / 4;
  }

  uint64_t cap_;
  const HostSpace& host_;
  std::vector<Lane> lanes_;
  std::vector<int32_t> by_id_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> listeners_, paired_listeners_;
  std::vector<Stream> streams_;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
  uint64_t seq_ = 0;
};

}  // namespace

void run_exchange(std::span<Tile* const> tiles, uint64_t cap, const HostSpace& host) {
  if (tiles.empty()) return;
  Loop loop(tiles, cap, host);
  loop.run();
}

}  // namespace vyr_sim

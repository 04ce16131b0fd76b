#include "sim/fabric.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <queue>
#include <vector>

#include "sim/board.hpp"
#include "sim/interpreter.hpp"
#include "sim/isa.hpp"
#include "sim/progress.hpp"
#include "sim/timeline.hpp"
#include "vyr_support/fatal.hpp"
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

// A tile that may latch a sender's units, with the pair's timing worked out
// once.
struct Listener {
  uint32_t lane;
  uint32_t direction;      // the send's control must name it
  int32_t latch;           // cycles from a unit's read to the listener's check of its select
  uint32_t wanted;         // the select that takes the sender's units
  int32_t slot;            // where it stands in its audience's active list, -1 when not there
  uint32_t writes[2];      // lanes that write the unit (paired: both tiles of the pair)
  uint32_t write_count;
  int32_t write_delay[2];  // cycles from the read to each write
};

// The tiles that may latch one sender's units, ordinary or paired, and which
// of them select it at the sender's current read cycle. Reads come in cycle
// order, so who listens changes only where a listener's select changes:
// those cycles are worked out once and passed in order.
struct Audience {
  struct Change {
    uint64_t cycle;  // the read cycle it takes effect at
    bool on;
    uint32_t listener;
  };
  std::vector<Listener> listeners;
  std::vector<Change> changes;  // by cycle, a stop before a start at one cycle
  size_t next = 0;
  // Listeners selecting the sender, in no particular order: they write to
  // distinct tiles, and writes to distinct tiles do not depend on each
  // other's order.
  std::vector<uint32_t> active;
  int32_t earliest = 0;  // the lowest latch: reads before cycle -earliest are looked up one by one

  void add_span(uint32_t listener, uint64_t from, uint64_t to) {
    const int64_t latch = listeners[listener].latch;
    const int64_t start = std::max<int64_t>(0, static_cast<int64_t>(from) - latch);
    if (to != UINT64_MAX && static_cast<int64_t>(to) - latch <= start) return;
    changes.push_back({static_cast<uint64_t>(start), true, listener});
    if (to != UINT64_MAX) changes.push_back({static_cast<uint64_t>(static_cast<int64_t>(to) - latch), false, listener});
  }

  void order() {
    std::sort(changes.begin(), changes.end(), [](const Change& x, const Change& y) {
      return x.cycle != y.cycle ? x.cycle < y.cycle : x.on < y.on;
    });
  }

  // Brings `active` to read cycle `cycle`.
  void reach(uint64_t cycle) {
    for (; next < changes.size() && changes[next].cycle <= cycle; ++next) {
      const Change& c = changes[next];
      Listener& l = listeners[c.listener];
      if (c.on && l.slot < 0) {
        l.slot = static_cast<int32_t>(active.size());
        active.push_back(c.listener);
      } else if (!c.on && l.slot >= 0) {
        const uint32_t last = active.back();
        active[static_cast<size_t>(l.slot)] = last;
        listeners[last].slot = l.slot;
        active.pop_back();
        l.slot = -1;
      }
    }
  }
};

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
    route_cursors_.resize(lanes_.size());
    gather_audiences();
    now_ = lanes_.front().tile->cycle;
    for (const Lane& lane : lanes_) now_ = std::min(now_, lane.tile->cycle);
    for (uint32_t i = 0; i < lanes_.size(); ++i) {
      Tile& t = *lanes_[i].tile;
      t.wait = Wait::None;
      t.fabric = this;
      push_exec(t.cycle, i);
    }
  }

  void run() {
    while (advance()) {
      pulse();  // a phase of the whole board runs long: its progress still shows
      // Writes first, then row words, then sends' reads; each in the order
      // they were scheduled. Row words add reads at this cycle.
      Bucket& b = ring_[now_ % ring_cycles];
      for (const WriteEvent& w : b.writes) write(w, now_);
      for (uint32_t lane : b.execs) exec(lane, now_);
      for (size_t i = 0; i < b.reads.size(); ++i) read(b.reads[i], now_);
      pending_ -= b.writes.size() + b.execs.size() + b.reads.size();
      b.writes.clear();
      b.execs.clear();
      b.reads.clear();
      ++now_;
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
                       fmt::format("exchange row: paired-control send from 0x{:x}, expected it to continue its message "
                                   "at 0x{:x}",
                                   source, tile.csr[isa::csr::send_pointer])};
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
                   fmt::format("exchange row: send at cycle {} while its link is busy, expected it at cycle {} or "
                               "later",
                               start, lane.link_busy)};
    }
    const uint64_t end = start + in.imm;
    if (control & 4) {
      // A paired send takes the partner tile's link as well.
      if (Lane* partner = lane_of(tile.id ^ 2)) {
        if (partner->link_busy > start) {
          return Fault{ExchangeError, InstructionClash,
                       fmt::format("exchange row: paired send at cycle {} while tile {}'s link is busy, expected it at "
                                   "cycle {} or later",
                                   start, tile.id ^ 2, partner->link_busy)};
        }
        partner->link_busy = end;
      }
    }
    lane.link_busy = end;
    streams_.push_back({index, in.imm, control});
    push_read(start, static_cast<uint32_t>(streams_.size() - 1));
    return std::nullopt;
  }

  void settle(Tile& tile) override { settle(lanes_[static_cast<uint32_t>(by_id_[tile.id])], tile.cycle); }

 private:
  enum Kind : uint8_t { Exec, Read };
  // Kept small: a cycle's writes are the loop's bulk of memory traffic.
  struct WriteEvent {
    uint32_t lane;            // the tile it happens on
    uint16_t sender;          // the sender's physical id
    uint8_t bytes;
    bool paired;
    uint64_t data;
  };
  static_assert(sizeof(WriteEvent) == 16);
  // The events of one cycle, by kind, each kind in the order scheduled.
  struct Bucket {
    std::vector<WriteEvent> writes;
    std::vector<uint32_t> execs;  // lanes
    std::vector<uint32_t> reads;  // streams
  };
  // An event beyond the ring: a row word after a long delay.
  struct Far {
    uint64_t cycle;
    Kind kind;
    uint64_t seq;
    uint32_t item;  // Exec: the lane; Read: the stream
  };
  struct Later {
    bool operator()(const Far& a, const Far& b) const {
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
  // Cycles the ring holds ahead of the current one: every write comes 19 to
  // 183 cycles after its read, and a small ring stays in cache.
  static constexpr uint64_t ring_cycles = 256;

  // Moves to the next cycle with events, bringing far events that come into
  // reach onto the ring; false when none is left. The one place the loop's
  // time advances.
  bool advance() {
    if (pending_ == 0) {
      if (far_.empty()) return false;
      now_ = std::max(now_, far_.top().cycle);
    }
    // Far events were scheduled before any event of their cycle on the ring
    // (that cycle was out of reach then), so they go first.
    while (!far_.empty() && far_.top().cycle < now_ + ring_cycles) {
      const Far f = far_.top();
      far_.pop();
      Bucket& b = ring_[f.cycle % ring_cycles];
      (f.kind == Exec ? b.execs : b.reads).push_back(f.item);
      ++pending_;
    }
    return true;
  }

  Bucket& bucket(uint64_t cycle) {
    if (cycle < now_) vyr_support::fatal("simulated exchange: an event before the current cycle");
    ++pending_;
    return ring_[cycle % ring_cycles];
  }
  void push_exec(uint64_t cycle, uint32_t lane) {
    if (cycle >= now_ + ring_cycles) return far_.push({cycle, Exec, seq_++, lane});
    bucket(cycle).execs.push_back(lane);
  }
  void push_read(uint64_t cycle, uint32_t stream) {
    if (cycle >= now_ + ring_cycles) return far_.push({cycle, Read, seq_++, stream});
    bucket(cycle).reads.push_back(stream);
  }
  void push_write(uint64_t cycle, const WriteEvent& w) {
    if (cycle >= now_ + ring_cycles) vyr_support::fatal("simulated exchange: a write beyond the event ring");
    std::vector<WriteEvent>& writes = bucket(cycle).writes;
    writes.push_back(w);
    // A cycle's writes go to as many buckets as there are delays, too many
    // streams for the hardware to follow: the line two on is fetched now.
    const auto tail = reinterpret_cast<uintptr_t>(writes.data() + writes.size());
    __builtin_prefetch(reinterpret_cast<const void*>(tail + 128), 1);
  }

  // The lane of the tile, -1 when it is not in the loop.
  int32_t lane_index(uint32_t id) const { return id < by_id_.size() ? by_id_[id] : -1; }
  Lane* lane_of(uint32_t id) {
    const int32_t i = lane_index(id);
    return i >= 0 ? &lanes_[static_cast<uint32_t>(i)] : nullptr;
  }

  // Which senders a tile's row ever selects, with their timing to it, and
  // the cycles it selects them over: one entry per audience it joins, in the
  // order it first selects them.
  struct Heard {
    uint32_t audience;  // ordinary ones by sending lane, then paired ones
    Listener listener;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // [from, to) select cycles
  };
  std::vector<Heard> heard_by(uint32_t index) const {
    const Lane& lane = lanes_[index];
    const uint32_t id = lane.tile->id;
    // Every control takes effect at or after the previous one's end, so a
    // row's selects come in cycle order.
    if (!lane.select.ordered()) vyr_support::fatal("simulated exchange: a row's selects out of cycle order");
    std::vector<Heard> heard;
    std::vector<int32_t> joined(2 * lanes_.size(), -1);  // by audience: its entry
    const auto listener_for = [&](uint32_t v) -> Heard* {
      const bool paired = v & paired_select;
      const uint32_t sender = paired ? (v & 0x1FFF) ^ (id & 2) : v & 0x1FFF;
      const int32_t from = lane_index(sender);
      if (from < 0) return nullptr;  // it never sends in this loop
      const uint32_t audience = (paired ? static_cast<uint32_t>(lanes_.size()) : 0) + static_cast<uint32_t>(from);
      if (joined[audience] >= 0) return &heard[static_cast<size_t>(joined[audience])];
      Listener l{index, board::direction(sender, id), board::time_to_mux(sender, id) + 1,
                 paired ? paired_select | ((sender & 0x1FFF) ^ (id & 2)) : sender, -1, {index, 0}, 1, {}};
      l.write_delay[0] = l.latch + static_cast<int32_t>(2 * board::row(id) + latch_to_write);
      if (paired) {
        const int32_t second = board::time_to_mux(sender, id ^ 2);
        // Only the pair's earlier tile selects the stream, for both.
        if (l.latch - 1 >= second) return nullptr;
        l.write_count = 0;
        for (uint32_t q : {id, id ^ 2}) {
          const int32_t to = lane_index(q);
          if (to < 0) continue;
          l.writes[l.write_count] = static_cast<uint32_t>(to);
          l.write_delay[l.write_count++] = second + 1 + static_cast<int32_t>(2 * board::row(q) + latch_to_write);
        }
      }
      joined[audience] = static_cast<int32_t>(heard.size());
      heard.push_back({audience, l, {}});
      return &heard.back();
    };
    lane.select.for_each_span([&](uint64_t from, uint64_t to, uint32_t v) {
      if (selects_nothing(v)) return;
      Heard* h = listener_for(v);
      if (h != nullptr && h->listener.wanted == v) h->spans.emplace_back(from, to);
    });
    return heard;
  }

  // Every sender's audiences: each row's selects are read on its own, then
  // each audience takes its listeners in lane order and orders its changes.
  // Audiences share nothing, so the thread count changes nothing.
  void gather_audiences() {
    const size_t n = lanes_.size();
    const std::vector<std::vector<Heard>> heard =
        vyr_support::parallel_map(n, [&](size_t i) { return heard_by(static_cast<uint32_t>(i)); });
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> members(2 * n);  // (lane, entry) by audience
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < heard[i].size(); ++j) members[heard[i][j].audience].emplace_back(i, j);
    }
    ordinary_.resize(n);
    paired_.resize(n);
    vyr_support::parallel_map(2 * n, [&](size_t a) {
      Audience& audience = a < n ? ordinary_[a] : paired_[a - n];
      size_t spans = 0;
      for (const auto& [i, j] : members[a]) spans += heard[i][j].spans.size();
      audience.listeners.reserve(members[a].size());
      audience.changes.reserve(2 * spans);
      for (const auto& [i, j] : members[a]) {
        const Heard& h = heard[i][j];
        const uint32_t listener = static_cast<uint32_t>(audience.listeners.size());
        audience.earliest = listener == 0 ? h.listener.latch : std::min(audience.earliest, h.listener.latch);
        audience.listeners.push_back(h.listener);
        for (const auto& [from, to] : h.spans) audience.add_span(listener, from, to);
      }
      audience.order();
      return 0;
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
            fmt::format("exchange row: returned with its incoming stream open (select 0x{:x}, route {}), expected "
                        "select 0x{:x} and the route off",
                        t.select, t.route, no_stream));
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
    push_exec(t.cycle, index);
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
    deliver(s.lane, cycle, s.control, data);
    if (--s.units > 0) push_read(cycle + 1, stream);
  }

  // A unit on the sender's link at `cycle`: every tile whose select names the
  // sender when the unit reaches it latches it.
  void deliver(uint32_t from, uint64_t cycle, uint8_t control, uint64_t data) {
    const uint32_t sender = lanes_[from].tile->id;
    const bool paired = control & 4;
    Audience& audience = (paired ? paired_ : ordinary_)[from];
    const auto latch = [&](const Listener& l) {
      if ((control & l.direction) == 0) return;
      for (uint32_t w = 0; w < l.write_count; ++w) {
        push_write(shifted(cycle, l.write_delay[w]),
                   {l.writes[w], static_cast<uint16_t>(sender), static_cast<uint8_t>(paired ? 8 : 4), paired, data});
      }
    };
    if (static_cast<int64_t>(cycle) + audience.earliest < 0) {
      // Some listener's check falls before cycle 0, where the cycle wraps:
      // look each one up.
      for (const Listener& l : audience.listeners) {
        if (lanes_[l.lane].select.at(shifted(cycle, l.latch)) == l.wanted) latch(l);
      }
      return;
    }
    audience.reach(cycle);
    for (uint32_t i : audience.active) latch(audience.listeners[i]);
  }

  void write(const WriteEvent& e, uint64_t cycle) {
    Lane& lane = lanes_[e.lane];
    Tile& t = *lane.tile;
    if (t.context[0].state == Halted) return;
    if (lane.ended && cycle > *lane.ended) {
      // A row ends at its horizon, after its last receive lands: a word
      // still in flight would overwrite what the tile runs next.
      fault(lane, ExchangeError, ConfigurationError,
            fmt::format("exchange row at 0x{:x}: word from tile {} lands at cycle {}, expected it by cycle {}, when "
                        "the row ended",
                        t.row, e.sender, cycle, *lane.ended));
      return;
    }
    settle(lane, cycle);
    if (e.paired) {
      const uint32_t route = route_cursors_[e.lane].at(lane.route, cycle - 2);
      if (route == 0) return;  // not receiving this pair's stream now
      const uint32_t expected = board::direction(e.sender, t.id);
      if (route != expected) {
        fault(lane, ExchangeError, ConfigurationError,
              fmt::format("exchange row: paired route {} for a word from tile {}, expected its direction {}", route,
                          e.sender, expected));
        return;
      }
    }
    if (!lane.pointer_set) {
      fault(lane, ExchangeError, AddressError,
            fmt::format("exchange row: received a word from tile {} with no receive pointer set since the row "
                        "began, expected a PIC value setting 0xA2 before it",
                        e.sender));
      return;
    }
    const uint32_t at = t.csr[isa::csr::receive_pointer];
    if (at % 4 != 0 || !TileMemory::contains(at, e.bytes)) {
      fault(lane, ExchangeError, AddressError,
            fmt::format("exchange row: received a word from tile {} for 0x{:x}, outside tile memory or misaligned",
                        e.sender, at));
      return;
    }
    // Each receiver's pointer runs forward through its memory, one of a
    // card's worth of streams: entering a line, the line two on is fetched.
    if (at % 64 == 0) t.memory.prefetch(at + 128);
    t.memory.write32(at, static_cast<uint32_t>(e.data));
    if (e.bytes == 8) t.memory.write32(at + 4, static_cast<uint32_t>(e.data >> 32));
    t.csr[isa::csr::receive_pointer] = at + e.bytes;
    t.received_words += e.bytes / 4;
  }

  uint64_t cap_;
  const HostSpace& host_;
  std::vector<Lane> lanes_;
  std::vector<int32_t> by_id_;
  // By sending lane: who may latch its units, ordinary and paired.
  std::vector<Audience> ordinary_, paired_;
  std::vector<Timeline::Cursor> route_cursors_;  // by lane, for paired writes
  std::vector<Stream> streams_;
  std::array<Bucket, ring_cycles> ring_{};
  std::priority_queue<Far, std::vector<Far>, Later> far_;
  uint64_t now_ = 0;
  size_t pending_ = 0;  // events on the ring
  uint64_t seq_ = 0;
};

}  // namespace

void run_exchange(std::span<Tile* const> tiles, uint64_t cap, const HostSpace& host) {
  if (tiles.empty()) return;
  Loop loop(tiles, cap, host);
  loop.run();
}

}  // namespace vyr_sim

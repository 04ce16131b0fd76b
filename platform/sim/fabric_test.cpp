#include "sim/fabric.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using testing::put;

constexpr uint32_t row_address = 0x5C000;
constexpr uint32_t after_row = 0x5D000;
constexpr uint64_t phase = 1000;  // the cycle every row starts at
constexpr uint64_t cap = 1'000'000;

// Writes one tile's row word by word, keeping its cycle count: every
// control is placed so that it takes effect at the cycle asked for, as the
// exchange row encoder places them.
class Row {
 public:
  void delay_to(uint32_t cycle) {
    EXPECT_GE(cycle, cursor_);
    while (cycle > cursor_) {
      const uint32_t n = std::min<uint32_t>(cycle - cursor_, 0x80000);
      words_.push_back(0x40A00000 + (n - 1));
      cursor_ += n;
    }
  }
  // A one-cycle incoming control that takes effect at `cycle`.
  void control_at(uint32_t cycle, uint32_t word) {
    delay_to(cycle - 1);
    words_.push_back(word);
    cursor_ = cycle;
  }
  void select_at(uint32_t cycle, uint32_t value) { control_at(cycle, 0x64000000 | value); }
  void pic_at(uint32_t cycle, uint32_t value) { control_at(cycle, 0x60000000 | value); }
  // A message of `units` from `source` (relative to the outgoing base), in
  // pieces of at most 64 units.
  void send_at(uint32_t cycle, uint32_t source, uint32_t units, uint32_t control) {
    delay_to(cycle);
    const uint32_t shift = control & 4 ? 3 : 2;
    const uint32_t first = std::min<uint32_t>(units, 64);
    words_.push_back(0x78000000 | (first - 1) << 21 | (source >> shift) << 3 | control);
    for (uint32_t left = units - first; left > 0;) {
      const uint32_t m = std::min<uint32_t>(left, 64);
      words_.push_back(0x70000000 | (m - 1) << 21 | control);
      left -= m;
    }
    cursor_ += units;
  }
  void word(uint32_t w, uint32_t cycles = 0) {
    words_.push_back(w);
    cursor_ += cycles;
  }
  void end_at(uint32_t cycle) {
    delay_to(cycle);
    words_.push_back(testing::row_return);
  }
  uint32_t cursor() const { return cursor_; }
  const std::vector<uint32_t>& words() const { return words_; }

 private:
  std::vector<uint32_t> words_;
  uint32_t cursor_ = 0;
};

// Tiles by physical id, each entering its row at `phase`.
class Board {
 public:
  Tile& tile(uint32_t id) {
    for (auto& t : tiles_) {
      if (t->id == id) return *t;
    }
    tiles_.push_back(std::make_unique<Tile>(default_poison, id));
    return *tiles_.back();
  }
  void row(uint32_t id, const Row& r) {
    Tile& t = tile(id);
    for (size_t i = 0; i < r.words().size(); ++i) t.memory.write32(row_address + 4 * static_cast<uint32_t>(i), r.words()[i]);
    t.memory.write32(after_row, testing::exchange_sync);
    testing::run_from(t, row_address);
    t.context[0].m[10] = after_row;
    t.row_depth = 1;
    t.row = row_address;
    t.cycle = phase;
    t.wait = Wait::Fabric;
  }
  void run() {
    std::vector<Tile*> rows;
    for (auto& t : tiles_) rows.push_back(t.get());
    run_exchange(rows, cap);
  }
  std::vector<uint32_t> words(uint32_t id, uint32_t address, uint32_t n) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(tile(id).memory.read32(address + 4 * i));
    return out;
  }

 private:
  std::vector<std::unique_ptr<Tile>> tiles_;
};

std::vector<uint32_t> payload(uint32_t n, uint32_t seed) {
  std::vector<uint32_t> w(n);
  for (uint32_t i = 0; i < n; ++i) w[i] = seed + i * 0x01010101u;
  return w;
}

void fill(Tile& t, uint32_t address, const std::vector<uint32_t>& words) {
  for (uint32_t i = 0; i < words.size(); ++i) t.memory.write32(address + 4 * i, words[i]);
}

uint32_t ttm(uint32_t s, uint32_t r) { return static_cast<uint32_t>(board::time_to_mux(s, r)); }

// How a receiver's row departs from the schedule the fabric needs.
struct Mutation {
  int select_shift = 0;
  bool drop_teardown = false;
  int pointer_shift = 0;
  uint32_t pointer_xor = 0;
};

// An ordinary receiver of `n` units sent from `s` from cycle `x` on: select
// at the first latch, pointer at the first write, teardown after the last
// latch.
void receive(Row& row, uint32_t s, uint32_t r, uint32_t x, uint32_t n, uint32_t address, Mutation m = {}) {
  const uint32_t select = x + ttm(s, r) + 1 + m.select_shift;
  const uint32_t pointer = x + ttm(s, r) + 1 + 2 * board::row(r) + 52 + m.pointer_shift;
  struct Event {
    uint32_t cycle;
    uint32_t word;
  };
  std::vector<Event> events = {{select, 0x64000000 | s}, {pointer, 0x60000000 | ((address >> 2) ^ m.pointer_xor)}};
  if (!m.drop_teardown) events.push_back({x + ttm(s, r) + 1 + n, 0x64000000 | no_stream});
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.cycle < b.cycle; });
  for (const Event& e : events) row.control_at(e.cycle, e.word);
}

constexpr uint32_t source = 0x65000;
constexpr uint32_t destination = 0x60000;

// When the rows of one message start waiting and end.
struct MessageRows {
  uint32_t sender_wait = 0;  // the sender's row waits until then in a word of its own, then until the send
  uint32_t sender_end = 400;
  uint32_t receiver_end = 400;
};

// One message of `data` from s to r, sent from cycle x with `control`,
// received as scheduled.
void one_message(Board& b, uint32_t s, uint32_t r, uint32_t x, uint32_t control, const std::vector<uint32_t>& data,
                 MessageRows rows = {}) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  Row sender, receiver;
  sender.delay_to(rows.sender_wait);
  sender.send_at(x, source, n, control);
  sender.end_at(rows.sender_end);
  receive(receiver, s, r, x, n, destination);
  receiver.end_at(rows.receiver_end);
  b.row(s, sender);
  b.row(r, receiver);
  fill(b.tile(s), source, data);
  b.run();
}

TEST(Fabric, APointToPointSendArrivesWordForWordAtTheReceivePointer) {
  Board b;
  const uint32_t s = 0, r = 200, n = 8, x = 120;
  const auto data = payload(n, 0x11000000);
  one_message(b, s, r, x, board::direction(s, r), data);
  EXPECT_EQ(b.words(r, destination, n), data);
  EXPECT_EQ(b.tile(r).memory.read32(destination + 4 * n), default_poison);
  EXPECT_EQ(b.tile(r).csr[0xA2], destination + 4 * n);
  EXPECT_EQ(b.tile(s).csr[0xA8], source + 4 * n);
  EXPECT_EQ(b.tile(r).received_words, n);
  EXPECT_EQ(b.tile(s).received_words, 0u);
  for (uint32_t id : {s, r}) {
    const Tile& t = b.tile(id);
    EXPECT_EQ(t.context[0].state, Running) << t.fault;
    EXPECT_EQ(t.context[0].pc, after_row);
    EXPECT_EQ(t.row_depth, 0);
    EXPECT_EQ(t.cycle, phase + 400);
    EXPECT_EQ(t.fabric, nullptr);
  }
}

TEST(Fabric, ReceiversMisScheduledByOneCycleOrOneBitFail) {
  // Tile 0 sends A to r1 and then, back to back, B to r2 through the same
  // direction: a receiver of B whose schedule is off sees A's last word, or
  // misses B's first.
  const uint32_t s = 0, r1 = 200, n = 8, x = 120;
  uint32_t r2 = 0;
  for (uint32_t candidate = 260; candidate < 1472; candidate += 4) {
    if (board::direction(s, candidate) == board::direction(s, r1)) {
      r2 = candidate;
      break;
    }
  }
  ASSERT_NE(r2, 0u);
  struct Case {
    const char* name;
    Mutation mutation;
    uint32_t receive_error;  // the fault it gives, or none
    bool data_arrives;       // B's words land where they should
    std::string reason;      // the fault's text
  };
  const std::string no_pointer = "exchange row: received a word from tile 0 with no receive pointer set since the "
                                 "row began, expected a PIC value setting 0xA2 before it";
  const Case cases[] = {
      {"as scheduled", {}, NoReceiveError, true, ""},
      {"select one cycle early", {.select_shift = -1}, AddressError, false, no_pointer},
      {"select one cycle late", {.select_shift = 1}, NoReceiveError, false, ""},
      {"teardown dropped", {.drop_teardown = true}, ConfigurationError, true,
       "exchange row: returned with its incoming stream open (select 0x0, route 0), expected select 0x640 and the "
       "route off"},
      {"pointer one cycle late", {.pointer_shift = 1}, AddressError, false, no_pointer},
      {"pointer address bit flipped", {.pointer_xor = 4}, NoReceiveError, false, ""},
  };
  for (const Case& c : cases) {
    Board b;
    const auto a = payload(n, 0xA0000000), bw = payload(n, 0xB0000000);
    Row sender, first, second;
    sender.send_at(x, source, n, board::direction(s, r1));
    sender.send_at(x + n, source + 0x100, n, board::direction(s, r2));
    sender.end_at(500);
    receive(first, s, r1, x, n, destination);
    first.end_at(500);
    receive(second, s, r2, x + n, n, destination, c.mutation);
    second.end_at(500);
    b.row(s, sender);
    b.row(r1, first);
    b.row(r2, second);
    fill(b.tile(s), source, a);
    fill(b.tile(s), source + 0x100, bw);
    b.run();
    EXPECT_EQ(b.words(r1, destination, n), a) << c.name;
    EXPECT_EQ(b.words(r2, destination, n) == bw, c.data_arrives) << c.name;
    const Tile& t = b.tile(r2);
    EXPECT_EQ(t.receive_error, c.receive_error) << c.name << ": " << t.fault;
    if (c.receive_error != NoReceiveError) {
      EXPECT_EQ(t.context[0].state, Halted) << c.name;
      EXPECT_EQ(t.context[0].exception(), static_cast<uint32_t>(ExchangeError)) << c.name;
      EXPECT_EQ(t.fault, c.reason) << c.name;
    } else {
      EXPECT_EQ(t.context[0].state, Running) << c.name << ": " << t.fault;
    }
  }
}

TEST(Fabric, ASendReachesOnlyTheDirectionsItsControlNames) {
  const uint32_t s = 0, r = 200, n = 4, x = 120;
  for (uint32_t control : {1u, 2u, 3u}) {
    Board b;
    const auto data = payload(n, 0x5000);
    one_message(b, s, r, x, control, data);
    const bool reaches = (control & board::direction(s, r)) != 0;
    EXPECT_EQ(b.words(r, destination, n) == data, reaches) << control;
    EXPECT_EQ(b.tile(r).memory.read32(destination), reaches ? data[0] : default_poison) << control;
  }
}

TEST(Fabric, AMulticastReachesEveryReceiverAndTheSenderItself) {
  Board b;
  const uint32_t s = 0, n = 12, x = 120;
  const uint32_t receivers[] = {s, 3, 900, 1471};
  const auto data = payload(n, 0x77000000);
  // The sender's own receive: its words come back to its input before they
  // leave, so its select and teardown precede the send.
  Row merged;
  const uint32_t select = x + ttm(s, s) + 1, pointer = select + 2 * board::row(s) + 52;
  ASSERT_LT(select + n, x);
  ASSERT_GT(pointer, x + n);
  merged.select_at(select, s);
  merged.select_at(select + n, no_stream);
  merged.send_at(x, source, n, 3);
  merged.pic_at(pointer, destination >> 2);
  merged.end_at(600);
  b.row(s, merged);
  for (uint32_t r : receivers) {
    if (r == s) continue;
    Row row;
    receive(row, s, r, x, n, destination);
    row.end_at(600);
    b.row(r, row);
  }
  fill(b.tile(s), source, data);
  b.run();
  for (uint32_t r : receivers) {
    EXPECT_EQ(b.words(r, destination, n), data) << r << ": " << b.tile(r).fault;
    EXPECT_EQ(b.tile(r).received_words, n) << "each receiver counts its own copy";
  }
}

TEST(Fabric, ListenersThatStopInAnotherOrderThanTheyStartedEachHearTheirOwnUnits) {
  // One multicast of 16 units heard by three receivers that all select it at
  // its first unit and take 4, 8 and 12 units, in every assignment: each
  // keeps hearing the sender until its own teardown, and not a unit after,
  // whichever of the others stopped before it.
  const uint32_t s = 0, n = 16, x = 120;
  const uint32_t receivers[] = {200, 900, 1471};
  const auto data = payload(n, 0x61000000);
  std::array<uint32_t, 3> takes = {4, 8, 12};
  do {
    Board b;
    Row sender;
    sender.send_at(x, source, n, 3);
    sender.end_at(600);
    b.row(s, sender);
    for (size_t i = 0; i < 3; ++i) {
      Row row;
      receive(row, s, receivers[i], x, takes[i], destination);
      row.end_at(600);
      b.row(receivers[i], row);
    }
    fill(b.tile(s), source, data);
    b.run();
    const std::string order = fmt::format("takes {}, {}, {}", takes[0], takes[1], takes[2]);
    for (size_t i = 0; i < 3; ++i) {
      const Tile& t = b.tile(receivers[i]);
      EXPECT_EQ(b.words(receivers[i], destination, takes[i]), std::vector<uint32_t>(data.begin(), data.begin() + takes[i]))
          << order << ": tile " << receivers[i];
      EXPECT_EQ(t.memory.read32(destination + 4 * takes[i]), default_poison) << order << ": tile " << receivers[i];
      EXPECT_EQ(t.received_words, takes[i]) << order << ": tile " << receivers[i];
      EXPECT_EQ(t.context[0].state, Running) << order << ": tile " << receivers[i] << ": " << t.fault;
    }
  } while (std::next_permutation(takes.begin(), takes.end()));
}

TEST(Fabric, ARowResumesAtItsCycleAfterADelayOnEitherSideOfTheLoopsNearCycles) {
  // The loop holds the events of its next 256 cycles close at hand and sets
  // later ones aside: a delay that takes a row's next word to the last near
  // cycle, to the first one beyond, one further or many further still runs
  // that word, here a send, exactly then. The delay starts at cycle 1, where
  // no other row has a word.
  for (uint32_t delay : {255u, 256u, 257u, 5000u}) {
    Board b;
    const uint32_t s = 0, r = 200, n = 8, x = 1 + delay, end = x + 300;
    const auto data = payload(n, 0x2A000000 + delay);
    one_message(b, s, r, x, board::direction(s, r), data, {.sender_wait = 1, .sender_end = end, .receiver_end = end});
    EXPECT_EQ(b.words(r, destination, n), data) << delay << ": " << b.tile(r).fault;
    for (uint32_t id : {s, r}) {
      const Tile& t = b.tile(id);
      EXPECT_EQ(t.context[0].state, Running) << delay << " tile " << id << ": " << t.fault;
      EXPECT_EQ(t.context[0].pc, after_row) << delay << " tile " << id;
      EXPECT_EQ(t.cycle, phase + end) << delay << " tile " << id;
    }
  }
}

// A paired send to the pair {early, early ^ 2}: the earlier tile selects the
// stream for both, each routes it and writes every 8-byte unit.
struct PairedSchedule {
  uint32_t s, early, n, x;
  uint32_t t0() const { return x + std::max(ttm(s, early), ttm(s, early ^ 2)); }
  uint32_t u() const { return t0() + 2 * board::row(early) + 51; }
};

void paired_receive(Row& row, const PairedSchedule& p, uint32_t tile, uint32_t address, uint32_t route) {
  if (tile == p.early) row.select_at(p.t0(), 0x2000 | ((p.s & 0x1FFF) ^ (p.early & 2)));
  if (tile == p.early) row.select_at(p.t0() + p.n, 0x2000 | no_stream);
  row.pic_at(p.u(), 0x40000 | route);
  row.pic_at(p.u() + 2, address >> 2);
  row.pic_at(p.u() + p.n, 0x40000);
}

TEST(Fabric, APairedSendWritesEveryUnitOnBothTilesOfThePair) {
  const uint32_t s = 0;
  uint32_t early = 200;
  if (ttm(s, early) > ttm(s, early ^ 2)) early ^= 2;
  const PairedSchedule p{s, early, 6, 120};
  const uint32_t route = board::direction(s, early);
  struct Case {
    const char* name;
    uint32_t route;
    bool late_selects;  // the select sits on the later tile instead
    uint32_t receive_error;
    bool arrives;
  };
  const Case cases[] = {
      {"as scheduled", route, false, NoReceiveError, true},
      {"route names the other direction", route ^ 3, false, ConfigurationError, false},
      {"select on the later tile", route, true, NoReceiveError, false},
  };
  for (const Case& c : cases) {
    Board b;
    std::vector<uint32_t> data = payload(2 * p.n, 0x0C000000);
    Row sender, first, second;
    sender.send_at(p.x, source, p.n, route | 4);
    sender.end_at(700);
    const PairedSchedule q = c.late_selects ? PairedSchedule{s, early ^ 2, p.n, p.x} : p;
    paired_receive(first, q, early, destination, c.route);
    paired_receive(second, q, early ^ 2, destination, c.route);
    first.end_at(700);
    second.end_at(700);
    b.row(s, sender);
    b.row(early, first);
    b.row(early ^ 2, second);
    fill(b.tile(s), source, data);
    b.run();
    for (uint32_t t : {early, early ^ 2}) {
      EXPECT_EQ(b.words(t, destination, 2 * p.n) == data, c.arrives) << c.name << " tile " << t;
      EXPECT_EQ(b.tile(t).receive_error, c.receive_error) << c.name << " tile " << t << ": " << b.tile(t).fault;
      if (c.receive_error == ConfigurationError) {
        EXPECT_EQ(b.tile(t).fault, fmt::format("exchange row: paired route {} for a word from tile {}, expected its "
                                               "direction {}",
                                               c.route, s, route))
            << c.name << " tile " << t;
      }
    }
    if (c.arrives) {
      EXPECT_EQ(b.tile(early).csr[0xA2], destination + 8 * p.n);
    }
    for (uint32_t t : {early, early ^ 2}) {
      EXPECT_EQ(b.tile(t).received_words, c.arrives ? 2 * p.n : 0) << c.name << ": two words a unit";
    }
  }
}

TEST(Fabric, APairedSendTakesThePartnersLink) {
  // The partner of a paired sender (its id ^ 2) may send before and after,
  // not during (a send of 4 from 117 to 125 overlaps one of 6 from 120); its
  // other neighbour (id ^ 1) keeps its own link throughout.
  for (uint32_t other : {2u, 1u}) {
    for (uint32_t start : {100u, 116u, 117u, 125u, 126u, 140u}) {
      Board b;
      const uint32_t s = 0, x = 120, n = 6;
      Row sender, row;
      sender.send_at(x, source, n, 3 | 4);
      sender.end_at(400);
      row.send_at(start, source, 4, 1);
      row.end_at(400);
      b.row(s, sender);
      b.row(other, row);
      b.run();
      const bool clashes = other == 2 && start < x + n && x < start + 4;
      const Tile& late = b.tile(start < x ? s : other);
      EXPECT_EQ(late.receive_error, clashes ? InstructionClash : NoReceiveError)
          << other << " " << start << ": " << late.fault;
      EXPECT_EQ(late.context[0].state, clashes ? Halted : Running) << other << " " << start;
      if (!clashes) continue;
      // The later send names the cycle the earlier one frees the link at.
      const uint64_t free = phase + (start < x ? start + 4 : x + n);
      EXPECT_EQ(late.fault, start < x ? fmt::format("exchange row: paired send at cycle {} while tile 2's link is busy, "
                                                    "expected it at cycle {} or later",
                                                    phase + x, free)
                                      : fmt::format("exchange row: send at cycle {} while its link is busy, expected it "
                                                    "at cycle {} or later",
                                                    phase + start, free))
          << start;
    }
  }
}

// A send that also carries controls goes on with its message: its source is
// where the message stopped, not a word further.
TEST(Fabric, APairedControlSendContinuesItsMessage) {
  for (uint32_t gap : {0u, 4u}) {
    Board b;
    const uint32_t s = 0, x = 120, n = 4;
    const uint32_t from = source + 4 * n + gap;
    Row sender;
    sender.send_at(x, source, n, 3);
    // n more units from `from`; its second word turns the tile's own
    // incoming stream off and its pointer to the incoming base.
    sender.word(0xF0000000 | (n - 1) << 21 | (from >> 2) << 3 | 3);
    sender.word(no_stream << 18, n);
    sender.end_at(400);
    b.row(s, sender);
    b.run();
    const Tile& t = b.tile(s);
    if (gap == 0) {
      EXPECT_EQ(t.context[0].state, Running) << t.fault;
      continue;
    }
    EXPECT_EQ(t.context[0].state, Halted);
    EXPECT_EQ(t.context[0].exception(), static_cast<uint32_t>(ExchangeError));
    EXPECT_EQ(t.fault, fmt::format("exchange row: paired-control send from 0x{:x}, expected it to continue its message "
                                   "at 0x{:x}",
                                   from, source + 4 * n));
  }
}

TEST(Fabric, AWriteWithoutAPointerOrOutsideMemoryIsAnAddressError) {
  struct Case {
    uint32_t address;  // the receive pointer, or none
    bool pointer;
    uint32_t receive_error;
    const char* fault;
  };
  const Case cases[] = {
      // the last four words of tile memory
      {0xE7FF0, true, NoReceiveError, ""},
      // one word past its end
      {0xE7FF4, true, AddressError,
       "exchange row: received a word from tile 0 for 0xe8000, outside tile memory or misaligned"},
      // no pointer at all
      {0x60000, false, AddressError,
       "exchange row: received a word from tile 0 with no receive pointer set since the row began, expected a PIC "
       "value setting 0xA2 before it"},
  };
  for (const Case& c : cases) {
    Board b;
    const uint32_t s = 0, r = 200, n = 4, x = 120;
    Row sender, receiver;
    sender.send_at(x, source, n, 3);
    sender.end_at(400);
    const uint32_t select = x + ttm(s, r) + 1;
    receiver.select_at(select, s);
    receiver.select_at(select + n, no_stream);
    if (c.pointer) receiver.pic_at(select + 2 * board::row(r) + 52, c.address >> 2);
    receiver.end_at(400);
    b.row(s, sender);
    b.row(r, receiver);
    b.run();
    EXPECT_EQ(b.tile(r).receive_error, c.receive_error) << std::hex << c.address << ": " << b.tile(r).fault;
    EXPECT_EQ(b.tile(r).fault, c.fault) << std::hex << c.address;
  }
}

TEST(Fabric, BaseWritesTakeEffectThirteenCyclesAfterTheyStart) {
  // The sender's outgoing base and the receiver's incoming base both change
  // inside the rows; a send or pointer after the write's end uses the new
  // base. A pointer of 0 receives at the incoming base; any other value is
  // the receive address itself, whatever the base holds.
  for (uint32_t pointer : {0u, destination}) {
    Board b;
    const uint32_t s = 0, r = 200, n = 4, x = 120;
    const auto data = payload(n, 0x3300);
    Row sender, receiver;
    sender.word(testing::setzi(6, 0x1000), 1);
    sender.word(0x436080A7, 13);  // outgoing base = $m6
    sender.send_at(x, source - 0x1000, n, 3);
    sender.end_at(400);
    receiver.word(testing::setzi(8, pointer == 0 ? destination : 0x70000), 1);
    receiver.word(0x438080A4, 13);  // incoming base = $m8
    receive(receiver, s, r, x, n, pointer);
    receiver.end_at(400);
    b.row(s, sender);
    b.row(r, receiver);
    fill(b.tile(s), source, data);
    b.run();
    EXPECT_EQ(b.words(r, destination, n), data) << pointer << ": " << b.tile(r).fault;
  }
}

TEST(Fabric, ARowReadsItsReceivePointerAsTheWritesLeaveIt) {
  // A get in the row at the cycle of the last write sees it; one cycle
  // before does not.
  const uint32_t s = 0, r = 200, n = 4, x = 120;
  const uint32_t last_write = x + ttm(s, r) + 1 + 2 * board::row(r) + 52 + n - 1;
  for (uint32_t at : {last_write - 1, last_write}) {
    Board b;
    Row sender, receiver;
    sender.send_at(x, source, n, 3);
    sender.end_at(400);
    receive(receiver, s, r, x, n, destination);
    receiver.delay_to(at);
    receiver.word(0x41000000 | 5 << 16 | 0xA2);  // $m5 = 0xA2
    receiver.end_at(400);
    b.row(s, sender);
    b.row(r, receiver);
    b.run();
    EXPECT_EQ(b.tile(r).context[0].m[5], destination + 4 * (at == last_write ? n : n - 1)) << at;
  }
}

TEST(Fabric, ARowThatEndsBeforeItsLastWordLandsFaults) {
  // The last word lands at `last_write`: a row may return then (writes come
  // before row words at one cycle), not a cycle earlier.
  const uint32_t s = 0, r = 200, n = 4, x = 120;
  const uint32_t last_write = x + ttm(s, r) + 1 + 2 * board::row(r) + 52 + n - 1;
  for (uint32_t end : {last_write, last_write - 1}) {
    Board b;
    const auto data = payload(n, 0x4400);
    one_message(b, s, r, x, 3, data, {.receiver_end = end});
    const Tile& t = b.tile(r);
    EXPECT_EQ(b.words(r, destination, n - 1), std::vector<uint32_t>(data.begin(), data.end() - 1)) << end;
    if (end == last_write) {
      EXPECT_EQ(t.context[0].state, Running) << t.fault;
      EXPECT_EQ(t.memory.read32(destination + 4 * (n - 1)), data.back());
      continue;
    }
    EXPECT_EQ(t.context[0].state, Halted);
    EXPECT_EQ(t.context[0].exception(), static_cast<uint32_t>(ExchangeError));
    EXPECT_EQ(t.receive_error, ConfigurationError);
    EXPECT_EQ(t.fault, fmt::format("exchange row at 0x5c000: word from tile 0 lands at cycle {}, expected it by cycle "
                                   "{}, when the row ended",
                                   phase + last_write, phase + end));
    EXPECT_EQ(t.memory.read32(destination + 4 * (n - 1)), default_poison);
  }
}

TEST(Fabric, AReceiverSwitchingBetweenSendersLatchesEachOnlyWhileItSelectsIt) {
  // Two tiles send at once; the receiver selects the first, the second, the
  // first again (selected twice in a row), then nothing. Each unit lands
  // when the select names its sender at the unit's latch.
  const uint32_t s1 = 0, r = 200, n = 16, x = 120;
  uint32_t s2 = 0;
  for (uint32_t candidate = 4; candidate < 1472; candidate += 4) {
    if (candidate != r && std::abs(board::time_to_mux(candidate, r) - board::time_to_mux(s1, r)) <= 1) {
      s2 = candidate;
      break;
    }
  }
  ASSERT_NE(s2, 0u);
  const auto latch = [&](uint32_t s, uint32_t k) { return x + k + ttm(s, r) + 1; };
  const std::vector<std::pair<uint32_t, uint32_t>> selects = {
      {latch(s1, 0), s1}, {latch(s2, 5), s2}, {latch(s1, 11), s1}, {latch(s1, 13), s1}, {latch(s1, n), no_stream}};
  const auto d1 = payload(n, 0x10000000), d2 = payload(n, 0x20000000);
  std::vector<uint32_t> expected;
  for (uint32_t cycle = latch(s1, 0); cycle < latch(s1, n); ++cycle) {
    uint32_t selected = no_stream;
    for (const auto& [from, value] : selects) selected = cycle >= from ? value : selected;
    for (uint32_t k = 0; k < n; ++k) {
      if (selected == s1 && latch(s1, k) == cycle) expected.push_back(d1[k]);
      if (selected == s2 && latch(s2, k) == cycle) expected.push_back(d2[k]);
    }
  }
  ASSERT_GT(expected.size(), 12u);
  Board b;
  Row first, second, receiver;
  first.send_at(x, source, n, board::direction(s1, r));
  first.end_at(500);
  second.send_at(x, source, n, board::direction(s2, r));
  second.end_at(500);
  for (const auto& [cycle, value] : selects) receiver.select_at(cycle, value);
  receiver.pic_at(latch(s1, 0) + 2 * board::row(r) + 52, destination >> 2);
  receiver.end_at(500);
  b.row(s1, first);
  b.row(s2, second);
  b.row(r, receiver);
  fill(b.tile(s1), source, d1);
  fill(b.tile(s2), source, d2);
  b.run();
  const uint32_t count = static_cast<uint32_t>(expected.size());
  EXPECT_EQ(b.words(r, destination, count), expected);
  EXPECT_EQ(b.tile(r).memory.read32(destination + 4 * count), default_poison);
  EXPECT_EQ(b.tile(r).context[0].state, Running) << b.tile(r).fault;
}

TEST(Fabric, ResultsDoNotDependOnTheThreadCount) {
  // Two senders, each heard by every receiver in turn: their audiences are
  // gathered from many rows at once.
  const uint32_t first = 0, second = 1, n = 40, x = 130, y = 600;
  const auto d1 = payload(n, 0x9000), d2 = payload(n, 0x5000000);
  const auto run = [&](int threads) {
    Board b;
    Row one, two;
    one.send_at(x, source, n, 3);
    one.end_at(1200);
    two.send_at(y, source, n, 3);
    two.end_at(1200);
    b.row(first, one);
    b.row(second, two);
    fill(b.tile(first), source, d1);
    fill(b.tile(second), source, d2);
    for (uint32_t r = 4; r < 1472; r += 37) {
      Row row;
      receive(row, first, r, x, n, destination + 4 * r);
      receive(row, second, r, y, n, destination + 0x4000 + 4 * r);
      row.end_at(1200);
      b.row(r, row);
    }
    tbb::task_arena arena(threads);
    arena.execute([&] { b.run(); });
    std::vector<uint32_t> image;
    for (uint32_t r = 4; r < 1472; r += 37) {
      for (uint32_t w : b.words(r, destination + 4 * r, n)) image.push_back(w);
      for (uint32_t w : b.words(r, destination + 0x4000 + 4 * r, n)) image.push_back(w);
      image.push_back(b.tile(r).csr[0xA2]);
      image.push_back(static_cast<uint32_t>(b.tile(r).cycle));
    }
    return image;
  };
  const auto one = run(1);
  EXPECT_EQ(run(8), one);
  // Every receiver took both messages whole.
  for (size_t at = 0; at + 2 * n + 2 <= one.size(); at += 2 * n + 2) {
    EXPECT_TRUE(std::equal(d1.begin(), d1.end(), one.begin() + at)) << at;
    EXPECT_TRUE(std::equal(d2.begin(), d2.end(), one.begin() + at + n)) << at;
  }
}

}  // namespace
}  // namespace vyr_sim

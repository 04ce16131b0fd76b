// Host exchange programs run by the supervisor: the card checks every word
// of the program against what its phase moves, and halts the tile with a
// gateway fault naming it and the value it expected.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/interpreter.hpp"
#include "sim/testing.hpp"

namespace vyr_sim {
namespace {

using namespace testing;

constexpr uint32_t program = 0x5D000;
constexpr uint32_t payload = 0x60000;
constexpr uint32_t sync0 = 0x41800000, sync7 = 0x41800007, sync15 = 0x4180000F;
constexpr uint32_t select_host = 0x438080A0, write_a6 = 0x438080A6;
constexpr uint32_t host_run_routine = 0x4C300, run_table = 0x61000;

// A send of `n` words from `address` (send control 3 unless given).
uint32_t explicit_send(uint32_t n, uint32_t address, uint32_t control = 3) {
  return 0x78000000 + ((n - 1) << 21) + 2 * (address & 0xFFFFC) + control;
}
uint32_t delay(uint32_t n) { return 0x40A00000 + (n - 1); }
uint32_t opening(uint32_t tile) { return 0x19800600 | (tile & 0x3D); }
constexpr uint32_t closing_select = 0x19800640;

// The program's words with the prologue and epilogue of a host phase.
std::vector<uint32_t> wrapped(uint32_t tile, uint32_t sync, std::vector<uint32_t> body) {
  std::vector<uint32_t> words = {opening(tile), select_host, sync};
  words.insert(words.end(), body.begin(), body.end());
  words.insert(words.end(), {sync7, closing_select, select_host, row_return});
  return words;
}

// Tile 7 sends 3 payload words to host address 8: header pair at 0x50008,
// closing pair at 0x50010.
std::vector<uint32_t> to_host_program() {
  return wrapped(7, sync7,
                 {0x19800001, write_a6, explicit_send(2, 0x50008), explicit_send(3, payload), delay(15),
                  explicit_send(2, 0x50010), sync0});
}

// Tile 7 asks for 5 words from host address 16 in two packets (3 and 2
// words) at aperture offsets 0x180 and 0x1A0.
std::vector<uint32_t> to_tile_program() {
  return wrapped(7, sync7, {0x19800005, write_a6, explicit_send(2, 0x50008), 0x70200003, sync0});
}

// Leader tile 5 sends the request mask at 0x50000 (column 0, tile bit 1:
// bit 1, covering tile 7).
std::vector<uint32_t> request_program() { return wrapped(5, sync15, {explicit_send(2, 0x50000)}); }

struct HostMode : ::testing::Test {
  std::vector<uint8_t> page = std::vector<uint8_t>(8192, 0);
  HostSpace host{{std::span(page)}};
  // The request mask at 0x50000 and the header pairs from 0x50008 on.
  std::vector<uint32_t> mask = {1u << 1, 0};
  // Tile 7's tile-to-host header (3 words to host address 8), then its
  // closing pair.
  std::vector<uint32_t> descriptors = {0x80038000, 0x80000023, 0xCC03820B, 0x80000000};

  uint32_t halted_at = 0;  // where the last run's tile halted

  // Runs `words` as tile `id`'s host program (called with its return in
  // $m10) until the tile passes the exchange sync after it or halts; the
  // host-gated barriers of the program's syncs open at once.
  std::string run(uint32_t id, const std::vector<uint32_t>& words) {
    Tile tile(0xDEADBEEF, id);
    place(tile, program, words);
    put(tile, 0x5C000, {setzi(10, 0x5C00C), setzi(0, program), jump_m0, exchange_sync});
    return finish(tile);
  }

  // Runs each of `phases` as one host phase of tile `id`, its program at
  // program + 0x100 * k called by the host runner, then an exchange sync.
  std::string run_phases(uint32_t id, const std::vector<std::vector<uint32_t>>& phases) {
    Tile tile(0xDEADBEEF, id);
    put(tile, host_run_routine, {0xF8000008, 0x50180, 0xC8});  // the worker barrier at 0x4C320
    put(tile, 0x4C320, {0xF8000003, 0});
    put(tile, run_table, {0, 0, payload});
    uint32_t at = 0x5C000;
    for (size_t k = 0; k < phases.size(); ++k) {
      const uint32_t address = program + 0x100 * static_cast<uint32_t>(k);
      place(tile, address, phases[k]);
      put(tile, at, {setzi(2, 1), setzi(3, run_table), setzi(4, address), call(9, host_run_routine)});
      at += 16;
    }
    put(tile, at, {exchange_sync});
    return finish(tile);
  }

 private:
  void place(Tile& tile, uint32_t address, const std::vector<uint32_t>& words) {
    put(tile, 0x50000, {mask[0], mask[1]});
    for (size_t i = 0; i < descriptors.size(); ++i) tile.memory.write32(static_cast<uint32_t>(0x50008 + 4 * i), descriptors[i]);
    put(tile, payload, {0x11, 0x22, 0x33});
    for (size_t i = 0; i < words.size(); ++i) tile.memory.write32(static_cast<uint32_t>(address + 4 * i), words[i]);
  }

  std::string finish(Tile& tile) {
    run_from(tile, 0x5C000);
    for (int guard = 0; guard < 8; ++guard) {
      const RunStop stop = run_supervisor(tile, 10000, host);
      if (stop == RunStop::Halted) {
        halted_at = tile.context[0].pc;
        return tile.fault;
      }
      EXPECT_EQ(stop, RunStop::Waiting);
      if (tile.wait == Wait::ExchangeBarrier) break;
      tile.wait = Wait::None;
    }
    EXPECT_FALSE(tile.gateway.host_mode);
    return "";
  }
};

struct Mutation {
  const char* name;
  std::function<void(std::vector<uint32_t>&)> apply;
  std::string fault;  // empty: the program runs
};

void check(HostMode& h, uint32_t tile, std::vector<uint32_t> (*program_of)(), std::span<const Mutation> mutations) {
  for (const Mutation& m : mutations) {
    std::vector<uint32_t> words = program_of();
    m.apply(words);
    EXPECT_EQ(h.run(tile, words), m.fault) << m.name;
  }
}

// Words of a program are found by value: the mutations below name them.
void replace(std::vector<uint32_t>& words, uint32_t from, uint32_t to, size_t nth = 0) {
  for (uint32_t& w : words) {
    if (w == from && nth-- == 0) {
      w = to;
      return;
    }
  }
  ADD_FAILURE() << "no word " << from;
}

TEST_F(HostMode, ATileToHostProgramIsCheckedWordByWord) {
  const std::string tile7 = "host gateway: ";
  const Mutation mutations[] = {
      {"as built", [](auto&) {}, ""},
      {"link group of the tile's own id", [](auto& w) { w[0] = 0x19800607; },
       "control register 0xA0: host link group 0x607 selected, expected 0x605"},
      {"link group with bit 14 set", [](auto& w) { w[0] = 0x19804605; },
       "control register 0xA0: 0x4605 put, expected a select of 14 bits (at most 0x3FFF)"},
      {"host mode left by 0x641", [](auto& w) { replace(w, closing_select, 0x19800641); },
       "control register 0xA0: 0x641 put in host mode, expected 0x640"},
      {"host mode left by 0x4640", [](auto& w) { replace(w, closing_select, 0x19804640); },
       "control register 0xA0: 0x4640 put, expected a select of 14 bits (at most 0x3FFF)"},
      {"pacing delay cut by one", [](auto& w) { replace(w, delay(15), delay(14)); },
       tile7 + "send 17 cycles after the start of a payload, expected at least 18"},
      {"a longer delay", [](auto& w) { replace(w, delay(15), delay(16)); }, ""},
      {"payload sent in one direction", [](auto& w) { replace(w, explicit_send(3, payload), explicit_send(3, payload, 1)); },
       tile7 + "send with control 1 on the host link, expected 3 (both directions, 4-byte units)"},
      {"payload sent in 8-byte units", [](auto& w) { replace(w, explicit_send(3, payload), explicit_send(3, payload, 7)); },
       tile7 + "send with control 7 on the host link, expected 3 (both directions, 4-byte units)"},
      {"payload sent as a control send", [](auto& w) { replace(w, explicit_send(3, payload), 0x70180000); },
       "control send while the host link is selected, expected an explicit or offset send"},
      {"0xA6 of 2", [](auto& w) { replace(w, 0x19800001, 0x19800002); },
       "control register 0xA6: 0x2 at the host phase's closing sync 7, expected 0x1 (a phase that sends to the host)"},
      {"0xA6 never written", [](auto& w) { replace(w, write_a6, delay(1)); },
       "control register 0xA6: unwritten at the host phase's closing sync 7, expected 0x1 (a phase that sends to the "
       "host)"},
      {"opened by sync 15", [](auto& w) { w[2] = sync15; },
       tile7 + "packet header where the request mask must come first after sync 15, expected the mask (header 0x80038000 "
               "0x80000023)"},
      {"closed by sync 15", [](auto& w) { replace(w, sync7, sync15, 1); }, tile7 + "sync 15 closes the host phase, expected sync 7"},
      {"closing sync dropped", [](auto& w) { replace(w, sync7, sync0, 1); },
       "control register 0xA0: 0x640 put before the host phase's closing sync 7, expected that sync first"},
      {"a third sync", [](auto& w) { replace(w, sync0, sync7); },
       tile7 + "sync 7 after the phase's closing sync 7, expected host mode left first"},
      {"an exchange sync in host mode", [](auto& w) { replace(w, sync0, exchange_sync); },
       tile7 + "sync 3 in host mode, expected 7 or 15"},
  };
  check(*this, 7, to_host_program, mutations);
}

TEST_F(HostMode, AHostToTileProgramDeclaresTheWordsItReceives) {
  const std::string a6 = "control register 0xA6: ";
  const Mutation mutations[] = {
      {"as built", [](auto&) {}, ""},
      {"one word more", [](auto& w) { replace(w, 0x19800005, 0x19800006); },
       a6 + "0x6 at the host phase's closing sync 7, expected 0x5 (the words the host delivered)"},
      {"second request dropped", [](auto& w) { replace(w, 0x70200003, delay(2)); },
       a6 + "0x5 at the host phase's closing sync 7, expected 0x3 (the words the host delivered)"},
  };
  // Tile 7's two requests: 3 words from host address 16 to aperture offset
  // 0x180, 2 words from host address 28 to 0x1A0 (the last pair keeps bits
  // 26 and 27).
  descriptors = {0xC0038200 | 0x180 / 32, 0x80000043, 0xCC038200 | 0x1A0 / 32, 0x80000072};
  check(*this, 7, to_tile_program, mutations);
}

TEST_F(HostMode, OnlyARequestLeadersPhaseOpenedBySync15SendsAMask) {
  const std::string tile5 = "host gateway: ";
  const Mutation mutations[] = {
      {"as built", [](auto&) {}, ""},
      {"opened by sync 7", [](auto& w) { w[2] = sync7; },
       tile5 + "request mask after sync 7, expected sync 15 before it (header 0x00000002 0x00000000)"},
      {"sent twice", [](auto& w) { w.insert(w.begin() + 4, explicit_send(2, 0x50000)); },
       tile5 + "request mask after another pair, expected it first after sync 15 (header 0x00000002 0x00000000)"},
      {"no mask after sync 15", [](auto& w) { w[3] = delay(2); },
       tile5 + "sync 15 opened a phase that sent no request mask, expected sync 7"},
  };
  check(*this, 5, request_program, mutations);
  // Tile 7 leads no group: its mask, sent after its own link group, is no
  // mask at all.
  std::vector<uint32_t> words = request_program();
  words[0] = opening(7);
  EXPECT_EQ(run(7, words), "host gateway: request mask from a tile that leads no request group, expected it from tile 5 "
                           "(header 0x00000002 0x00000000)");
}

// Columns 0-11 lie in bits 0-23 of mask word 0, columns 12-23 in bits 0-23
// of word 1: bits 24-31 of either word name no column.
TEST_F(HostMode, MaskBitsOutsideTheColumnsAreNoMask) {
  const std::tuple<uint32_t, uint32_t, std::string> cases[] = {
      {1u << 1 | 1u << 23, 1u << 23, ""},
      {1u << 1, 1u << 24, "(header 0x00000002 0x01000000)"},
      {1u << 1 | 1u << 30, 0, "(header 0x40000002 0x00000000)"},
      {1u << 1, 1u << 31, "(header 0x00000002 0x80000000)"},
  };
  for (const auto& [w0, w1, header] : cases) {
    mask = {w0, w1};
    EXPECT_EQ(run(5, request_program()),
              header.empty() ? "" : "host gateway: request mask with bits 24-31 set, expected each word at most 0xffffff " + header)
        << w0 << " " << w1;
  }
}

// A host phase ends at its closing sync 7 and the select of 0x640: a
// return before them halts the tile at the return, naming what the phase
// still owed, in the tile's last phase as in an earlier one (where the next
// phase's prologue would otherwise be the first word found wrong).
TEST_F(HostMode, AReturnBeforeTheHostPhaseEndsHaltsAtTheReturn) {
  struct Case {
    const char* name;
    size_t phase;                   // the phase changed, of two
    std::function<void(std::vector<uint32_t>&)> apply;
    std::string fault;              // empty: both phases run
    uint32_t at = 0;                // the word it halts on, from the phase's program
  };
  const std::string early = "host gateway: return through $m10 to 0x4c300 ";
  const std::string owed = ", expected that sync and a put of 0x640 to 0xA0 before it";
  // The tile-to-host program: prologue 0-2, body 3-9, closing sync 10, select 11-12, return 13.
  const Case cases[] = {
      {"as built", 0, [](auto&) {}, ""},
      {"first phase returns before its closing sync", 0, [](auto& w) { w[10] = row_return; },
       early + "before the host phase's closing sync 7" + owed, 40},
      {"last phase returns before its closing sync", 1, [](auto& w) { w[10] = row_return; },
       early + "before the host phase's closing sync 7" + owed, 40},
      {"last phase returns after its closing sync", 1, [](auto& w) { w[11] = row_return; },
       early + "in host mode, expected a put of 0x640 to 0xA0 before it", 44},
      {"last phase returns before its opening sync", 1, [](auto& w) { w[2] = row_return; },
       early + "before the host phase's opening sync, expected sync 7 or 15, the closing sync 7 and a put of 0x640 to "
               "0xA0 before it",
       8},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint32_t>> phases = {to_host_program(), to_host_program()};
    c.apply(phases[c.phase]);
    EXPECT_EQ(run_phases(7, phases), c.fault) << c.name;
    if (!c.fault.empty()) {
      EXPECT_EQ(halted_at, program + 0x100 * c.phase + c.at) << c.name;
    }
  }
}

// A return before the host phase began (as the program's first word, or in
// place of its select of the host link group) halts the tile at the return
// as well, in the first, a middle and the last of its phases: out of host
// mode the phase would be skipped, and the host left waiting for it.
TEST_F(HostMode, AReturnBeforeTheHostPhaseBeginsHaltsAtTheReturn) {
  const std::string fault =
      "host gateway: return through $m10 to 0x4c300 before the host phase, expected a put of 0x605 to 0xA0, sync 7 "
      "or 15, the closing sync 7 and a put of 0x640 to 0xA0 before it";
  for (size_t phase = 0; phase < 3; ++phase) {
    for (const size_t word : {size_t{0}, size_t{1}}) {  // the setzi of 0x605, then its put to 0xA0
      SCOPED_TRACE(::testing::Message() << "phase " << phase << ", word " << word);
      std::vector<std::vector<uint32_t>> phases(3, to_host_program());
      phases[phase][word] = row_return;
      EXPECT_EQ(run_phases(7, phases), fault);
      EXPECT_EQ(halted_at, program + 0x100 * phase + 4 * word);
    }
  }
  EXPECT_EQ(run_phases(7, std::vector<std::vector<uint32_t>>(3, to_host_program())), "") << "as built";
}

// 0xA6 is checked at the closing sync 7 of a phase that moves nothing only
// when the phase itself put it: such a phase puts 0, or nothing; a put
// before the phase (outside host mode) is no part of it.
TEST_F(HostMode, APhaseThatMovesNothingPutsNoWordCount) {
  struct Case {
    const char* name;
    std::vector<uint32_t> before;  // words before the phase's prologue
    std::vector<uint32_t> body;
    std::string fault;
  };
  const std::string a6 = "control register 0xA6: ";
  const Case cases[] = {
      {"no put", {}, {sync0}, ""},
      {"a put of 0", {}, {0x19800000, write_a6, sync0}, ""},
      {"a put of 1", {}, {0x19800001, write_a6, sync0},
       a6 + "0x1 at the host phase's closing sync 7, expected 0x0 (the words the host delivered)"},
      {"a put of 2", {}, {0x19800002, write_a6, sync0},
       a6 + "0x2 at the host phase's closing sync 7, expected 0x0 (the words the host delivered)"},
      {"a put of 2 before host mode", {0x19800002, write_a6}, {sync0}, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> words = c.before;
    const std::vector<uint32_t> phase = wrapped(7, sync7, c.body);
    words.insert(words.end(), phase.begin(), phase.end());
    EXPECT_EQ(run(7, words), c.fault) << c.name;
    // It halts on the closing sync 7, four words before the program's end.
    if (!c.fault.empty()) {
      EXPECT_EQ(halted_at, program + 4 * static_cast<uint32_t>(words.size() - 4)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vyr_sim

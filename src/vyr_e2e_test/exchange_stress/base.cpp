/*
 * Builds the base stress application. For each of the eight cases it preloads the payload and
 * zeroed receive spans, encodes two single-phase stage A rows and one joined three-phase stage B
 * row per tile, and lays these rows out one after another from first_row. It then appends to every
 * tile's supervisor program the steps that run the rows and compare what arrived. build_phase
 * turns a case into one placed transfer through the codegen plan and builder, and build hands the
 * finished plan to package_plan with four active tiles. Within a case each program runs stage B
 * first and stage A afterwards, even though stage A's rows lie lower in memory.
 */
#include "vyr_e2e_test/exchange_stress/base.hpp"

#include <algorithm>

#include "vyr_codegen/exchange/program/builder.hpp"
#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_codegen/package/tile_program.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_codegen/supervisor/code.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_target/vyr21/instruction.hpp"

namespace vyr_e2e_test::exchange_stress::base {

namespace {

namespace program = vyr_codegen::exchange::program;
namespace supervisor = vyr_codegen::supervisor;
using supervisor::TileAddress;
using vyr_support::AnyError;
using vyr_target::vyr21::fabric::Topology;
using vyr_target::vyr21::instruction::encode_delay_m;
using vyr_target::vyr21::instruction::InstructionError;

using program::row::return_word;
constexpr uint32_t delay_1 = 0x40A00000;
// first_row is the byte address of the first row region. stride is the byte step the repeat adds
// to the relocated source pointer: 0x200 bytes is one 128-word span, so iterations 0, 1 and 2 read
// payload words 0..127, 128..255 and 256..383.
constexpr uint32_t first_row = 0x5C000;
constexpr uint32_t stride = 0x200;
constexpr uint32_t iterations = 3;

// Rounds up to the next multiple of 8 so that each row region starts 8-byte aligned; for example
// 0x5C04C becomes 0x5C050 and 0x5C050 stays as it is.
uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }

// One case's addresses and transfer shape.
struct Case {
  uint32_t index = 0;
  // The case index mod 4, which picks the transfer kind in build_phase and the receiver set.
  uint32_t kind = 0;
  std::vector<uint16_t> receivers;
  // Set only for kind 2, to the tile paired with tile 0.
  std::vector<uint16_t> partners;
  // The receivers plus sender tile 0, sorted and without duplicates; each of them gets the payload
  // at `source`.
  std::vector<uint16_t> participants;
  uint32_t source = 0;       // S
  uint32_t destination = 0;  // D
  uint32_t stage_b[3] = {};  // R0..R2

  bool receives(uint16_t tile) const {
    return std::find(receivers.begin(), receivers.end(), tile) != receivers.end();
  }
};

// One encoded phase: every tile's row (or none) and horizons.
struct Phase {
  program::PhasePrograms programs;
  std::vector<std::optional<std::vector<uint32_t>>> rows;
};

// Places one transfer from tile 0 at the start of a fresh phase across all `tiles`. Every tile's
// row is copied out, with nullopt for tiles that take no part.
std::expected<Phase, AnyError> build_phase(const Case& c, uint16_t tiles, uint32_t sender_address,
                                           const std::optional<uint32_t>& receive_address) {
  const Topology& topology = Topology::k537();
  // Kind 2 asks the paired multicast for half a span, 64 words; the other kinds ask for 128.
  const uint32_t count = c.kind == 2 ? span_words / 2 : span_words;
  auto plan = c.kind == 0   ? program::point_to_point(topology, 0, c.receivers[0], count)
              : c.kind == 2 ? program::paired_multicast(topology, 0, c.receivers, count)
                            : program::multicast(topology, 0, c.receivers, count, 0);
  if (!plan) return failure(plan.error());
  // A sender address of 0 is the relocated send that stage A and stage B use; a nonzero address
  // names the absolute source.
  if (auto patched = program::patch_sender_address(plan->send, sender_address); !patched) {
    return failure(patched.error());
  }
  // With no receive address (stage B of kind 0), the receivers keep the plan's own address and the
  // stage B row sets their incoming base instead.
  if (receive_address) {
    for (auto& receiver : plan->receivers) {
      if (auto patched = program::patch_receiver_address(receiver, *receive_address); !patched) {
        return failure(patched.error());
      }
    }
  }
  auto builder = program::PhaseProgramBuilder::make(tiles);
  auto offset = builder.earliest_transfer_offset(0, c.partners, c.receivers, *plan, count, 0);
  if (!offset) return failure(offset.error());
  if (auto placed = builder.append_transfer_at(0, c.partners, c.receivers, *plan, *offset, count); !placed) {
    return failure(placed.error());
  }
  auto programs = builder.finish();
  if (!programs) return failure(programs.error());
  Phase phase;
  for (auto& row : programs->rows) {
    // The words are copied out before *programs is moved into phase.programs.
    phase.rows.push_back(row ? std::optional(row->words) : std::nullopt);
  }
  phase.programs = std::move(*programs);
  return phase;
}

// Fails with the encoder's error when `cycles` cannot be encoded as one delay word.
std::expected<uint32_t, AnyError> delay(uint32_t cycles) {
  auto word = encode_delay_m(cycles);
  if (!word) return failure(word.error());
  return *word;
}

// A compute step on the receiving tile that compares span_words words at `received` with those at
// `reference`.
supervisor::TileStep check(uint32_t received, TileAddress reference) {
  return {supervisor::TileStep::Compute{"static_assert_equal_u32",
                                        TileAddress::absolute(received),
                                        {TileAddress::absolute(received), std::move(reference)},
                                        {span_words},
                                        std::nullopt,
                                        std::nullopt}};
}

}  // namespace

uint32_t payload_word(uint32_t i, uint32_t case_index) {
  // The case index goes into bits 16 and up, so cases get different payloads; for example
  // payload_word(0, 0) is 0xA5310000.
  return (i * 0x9E3779B9u) ^ 0xA5310000u ^ (case_index << 16);
}

std::vector<uint16_t> receivers(uint32_t kind) {
  switch (kind % 4) {
    case 0: return {2};
    case 1:
    case 2: return {2, 3};
    // Kind 3 lists sender tile 0 itself as a receiver.
    default: return {0, 2};
  }
}

std::expected<StressPackage, AnyError> build(const vyr_elf::Toolchain& toolchain,
                                             const std::filesystem::path& runtime_source) {
  const Topology& topology = Topology::k537();
  // Tile indices are uint16_t, so the topology size must fit in one.
  auto tile_count = vyr_support::checked_cast<uint16_t>(topology.size());
  if (!tile_count) return failure(vyr_support::IntegerConversionError());
  const uint16_t tiles = *tile_count;

  StressPackage package;
  std::vector<supervisor::TileProgram> programs(tiles);
  for (uint16_t t = 0; t < tiles; ++t) programs[t].tile = t;
  std::vector<vyr_codegen::package::TileProgramData> data;
  uint32_t cursor = first_row;

  for (uint32_t index = 0; index < case_count; ++index) {
    Case c;
    c.index = index;
    c.kind = index % 4;
    c.receivers = receivers(c.kind);
    if (c.kind == 2) {
      // The pair partner is taken from the topology for kind 2 only, since only paired_multicast
      // is given partners.
      auto partner = topology.paired_logical(0);
      if (!partner) return failure(partner.error());
      c.partners = {*partner};
    }
    c.participants = c.receivers;
    // Adds the sender, then dedups; for kind 3, {0, 2} plus 0 sorts to {0, 0, 2} and reduces to
    // {0, 2}.
    c.participants.push_back(0);
    std::sort(c.participants.begin(), c.participants.end());
    c.participants.erase(std::unique(c.participants.begin(), c.participants.end()), c.participants.end());
    // Cases 0..3 and 4..7 use separate source areas. For example, case 5 (kind 1) gets 0x88600,
    // destination 0x60A00 and stage B addresses 0x6EE00, 0x6F000 and 0x6F200.
    c.source = (index < 4 ? 0x65000 : 0x88000) + 0x600 * c.kind;
    c.destination = 0x60000 + 0x200 * index;
    for (uint32_t e = 0; e < 3; ++e) c.stage_b[e] = 0x6D000 + 0x600 * index + 0x200 * e;

    std::vector<uint32_t> payload(payload_words);
    for (uint32_t i = 0; i < payload_words; ++i) payload[i] = payload_word(i, index);
    const std::vector<uint32_t> front(payload.begin(), payload.begin() + span_words);
    // front is words 0..127 and back is words 256..383. The middle third appears in no span
    // because no final receive holds it.
    const std::vector<uint32_t> back(payload.begin() + 2 * span_words, payload.end());

    for (uint16_t t : c.participants) data.push_back({vyr_codegen::supervisor::little_endian_bytes(payload), c.source, t});
    for (uint16_t r : c.receivers) {
      // Stage A's destination starts zeroed and is expected to end as front, because the absolute
      // send in stage A runs last.
      data.push_back({std::vector<uint8_t>(4 * span_words, 0), c.destination, r});
      package.spans.push_back({front, c.destination, r});
    }

    // Stage A: the relocated and the absolute send, each its own phase.
    uint32_t a_start[2] = {};
    std::vector<std::optional<std::vector<uint32_t>>> a_rows[2];
    // a == 0 is the relocated send at source address 0, and a == 1 is the absolute send from
    // c.source.
    for (int a = 0; a < 2; ++a) {
      VYR_TRY_ASSIGN(phase, build_phase(c, tiles, a == 0 ? 0 : c.source, c.destination));
      StressRow record{index, {}, cursor, cursor};
      size_t longest = 0;
      for (uint16_t t = 0; t < tiles; ++t) {
        if (!phase.rows[t]) continue;
        longest = std::max(longest, phase.rows[t]->size());
        record.tile_rows.emplace(t, *phase.rows[t]);
      }
      if (longest == 0) vyr_support::fatal("stage A exchange phase without rows");
      // End is in bytes: a longest row of 19 words from 0x5C000 ends at 0x5C04C, and the next
      // region starts at 0x5C050.
      record.end = cursor + 4 * static_cast<uint32_t>(longest);
      a_start[a] = cursor;
      a_rows[a] = std::move(phase.rows);
      cursor = align8(record.end);
      package.rows.push_back(std::move(record));
    }

    // Stage B: three phases joined in one row per tile.
    Phase b[3];
    for (uint32_t e = 0; e < 3; ++e) {
      const std::optional<uint32_t> receive =
          c.kind == 0 ? std::nullopt : std::optional<uint32_t>(c.stage_b[e]);
      VYR_TRY_ASSIGN(phase, build_phase(c, tiles, e == 1 ? c.source : 0, receive));
      b[e] = std::move(phase);
      for (uint16_t r : c.receivers) {
        data.push_back({std::vector<uint8_t>(4 * span_words, 0), c.stage_b[e], r});
        package.spans.push_back({e == 1 ? front : back, c.stage_b[e], r});
      }
    }
    const uint32_t b_start = cursor;
    StressRow b_record{index, {}, b_start, b_start};
    for (uint16_t t = 0; t < tiles; ++t) {
      std::vector<uint32_t> row = {delay_1, delay_1};
      for (uint32_t e = 0; e < 3; ++e) {
        // Tile 0, and every tile for kind 0, runs four set-up words before each phase.
        if (t == 0 || c.kind == 0) {
          const uint32_t incoming = c.kind == 0 ? c.stage_b[e] : 0;
          // The set-up word adds `incoming` to its opcode, so the operand must stay below
          // 0x100000.
          if (incoming >= 0x100000) return failure(InstructionError("setzi operand"));
          const uint32_t outgoing = t == 0 && e != 1 ? 0x436080A7 : 0x43F080A7;
          row.insert(row.end(), {0x19800000 + incoming, 0x438080A4, outgoing, delay_1});
        } else {
          // The four waits match the set-up's length, so each phase's segment starts at the same
          // word count on every tile.
          row.insert(row.end(), {delay_1, delay_1, 0x40A00018, delay_1});
        }
        const std::vector<uint32_t> words = without_return(b[e].rows[t]);
        row.insert(row.end(), words.begin(), words.end());
        // Pads the tile up to the phase horizon plus 16 cycles; for example, horizon 100 and tile
        // horizon 90 give 26.
        const uint32_t closing = b[e].programs.horizon - b[e].programs.tile_horizons[t] + 16;
        // An odd segment takes one delay and becomes even. An even one takes delay(1) plus
        // delay(closing - 1), which is the same number of cycles and stays even.
        if (row.size() % 2 == 1) {
          VYR_TRY_ASSIGN(word, delay(closing));
          row.push_back(word);
        } else {
          VYR_TRY_ASSIGN(one, delay(1));
          VYR_TRY_ASSIGN(rest, delay(closing - 1));
          row.insert(row.end(), {one, rest});
        }
      }
      row.push_back(return_word);
      // The region ends at the longest tile row.
      b_record.end = std::max(b_record.end, b_start + 4 * static_cast<uint32_t>(row.size()));

      supervisor::ExchangeStep step;
      step.row = {row, b_start};
      step.active = true;
      if (t == 0) step.outgoing_base = TileAddress::relative(0, 0);
      supervisor::TileStep::Repeat repeat;
      // Each of the three iterations advances the source pointer by stride, and each receiver
      // checks stage_b[0] and stage_b[2] against the current pointer.
      repeat.pointers = {{c.source, stride}};
      repeat.count = iterations;
      repeat.body.push_back({step});
      if (c.receives(t)) {
        repeat.body.push_back(check(c.stage_b[0], TileAddress::relative(0, 0)));
        repeat.body.push_back(check(c.stage_b[1], TileAddress::absolute(c.source)));
        repeat.body.push_back(check(c.stage_b[2], TileAddress::relative(0, 0)));
      }
      programs[t].steps.push_back({std::move(repeat)});
      b_record.tile_rows.emplace(t, std::move(row));
    }
    cursor = align8(b_record.end);
    package.rows.push_back(std::move(b_record));

    // Stage A steps go after stage B's. A tile with no row still runs a lone return, marked
    // inactive.
    for (uint16_t t = 0; t < tiles; ++t) {
      supervisor::ExchangeStep a1;
      a1.row = {a_rows[0][t] ? *a_rows[0][t] : std::vector<uint32_t>{return_word}, a_start[0]};
      a1.active = a_rows[0][t].has_value();
      if (t == 0) a1.outgoing_base = TileAddress::relative(0, 0);
      supervisor::TileStep::Repeat repeat;
      repeat.pointers = {{c.source, stride}};
      repeat.count = iterations;
      repeat.body.push_back({a1});
      if (c.receives(t)) repeat.body.push_back(check(c.destination, TileAddress::relative(0, 0)));
      programs[t].steps.push_back({std::move(repeat)});

      supervisor::ExchangeStep a2;
      a2.row = {a_rows[1][t] ? *a_rows[1][t] : std::vector<uint32_t>{return_word}, a_start[1]};
      a2.active = a_rows[1][t].has_value();
      programs[t].steps.push_back({a2});
      // The absolute send is not repeated, so the comparison uses c.source itself.
      if (c.receives(t)) programs[t].steps.push_back(check(c.destination, TileAddress::absolute(c.source)));
    }
  }

  // The transfer list stays empty; four tiles are active.
  return package_plan(StressPlan{std::move(programs), std::move(data), {}, std::move(package.rows),
                                 std::move(package.spans)},
                      4, toolchain, runtime_source);
}

}  // namespace vyr_e2e_test::exchange_stress::base

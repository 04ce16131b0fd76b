/*
 * Builds the random, overlap and loopback stress plans one case at a time. For each case it
 * shuffles the active tiles, chooses transfer specs for the selected pattern, and places each
 * spec. Placing allocates source, receive and expected-copy memory through per-tile cursors,
 * writes payload words into the per-tile preloaded images, and schedules the transfer into that
 * case's phase builder. Each case's encoded rows are laid out one after another in the row area.
 * finish then turns the rows into per-tile step lists. A single StressRng seeded from the options
 * feeds every draw in a fixed order, so equal options give an equal plan.
 */
#include "vyr_e2e_test/exchange_stress/random_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <optional>

#include "vyr_codegen/exchange/program/builder.hpp"
#include "vyr_codegen/exchange/program/plan.hpp"
#include "vyr_codegen/exchange/program/row.hpp"
#include "vyr_codegen/package/tile_program.hpp"
#include "vyr_codegen/supervisor.hpp"
#include "vyr_codegen/supervisor/code.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_e2e_test::exchange_stress {

namespace {

namespace program = vyr_codegen::exchange::program;
namespace supervisor = vyr_codegen::supervisor;
using vyr_codegen::package::TileProgramData;
using vyr_support::AnyError;
using vyr_target::vyr21::fabric::Topology;

// A transfer before placement. An unset requested_offset means no minimum schedule offset, and
// place reads it as 0.
struct TransferSpec {
  std::vector<uint16_t> destinations;
  std::optional<uint32_t> requested_offset;
  uint32_t words = 0;
  uint16_t source = 0;
};

// Case 0 of the random pattern: `count` transfers of `words` words, in
// turn into the central tile and out of it. Each is made when it is placed,
// so that a count far past what tile memory holds fails at the first
// transfer that does not fit rather than after building all of them.
struct FanSpecs {
  uint16_t central = 0;
  std::vector<uint16_t> others;
  uint32_t words = 0;
  uint32_t count = 0;

  // Even i sends from a non-central tile into the central tile, and odd i sends from the central
  // tile out to one. With three others {a, b, c}, the sequence for i = 0..5 is a→central,
  // central→b, b→central, central→c, c→central, central→a. others is never empty, because
  // random_specs takes it from a group of at least two tiles.
  TransferSpec at(uint32_t i) const {
    const size_t m = others.size();
    if (i % 2 == 0) return {{central}, std::nullopt, words, others[(i / 2) % m]};
    return {{others[(i / 2 + 1) % m]}, std::nullopt, words, central};
  }
};

// The transfers of one case in placing order.
struct CaseSpecs {
  std::vector<TransferSpec> listed;
  std::optional<FanSpecs> fan;  // replaces `listed` when present

  // With a fan present, the count comes from FanSpecs and each spec is built on demand by at(i);
  // listed is ignored.
  size_t size() const { return fan ? fan->count : listed.size(); }
  TransferSpec at(size_t i) const { return fan ? fan->at(static_cast<uint32_t>(i)) : listed[i]; }
};

// These fields are exactly the inputs of payload_word, so the same words can be regenerated for
// the expected copy. A forwarded payload keeps its original case, source and destinations.
struct Payload {
  std::vector<uint16_t> destinations;
  uint32_t case_index = 0;
  uint32_t words = 0;
  uint16_t source = 0;
};

// A payload a tile received: where, and from which cycle of its case's phase
// it is all there (a tile may forward it in the same phase only from then on).
struct Held {
  uint32_t address = 0;
  Payload payload;
  uint32_t case_index = 0;
  // complete is the receiver's payload_end from the placed transfer's timing.
  uint32_t complete = 0;
};

// (receive address, expected-copy address, words)
struct Check {
  uint32_t received = 0;
  uint32_t expected = 0;
  uint32_t words = 0;
};

struct CaseRows {
  uint32_t address = 0;
  // An empty entry means the tile had no exchange row in this case, and finish gives it the
  // inactive row.
  std::vector<std::optional<std::vector<uint32_t>>> rows;  // one per topology tile
  // Keyed by receiving tile; finish emits one comparison step per entry after that tile's
  // exchange.
  std::map<uint16_t, std::vector<Check>> checks;
};

std::unexpected<AnyError> exhausted(uint16_t tile) {
  return run_failure(
      fmt::format("random stress data exhausted tile {}; reduce --exchange-cases or --exchange-max-words", tile));
}

// Everything that lives across the cases of one build.
class Builder {
 public:
  // Every cursor and received_ vector has one slot per active tile, because build_case only ever
  // uses tile numbers 0..active_tiles-1. tiles_ covers the whole topology and is used for the
  // phase builders and the programs.
  Builder(const StressOptions& options, uint16_t topology_tiles)
      : options_(options),
        tiles_(topology_tiles),
        rng_(options.seed),
        receive_(options.active_tiles, receive_area_start),
        loopback_(options.active_tiles, loopback_area_start),
        source_(options.active_tiles, source_area_start),
        expected_(options.active_tiles, expected_area_start),
        received_(options.active_tiles) {}

  std::expected<void, AnyError> build_case(uint32_t c);
  StressPlan finish();

 private:
  std::expected<std::vector<TransferSpec>, AnyError> overlap_specs(uint32_t c, const std::vector<uint16_t>& tiles);
  std::vector<TransferSpec> loopback_specs(uint32_t c, const std::vector<uint16_t>& tiles);
  std::expected<CaseSpecs, AnyError> random_specs(uint32_t c, const std::vector<uint16_t>& tiles,
                                                  std::optional<uint16_t>& central);
  std::expected<void, AnyError> place(uint32_t c, const TransferSpec& spec, std::optional<uint16_t> central,
                                      program::PhaseProgramBuilder& builder, CaseRows& rows);
  // The first touch of a tile creates a zeroed image of image_bytes bytes. Only tiles that ever
  // source or receive a payload get preloaded data.
  std::vector<uint8_t>& image(uint16_t tile) {
    auto [it, fresh] = images_.try_emplace(tile);
    if (fresh) it->second.assign(image_bytes, 0);
    return it->second;
  }
  void write_payload(uint16_t tile, uint32_t address, const Payload& payload);

  StressOptions options_;
  uint16_t tiles_;
  StressRng rng_;
  std::vector<uint32_t> receive_, loopback_, source_, expected_;
  std::vector<std::vector<Held>> received_;
  std::map<uint16_t, std::vector<uint8_t>> images_;
  // The specs of the last non-fan random case, which a later random case may replay with fresh
  // addresses.
  std::optional<std::vector<TransferSpec>> saved_;
  uint32_t row_cursor_ = row_area_start;
  std::vector<CaseRows> cases_;
  std::vector<Transfer> transfers_;
  std::vector<StressRow> rows_;
};

// Places t0→t1 and t1→t2 so that t1's receive of the first payload and its send of the second
// begin at the same cycle, then shifts one side by a skew. The timings are read on a scratch
// builder at offset 0. For example, a_start 40 and b_start 25 give meet 40, which puts spec_a at
// offset 0 and spec_b at offset 15. In case c = 3 with w = 9, the skew is (9 - 1) / 2 = 4 and goes
// to spec_a, since c is odd.
std::expected<std::vector<TransferSpec>, AnyError> Builder::overlap_specs(uint32_t c,
                                                                          const std::vector<uint16_t>& tiles) {
  const uint16_t t0 = tiles[0], t1 = tiles[1], t2 = tiles[2];
  const uint32_t w = random_words(rng_, options_.max_words);
  const Topology& topology = Topology::k537();
  auto a = program::point_to_point(topology, t0, t1, w);
  if (!a) return failure(a.error());
  auto b = program::point_to_point(topology, t1, t2, w);
  if (!b) return failure(b.error());
  // This builder only measures timings and is discarded; the case's real builder is made in
  // build_case.
  auto timing_builder = program::PhaseProgramBuilder::make(tiles_);
  const uint16_t a_receivers[] = {t1};
  const uint16_t b_receivers[] = {t2};
  auto a_timing = timing_builder.transfer_timing_at(t0, a_receivers, *a, 0, w);
  if (!a_timing) return failure(a_timing.error());
  auto b_timing = timing_builder.transfer_timing_at(t1, b_receivers, *b, 0, w);
  if (!b_timing) return failure(b_timing.error());
  const uint32_t a_start = a_timing->receivers.at(0).payload_start;
  const uint32_t b_start = b_timing->send_start;
  const uint32_t meet = std::max(a_start, b_start);
  const uint32_t skew = overlap_skew(c % 6, w);
  TransferSpec spec_a{{t1}, meet - a_start + (c % 2 == 1 ? skew : 0), w, t0};
  TransferSpec spec_b{{t2}, meet - b_start + (c % 2 == 0 ? skew : 0), w, t1};
  // Even cases place t0→t1 first and odd cases place t1→t2 first, so both placing orders are
  // covered.
  if (c % 2 == 0) return std::vector<TransferSpec>{spec_a, spec_b};
  return std::vector<TransferSpec>{spec_b, spec_a};
}

std::vector<TransferSpec> Builder::loopback_specs(uint32_t c, const std::vector<uint16_t>& tiles) {
  // The ternary evaluates only its chosen branch, so with overlap set no group size is drawn and
  // the random stream stays unshifted. The group holds between 2 and 8 tiles, and never more than
  // active_tiles.
  const size_t group = options_.overlap ? 3 : std::min<size_t>(options_.active_tiles, 2 + rng_.below(7));
  // Each table entry serves two consecutive cases, an even one and an odd one. Case 18 wraps back
  // to the first entry because the table has 9 entries.
  const uint32_t words = std::min(options_.max_words, loopback_words[(c >> 1) % std::size(loopback_words)]);
  // The source tiles[0] is also one of the destinations.
  return {TransferSpec{std::vector<uint16_t>(tiles.begin(), tiles.begin() + group), std::nullopt, words, tiles[0]}};
}

std::expected<CaseSpecs, AnyError> Builder::random_specs(uint32_t c, const std::vector<uint16_t>& tiles,
                                                         std::optional<uint16_t>& central) {
  // The group size is drawn on every call, including case 0 and replays, before any other draw of
  // the case.
  const size_t group = std::min<size_t>(options_.active_tiles, 2 + rng_.below(7));
  std::vector<TransferSpec> specs;
  // In case 0 the first shuffled tile becomes the central tile, and the case is a fan of
  // max_transfers transfers through it.
  if (c == 0) {
    central = tiles[0];
    std::vector<uint16_t> others(tiles.begin() + 1, tiles.begin() + group);
    // A 1-word probe into the central tile gives the receiver timing. The gap between its pointer
    // and source values, when it lies in 1..max_words, becomes the fan's payload length. Otherwise
    // the length is a random_words draw.
    auto probe = program::point_to_point(Topology::k537(), others[0], *central, 1);
    if (!probe) return failure(probe.error());
    auto timing = program::scheduled_receiver_timing(probe->receivers.at(0), 0);
    if (!timing) return failure(timing.error());
    std::optional<uint32_t> delta;
    if (timing->pointer && *timing->pointer >= timing->source) delta = *timing->pointer - timing->source;
    const uint32_t words = delta && *delta >= 1 && *delta <= options_.max_words
                               ? *delta
                               : random_words(rng_, options_.max_words);
    return CaseSpecs{{}, FanSpecs{*central, std::move(others), words, options_.max_transfers}};
  }
  // The coin is always drawn, even before any specs have been saved. A replay reuses the source,
  // destinations and lengths, but place draws new addresses for them.
  if (rng_.coin() && saved_) return CaseSpecs{*saved_, std::nullopt};
  // Between 1 and max_transfers transfers.
  const uint64_t count = 1 + rng_.below(options_.max_transfers);
  for (uint64_t i = 0; i < count; ++i) {
    const uint16_t source = tiles[rng_.below(group)];
    std::vector<uint16_t> others;
    for (size_t j = 0; j < group; ++j) {
      if (tiles[j] != source) others.push_back(tiles[j]);
    }
    rng_.shuffle(others);
    // Between 1 and 3 destinations, and no more than the group offers apart from the source.
    const size_t destinations = std::min<size_t>(others.size(), 1 + rng_.below(3));
    others.resize(destinations);
    specs.push_back({std::move(others), std::nullopt, random_words(rng_, options_.max_words), source});
  }
  saved_ = specs;
  return CaseSpecs{std::move(specs), std::nullopt};
}

// Writes payload_word(0..words) as little-endian 32-bit words at `address` in the tile's image.
// Any address below image_start or past the image end is fatal. Loopback-area addresses are never
// written, because only source and expected addresses reach this function.
void Builder::write_payload(uint16_t tile, uint32_t address, const Payload& payload) {
  std::vector<uint8_t>& bytes = image(tile);
  const size_t offset = address - image_start;
  if (offset + 4 * size_t{payload.words} > bytes.size()) vyr_support::fatal("stress payload outside the tile image");
  std::vector<uint32_t> words(payload.words);
  for (uint32_t i = 0; i < payload.words; ++i) {
    words[i] = payload_word(i, payload.case_index, payload.source, payload.destinations);
  }
  const std::vector<uint8_t> encoded = vyr_codegen::supervisor::little_endian_bytes(words);
  std::copy(encoded.begin(), encoded.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::expected<void, AnyError> Builder::place(uint32_t c, const TransferSpec& spec, std::optional<uint16_t> central,
                                             program::PhaseProgramBuilder& builder, CaseRows& rows) {
  const uint16_t s = spec.source;
  const std::vector<uint16_t>& d = spec.destinations;
  uint32_t n = spec.words;

  uint32_t payload_address = 0;
  Payload payload;
  std::optional<uint32_t> complete;  // a forwarded payload received in this phase is all there then
  const auto& held = received_[s];
  // A forward reuses a payload that the source already holds at its receive address instead of a
  // new source buffer. It is tried only outside loopback and fan cases, only when the source holds
  // something, and then with a 1 in 4 draw. The draw is made only when the earlier conditions
  // pass.
  if (!options_.loopback && !central && !held.empty() && rng_.below(4) == 0) {
    const Held& entry = held[rng_.below(held.size())];
    payload_address = entry.address;
    payload = entry.payload;
    n = payload.words;
    // Payloads from earlier cases arrived in earlier phases, so only a payload received in this
    // same case sets a lower bound on the send.
    if (entry.case_index == c) complete = entry.complete;
  } else {
    // A fresh payload gets its own buffer in the source area, filled with its words in the
    // preloaded image.
    VYR_TRY_ASSIGN(address, allocate(source_, s, 4 * n, source_area_limit, rng_));
    payload_address = address;
    payload = Payload{d, c, n, s};
    write_payload(s, payload_address, payload);
  }

  std::vector<uint32_t> receive_addresses;
  for (uint16_t tile : d) {
    // Odd loopback cases receive into the loopback area and even ones into the receive area.
    if (options_.loopback && c % 2 == 1) {
      VYR_TRY_ASSIGN(address, allocate(loopback_, tile, 4 * n, loopback_area_limit, rng_));
      receive_addresses.push_back(address);
    } else if (central && tile == *central) {
      // The central tile's receives are packed without gaps.
      const uint32_t address = receive_[tile];
      const uint64_t end = uint64_t{address} + 4 * uint64_t{n};
      if (end >= 0xFFFFFFFC) return run_failure("test allocation overflow");
      if (end > receive_area_limit - 4) return exhausted(tile);
      receive_[tile] = static_cast<uint32_t>(end) + 4;
      receive_addresses.push_back(address);
    } else {
      VYR_TRY_ASSIGN(address, allocate(receive_, tile, 4 * n, receive_area_limit, rng_));
      receive_addresses.push_back(address);
    }
  }
  std::vector<uint32_t> expected_addresses;
  // Each destination gets its expected copy in its expected area, even for a forwarded payload.
  for (uint16_t tile : d) {
    VYR_TRY_ASSIGN(address, allocate(expected_, tile, 4 * n, expected_area_limit, rng_));
    expected_addresses.push_back(address);
  }

  const Topology& topology = Topology::k537();
  auto plan = d.size() == 1 ? program::point_to_point(topology, s, d[0], n) : program::multicast(topology, s, d, n, 0);
  if (!plan) return failure(plan.error());
  // The plan is patched with the actual buffer addresses before it is scheduled.
  if (auto patched = program::patch_sender_address(plan->send, payload_address); !patched) {
    return failure(patched.error());
  }
  for (size_t i = 0; i < plan->receivers.size() && i < receive_addresses.size(); ++i) {
    if (auto patched = program::patch_receiver_address(plan->receivers[i], receive_addresses[i]); !patched) {
      return failure(patched.error());
    }
  }

  const uint32_t requested = spec.requested_offset.value_or(0);
  // Forwarding what the source is still receiving would send its buffer's
  // old words: the send starts no earlier than the last word's arrival.
  uint32_t not_before = requested;
  // For example, if the payload was all there at cycle 120 and the plan's send_start is 100, the
  // transfer may not be placed below offset 20.
  if (complete && *complete > plan->send_start) not_before = std::max(not_before, *complete - plan->send_start);
  // The earliest free offset that is at least not_before; the transfer is then appended at exactly
  // that offset.
  auto offset = builder.earliest_transfer_offset(s, {}, d, *plan, n, not_before);
  if (!offset) return failure(offset.error());
  auto timing = builder.append_transfer_at(s, {}, d, *plan, *offset, n);
  if (!timing) {
    return std::unexpected(AnyError(RunError(
        fmt::format("case {} cannot encode transfer {} -> {} at schedule offset {}", c, s, vyr_support::debug(d),
                    *offset),
        AnyError(timing.error()))));
  }

  // Each destination gets its expected copy in the image, a Held entry so that later transfers can
  // forward the payload, and a comparison of the received buffer against the copy.
  for (size_t i = 0; i < d.size() && i < receive_addresses.size(); ++i) {
    write_payload(d[i], expected_addresses[i], payload);
    received_[d[i]].push_back({receive_addresses[i], payload, c, timing->receivers.at(i).payload_end});
    rows.checks[d[i]].push_back({receive_addresses[i], expected_addresses[i], n});
  }

  Transfer record;
  record.destinations = d;
  record.addresses = receive_addresses;
  record.receivers = timing->receivers;
  record.sender_start = timing->send_start;
  record.sender_end = timing->send_end;
  record.sender_horizon = timing->send_horizon;
  record.horizon = timing->horizon;
  record.case_index = c;
  record.source_address = payload_address;
  record.words = n;
  record.requested_offset = requested;
  record.encoded_offset = *offset;
  record.source = s;
  transfers_.push_back(std::move(record));
  return {};
}

// The tile order is reshuffled in every case, and it decides the central tile, the group members
// and the overlap triple.
std::expected<void, AnyError> Builder::build_case(uint32_t c) {
  std::vector<uint16_t> tiles(options_.active_tiles);
  for (uint16_t t = 0; t < options_.active_tiles; ++t) tiles[t] = t;
  rng_.shuffle(tiles);

  std::optional<uint16_t> central;
  CaseSpecs specs;
  if (options_.loopback) {
    specs.listed = loopback_specs(c, tiles);
  } else if (options_.overlap) {
    VYR_TRY_ASSIGN(chosen, overlap_specs(c, tiles));
    specs.listed = std::move(chosen);
  } else {
    VYR_TRY_ASSIGN(chosen, random_specs(c, tiles, central));
    specs = std::move(chosen);
  }

  // A fresh builder per case: each case encodes its own exchange phase.
  auto builder = program::PhaseProgramBuilder::make(tiles_);
  CaseRows rows;
  for (size_t i = 0; i < specs.size(); ++i) {
    // Placement stops at the first failure, so an oversized fan fails at its first transfer that
    // does not fit.
    if (auto placed = place(c, specs.at(i), central, builder, rows); !placed) return placed;
  }
  auto programs = builder.finish();
  if (!programs) return failure(programs.error());

  // Every tile's row in a case is stored at the same address, so the case reserves the length of
  // the longest row. Starting from 1 keeps at least one word reserved.
  size_t longest = 1;
  StressRow record;
  record.case_index = c;
  rows.rows.reserve(programs->rows.size());
  for (size_t t = 0; t < programs->rows.size(); ++t) {
    auto& row = programs->rows[t];
    if (!row) {
      rows.rows.emplace_back();
      continue;
    }
    std::vector<uint32_t> words = std::move(*row).into_words();
    longest = std::max(longest, words.size());
    record.tile_rows.emplace(static_cast<uint16_t>(t), words);
    rows.rows.emplace_back(std::move(words));
  }
  // At 2^30 words or more, 4 * longest would no longer fit in 32 bits.
  if (longest >= (size_t{1} << 32)) return failure(vyr_support::IntegerConversionError());
  if (longest >= (size_t{1} << 30)) return run_failure("row size overflow");
  const uint32_t row_bytes = static_cast<uint32_t>(4 * longest);
  if (row_bytes > UINT32_MAX - row_cursor_) return run_failure("row address overflow");
  const uint32_t row_end = row_cursor_ + row_bytes;
  if (row_end > row_area_limit) {
    return run_failure(fmt::format("{} stress cases exceed the exchange-row test region", options_.cases));
  }
  record.start = row_cursor_;
  record.end = row_end;
  rows.address = row_cursor_;
  rows_.push_back(std::move(record));
  cases_.push_back(std::move(rows));
  // Rounds the next case's row start up to a multiple of 8, so an end of 0x5C00C gives 0x5C010.
  row_cursor_ = (row_end + 7) & 0xFFFF8;
  return {};
}

// Each case appends, for every topology tile, an exchange step, then that tile's comparisons, then
// one random delay. The delays are drawn only here, after all placement draws.
StressPlan Builder::finish() {
  std::vector<supervisor::TileProgram> programs(tiles_);
  for (uint16_t t = 0; t < tiles_; ++t) programs[t].tile = t;
  const std::vector<uint32_t> idle = program::row::EncodedRow::inactive().into_words();
  for (const CaseRows& rows : cases_) {
    for (uint16_t t = 0; t < tiles_; ++t) {
      auto& steps = programs[t].steps;
      supervisor::ExchangeStep exchange;
      // A tile with no row in a case runs the inactive row at the case's row address, marked
      // inactive.
      exchange.row = {rows.rows[t] ? *rows.rows[t] : idle, rows.address};
      exchange.active = rows.rows[t].has_value();
      steps.emplace_back(std::move(exchange));
      if (auto checks = rows.checks.find(t); checks != rows.checks.end()) {
        for (const Check& check : checks->second) {
          steps.push_back({supervisor::TileStep::Compute{
              "static_assert_equal_u32",
              supervisor::TileAddress::absolute(check.received),
              {supervisor::TileAddress::absolute(check.received), supervisor::TileAddress::absolute(check.expected)},
              {check.words},
              std::nullopt,
              std::nullopt}});
        }
      }
      // The delay is 1..compute_delay; plan rejects a compute_delay of 0, which would make below32
      // invalid.
      steps.push_back({supervisor::TileStep::Compute{"static_worker_delay",
                                                     supervisor::TileAddress::absolute(receive_area_start),
                                                     {supervisor::TileAddress::absolute(receive_area_start)},
                                                     {1 + rng_.below32(options_.compute_delay)},
                                                     std::nullopt,
                                                     std::nullopt}});
    }
  }
  std::vector<TileProgramData> data;
  // The images are moved out in tile order, so the builder must not be used after finish.
  for (auto& [tile, bytes] : images_) data.push_back({std::move(bytes), image_start, tile});
  return StressPlan{std::move(programs), std::move(data), std::move(transfers_), std::move(rows_), {}};
}

}  // namespace

// The sweep moves the skew from 0 up to w - 1. For w = 9, steps 0..5 give 0, 1, 2, 4, 7, 8. The
// guards keep w = 1 at 0 for every step. Any step of 5 or more gives w - 1.
uint32_t overlap_skew(uint32_t step, uint32_t w) {
  switch (step) {
    case 0: return 0;
    case 1: return w >= 2 ? 1 : 0;
    case 2: return (w - 1) / 4;
    case 3: return (w - 1) / 2;
    case 4: return w >= 2 ? w - 2 : 0;
    default: return w - 1;
  }
}

// Mixes the word index, source and case into one value, then folds the destinations in, in order,
// by rotating left 5 and XORing. The same destinations in a different order give different words.
uint32_t payload_word(uint32_t i, uint32_t case_index, uint16_t source, const std::vector<uint16_t>& destinations) {
  uint32_t h = (i * 0xC2B2AE35u) ^ (uint32_t{source} << 16) ^ (case_index * 0x85EBCA6Bu) ^ 0x9E3779B9u;
  for (uint16_t d : destinations) h = std::rotl(h, 5) ^ d;
  return h;
}

// upper_bound counts the edge sizes that are at most max. Because the first edge size is 1 and max
// is at least 1, that count is at least 1. For max = 300 it is 17, which covers 1 through 256.
uint32_t random_words(StressRng& rng, uint32_t max) {
  if (rng.coin()) {
    const auto k = static_cast<uint64_t>(std::upper_bound(std::begin(edge_sizes), std::end(edge_sizes), max) -
                                         std::begin(edge_sizes));
    return edge_sizes[rng.below(k)];
  }
  return 1 + rng.below32(max);
}

// The gap is 0..32 bytes in steps of 4. The cursor moves to the block's end even when that end is
// past the limit. For example, a cursor of 0x100 with gap 16 and size 0x10 returns 0x110 and
// leaves the cursor at 0x120.
std::expected<uint32_t, AnyError> allocate(std::vector<uint32_t>& cursors, uint16_t tile, uint32_t size,
                                           uint32_t limit, StressRng& rng) {
  if (tile >= cursors.size()) vyr_support::fatal(fmt::format("no stress allocation cursor for tile {}", tile));
  const uint32_t gap = 4 * rng.below32(9);
  const uint32_t cursor = cursors[tile];
  if (gap > UINT32_MAX - cursor) return run_failure("test allocation overflow");
  const uint32_t address = cursor + gap;
  if (size > UINT32_MAX - address) return run_failure("test allocation overflow");
  const uint32_t end = address + size;
  cursors[tile] = end;
  if (end > limit) return exhausted(tile);
  return address;
}

// Checks the options in a fixed order: tile count, overlap needs, cases, max words, max transfers,
// compute delay. It then builds the cases in order and stops at the first failing case.
std::expected<StressPlan, AnyError> plan(const StressOptions& options) {
  const size_t topology_tiles = Topology::k537().size();
  if (options.active_tiles < 2 || options.active_tiles > topology_tiles) {
    return run_failure(fmt::format("exchange stress requires 2..={} active tiles", topology_tiles));
  }
  if (options.overlap && options.active_tiles == 2) {
    return run_failure("the exchange overlap sweep requires at least three active tiles");
  }
  if (options.cases == 0) return run_failure("--exchange-cases must be nonzero");
  if (options.max_words < 1 || options.max_words > max_payload_words) {
    return run_failure(fmt::format("--exchange-max-words must be in 1..={}", max_payload_words));
  }
  if (options.max_transfers == 0) return run_failure("--exchange-max-transfers must be nonzero");
  if (options.compute_delay == 0) return run_failure("--exchange-compute-delay must be nonzero");
  // The topology size must fit a uint16_t tile number.
  auto tiles = vyr_support::checked_cast<uint16_t>(topology_tiles);
  if (!tiles) return failure(vyr_support::IntegerConversionError());

  Builder builder(options, *tiles);
  for (uint32_t c = 0; c < options.cases; ++c) {
    if (auto built = builder.build_case(c); !built) return std::unexpected(built.error());
  }
  return builder.finish();
}

// The transfer count is read before the plan is moved into packaging. The summary line is printed
// only once packaging has succeeded, and stderr is flushed so the line is out before the caller
// goes on.
std::expected<StressPackage, AnyError> build(const StressOptions& options, const vyr_elf::Toolchain& toolchain,
                                             const std::filesystem::path& runtime_source) {
  VYR_TRY_ASSIGN(stress, plan(options));
  const size_t transfers = stress.transfers.size();
  VYR_TRY_ASSIGN(package, package_plan(std::move(stress), options.active_tiles, toolchain, runtime_source));
  const char* pattern = options.loopback ? "loopback" : options.overlap ? "overlap" : "random";
  fmt::print(stderr,
             "exchangeStress seed={:#x} pattern={} cases={} transfers={} activeTiles={} maxWords={} maxTransfers={} "
             "maxComputeDelay={}\n",
             options.seed, pattern, options.cases, transfers, options.active_tiles, options.max_words,
             options.max_transfers, options.compute_delay);
  std::fflush(stderr);
  return package;
}

}  // namespace vyr_e2e_test::exchange_stress

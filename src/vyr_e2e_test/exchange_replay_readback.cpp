// The replay's readback at its breakpoint: which words to sample, how a
// differing word is explained, and the poll that reads, checks and resumes
// the stopped tiles.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <set>

#include "vyr_e2e_test/breakpoints.hpp"
#include "vyr_e2e_test/completion.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/exchange_replay.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_e2e_test::exchange_stress {

namespace {

using vyr_support::AnyError;

// At most this many differing words are explained per tile before the readback fails.
constexpr size_t listed_mismatches = 16;

// (span index, word offset) pairs, at most k of them.
std::set<std::pair<size_t, size_t>> sample_set(std::span<const ExpectedSpan* const> spans, uint64_t limit) {
  const size_t n = spans.size();
  std::vector<uint64_t> ends(n);  // E(i): words of spans 0..i
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) ends[i] = total += spans[i]->words.size();
  const uint64_t k = std::min(limit, total);
  std::set<std::pair<size_t, size_t>> set;
  if (k == 0) return set;

  const uint64_t m = std::min<uint64_t>(k, n);
  for (uint64_t i = 0; i < m; ++i) set.emplace(static_cast<size_t>(i * n / m), 0);
  if (n <= k) {
    for (size_t i = 0; i < n && set.size() < k; ++i) set.emplace(i, spans[i]->words.size() - 1);
  }
  for (uint64_t r = 0; r < 4 * k && set.size() < k; ++r) {
    // The product is taken in 128 bits so r*total cannot overflow. Since r < 4k, pos < total.
    // upper_bound finds the span holding pos: with ends {3, 8}, pos 5 gives span 1, offset 5-3 =
    // 2.
    const auto pos = static_cast<uint64_t>(static_cast<unsigned __int128>(r) * total / (4 * k));
    const size_t s = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), pos) - ends.begin());
    set.emplace(s, pos - (s == 0 ? 0 : ends[s - 1]));
  }
  return set;
}

uint32_t buffer_end(const ExchangeActivity& a) {
  // The byte end is computed in 64 bits and clamped to 0xFFFFFFFF, so a buffer reaching 2^32 does
  // not wrap to a small end.
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a.address} + 4 * uint64_t{a.words}, 0xFFFFFFFF));
}

bool overlaps(const ExchangeActivity& a, const ExchangeActivity& b) { return a.start < b.end && b.start < a.end; }

// Returns nullopt when the word is none of the preset tokens.
std::optional<std::vector<WordLocation>> origin(const TokenLocations& locations, uint32_t word) {
  const auto found = locations.find(word);
  if (found == locations.end()) return std::nullopt;
  return found->second;
}

// Maps a logical tile to its physical tile through the k537 topology. An index past the topology
// is an error.
std::expected<uint16_t, AnyError> physical_of(uint16_t logical) {
  const auto& topology = vyr_target::vyr21::fabric::Topology::k537();
  if (logical >= topology.size()) return run_failure(fmt::format("logical tile {} is out of range", logical));
  return topology.physical()[logical];
}

}  // namespace

ReplaySamples replay_samples(std::span<const ExpectedSpan* const> spans, uint64_t limit) {
  ReplaySamples samples;
  for (const auto& [s, offset] : sample_set(spans, limit)) {
    const ExpectedSpan& span = *spans[s];
    // sample_set never yields an offset past its span, so a violation aborts the process.
    if (offset >= span.words.size()) vyr_support::fatal("replay sample outside its span");
    samples[span.tile].emplace_back(static_cast<uint32_t>(span.address + 4 * offset), span.words[offset]);
  }
  // Pairs compare by address first, and one tile's addresses are distinct, so each list ends in
  // ascending address order.
  for (auto& [tile, list] : samples) std::sort(list.begin(), list.end());
  return samples;
}

void ReplayMismatch::debug_fmt(vyr_support::DebugWriter& w) const {
  w.value(std::tie(address, expected, actual, expected_origin, actual_origin, covering, overlapping, endpoints,
                   conflicts));
}

ReplayMismatch replay_mismatch(const PhaseReplayPackage& package, uint16_t tile, uint32_t address, uint32_t expected,
                               uint32_t actual) {
  ReplayMismatch m;
  m.address = address;
  m.expected = expected;
  m.actual = actual;
  m.expected_origin = origin(package.token_locations, expected);
  m.actual_origin = origin(package.token_locations, actual);
  static const std::vector<ExchangeActivity> none;
  // A tile with no activity list leaves the activity fields empty; only the origins can be filled.
  const auto& own = tile < package.activities.size() ? package.activities[tile] : none;

  std::set<uint32_t> transfers;
  std::optional<std::pair<uint32_t, uint32_t>> window;
  for (const ExchangeActivity& a : own) {
    if (address < a.address || address >= buffer_end(a)) continue;
    m.covering.emplace_back(a.transfer, a.kind, a.start, a.end, a.horizon);
    transfers.insert(a.transfer);
    // The window runs from the earliest start to the latest end of the covering activities.
    // Covering [10,20) and [30,40) give [10,40), so an activity at [20,30) is also listed as
    // overlapping.
    window = window ? std::pair(std::min(window->first, a.start), std::max(window->second, a.end))
                    : std::pair(a.start, a.end);
  }
  if (window) {
    for (const ExchangeActivity& a : own) {
      if (a.start < window->second && window->first < a.end) {
        m.overlapping.emplace_back(a.transfer, a.kind, a.start, a.end, a.address, a.words);
      }
    }
  }
  // For every tile, lists each activity of a covering transfer. Against each one, it lists the
  // same tile's activities of other transfers that overlap it in time.
  for (size_t t = 0; t < package.activities.size(); ++t) {
    const auto x_tile = static_cast<uint16_t>(t);
    for (const ExchangeActivity& x : package.activities[t]) {
      if (!transfers.contains(x.transfer)) continue;
      m.endpoints.emplace_back(x_tile, x.transfer, x.kind, x.start, x.end, x.address, x.words);
      for (const ExchangeActivity& y : package.activities[t]) {
        if (y.transfer == x.transfer || !overlaps(x, y)) continue;
        m.conflicts.emplace_back(x_tile, x.kind, x.transfer, y.transfer, y.kind, y.start, y.end, y.address, y.words);
      }
    }
  }
  return m;
}

std::expected<void, AnyError> PhaseReplayPackage::service_readback(const vyr_driver::Device& device, uint64_t samples,
                                                                   std::span<const uint16_t> tiles, bool& done) const {
  // Once a readback has completed, later polls do nothing.
  if (done) return {};
  std::vector<uint16_t> stopped;
  stopped.reserve(application.tiles.size());
  for (const auto& image : application.tiles) {
    VYR_TRY_ASSIGN(tile, completion::device_tile(image.physical_tile));
    auto state = device.tile_context_state(tile, 0);
    if (!state) return failure(state.error());
    // If any tile's context 0 reports a state other than 2, the poll returns without reading, and
    // `done` stays false so the caller polls again.
    if (*state != 2) return {};
    stopped.push_back(tile);
  }
  for (uint16_t tile : stopped) {
    auto status = device.read_tile_context_status(tile, 0);
    if (!status) return failure(status.error());
    const auto exception = vyr_driver::tile_exception_from_status(*status);
    // Every stopped tile must report PatchedBreak0; any other exception fails the run.
    if (exception != vyr_driver::TileException::PatchedBreak0) {
      return run_failure(fmt::format("exchange replay phase {} tile {} stopped with {} (status {:#x})", phase, tile,
                                     vyr_driver::display(exception), *status));
    }
  }

  std::vector<const ExpectedSpan*> selected;
  // Each requested tile must have touched words. An empty `tiles` selects every span.
  for (uint16_t t : tiles) {
    if (std::none_of(spans.begin(), spans.end(), [&](const ExpectedSpan& s) { return s.tile == t; })) {
      return run_failure(fmt::format("exchange replay phase {} has no touched words on logical tile {}", phase, t));
    }
  }
  for (const ExpectedSpan& s : spans) {
    if (tiles.empty() || std::find(tiles.begin(), tiles.end(), s.tile) != tiles.end()) selected.push_back(&s);
  }

  size_t sampled = 0;
  // Samples are taken across all selected spans together, then read tile by tile from context 1 of
  // the physical tile. The run fails on the first tile with any differing word.
  for (const auto& [logical, list] : replay_samples(selected, samples)) {
    VYR_TRY_ASSIGN(physical, physical_of(logical));
    std::vector<uint32_t> addresses;
    addresses.reserve(list.size());
    for (const auto& [address, expected] : list) addresses.push_back(address);
    auto read =
        with_context(device.read_tile_words_at_addresses_from_inactive_context(physical, 1, addresses),
                     fmt::format("read replay phase {} logical tile {} physical tile {} at {} sampled addresses", phase,
                                 logical, physical, addresses.size()));
    if (!read) return std::unexpected(read.error());
    // The device must return one word per requested address; anything else aborts the process.
    if (read->size() != list.size()) vyr_support::fatal("tile read returned another number of words");
    std::vector<ReplayMismatch> mismatches;
    for (size_t i = 0; i < list.size() && mismatches.size() < listed_mismatches; ++i) {
      if ((*read)[i] != list[i].second) {
        mismatches.push_back(replay_mismatch(*this, logical, list[i].first, list[i].second, (*read)[i]));
      }
    }
    if (!mismatches.empty()) {
      return run_failure(fmt::format("exchange replay phase {} corrupted logical tile {}: {}", phase, logical,
                                     vyr_support::debug(mismatches)));
    }
    sampled += list.size();
  }
  fmt::print(stderr, "exchangeReplay phase={} sampledWords={}\n", phase, sampled);
  std::fflush(stderr);

  // The tiles are resumed only after every sampled word has matched. If resuming fails, `done`
  // stays false.
  if (auto resumed = breakpoints::resume_all(device, application); !resumed) return resumed;
  done = true;
  return {};
}

}  // namespace vyr_e2e_test::exchange_stress

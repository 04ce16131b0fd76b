#include "vyr_codegen/exchange/problem.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::testing::transfer;

using Lists = std::vector<std::vector<size_t>>;
using Work = std::vector<uint64_t>;

TEST(SchedulingProblem, EmptyList) {
  const std::vector<PendingTransfer> none;
  const SchedulingProblem p = SchedulingProblem::make(none, 3);
  EXPECT_TRUE(p.predecessors.empty());
  EXPECT_TRUE(p.successors.empty());
  EXPECT_EQ(p.endpoint_work, (Work{0, 0, 0}));
  EXPECT_EQ(p.tile_count, 3);
}

struct EdgeCase {
  const char* name;
  std::vector<PendingTransfer> transfers;
  Lists predecessors;
  Lists successors;
};

TEST(SchedulingProblem, MemoryDependencies) {
  const std::vector<EdgeCase> cases = {
      {"overlapping reads of one source tile are independent",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(0, {{2, 0x60000}}, 0x50008, 4)},
       {{}, {}},
       {{}, {}}},
      {"a write over bytes an earlier transfer reads waits for the reader",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(2, {{0, 0x5000C}}, 0x70000, 1)},
       {{}, {0}},
       {{1}, {}}},
      {"a read of bytes an earlier transfer writes waits for the writer",
       {transfer(2, {{0, 0x50000}}, 0x70000, 4), transfer(0, {{1, 0x60000}}, 0x5000C, 1)},
       {{}, {0}},
       {{1}, {}}},
      {"overlapping writes wait for the earlier writer",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(2, {{1, 0x6000C}}, 0x70000, 2)},
       {{}, {0}},
       {{1}, {}}},
      {"accesses that only touch are independent",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(2, {{1, 0x60010}}, 0x70000, 2),
        transfer(3, {{0, 0x50010}}, 0x70000, 2)},
       {{}, {}, {}},
       {{}, {}, {}}},
      {"a read waits only for the last earlier write",
       {transfer(2, {{0, 0x50000}}, 0x70000, 4), transfer(3, {{0, 0x50000}}, 0x70000, 4),
        transfer(0, {{1, 0x60000}}, 0x50000, 4)},
       {{}, {0}, {1}},
       {{1}, {2}, {}}},
      {"a write waits for every read since the last write",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(0, {{2, 0x60000}}, 0x50000, 4),
        transfer(3, {{0, 0x50000}}, 0x70000, 4)},
       {{}, {}, {0, 1}},
       {{2}, {2}, {}}},
      {"both source addresses of a repeat transfer are read",
       {transfer(0, {{1, 0x60000}}, std::vector<uint32_t>{0x50000, 0x50100}, 4),
        transfer(2, {{0, 0x50104}}, 0x70000, 1), transfer(3, {{0, 0x50004}}, 0x70000, 1)},
       {{}, {0}, {0}},
       {{1, 2}, {}, {}}},
      {"an edge found on several tiles is listed once",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(1, {{0, 0x50000}}, 0x60000, 4)},
       {{}, {0}},
       {{1}, {}}},
      {"a zero-word transfer has no dependencies",
       {transfer(0, {{1, 0x60000}}, 0x50000, 4), transfer(2, {{0, 0x50000}}, 0x70000, 0)},
       {{}, {}},
       {{}, {}}},
      {"a write over bytes a loopback read waits, past the loopback's lower write",
       {transfer(0, {{0, 0x40000}}, 0x50000, 4), transfer(1, {{0, 0x5000C}}, 0x70000, 1)},
       {{}, {0}},
       {{1}, {}}},
      {"a write just past the bytes a loopback read does not wait",
       {transfer(0, {{0, 0x40000}}, 0x50000, 4), transfer(1, {{0, 0x50010}}, 0x70000, 1)},
       {{}, {}},
       {{}, {}}},
      {"a write over a loopback's own overlap waits for it",
       {transfer(0, {{0, 0x50008}}, 0x50000, 4), transfer(1, {{0, 0x50014}}, 0x70000, 1)},
       {{}, {0}},
       {{1}, {}}},
      {"a loopback reading and writing its own bytes does not wait for itself",
       {transfer(0, {{0, 0x50000}, {1, 0x50000}}, 0x50000, 4)},
       {{}},
       {{}}},
      {"a write over the bytes read by several transfers lists each reader once",
       {transfer(0, {{1, 0x60000}}, 0x50000, 2), transfer(0, {{2, 0x60000}}, 0x50008, 2),
        transfer(0, {{3, 0x60000}}, 0x50000, 4), transfer(1, {{0, 0x50000}}, 0x70000, 4)},
       {{}, {}, {}, {0, 1, 2}},
       {{3}, {3}, {3}, {}}},
  };
  for (const EdgeCase& c : cases) {
    const SchedulingProblem p = SchedulingProblem::make(c.transfers, 4);
    EXPECT_EQ(p.predecessors, c.predecessors) << c.name;
    EXPECT_EQ(p.successors, c.successors) << c.name;
    EXPECT_EQ(p.transfers.data(), c.transfers.data()) << c.name;
  }
}

// The dependencies found byte by byte: per tile and byte, the last writer
// and the readers since, every transfer's reads before its writes.
Lists bytewise_predecessors(const std::vector<PendingTransfer>& list) {
  struct Byte {
    std::optional<size_t> writer;
    std::vector<size_t> readers;
  };
  std::map<std::pair<uint16_t, uint64_t>, Byte> bytes;
  std::vector<std::set<size_t>> found(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const PendingTransfer& t = list[i];
    const uint64_t length = 4 * uint64_t{t.words};
    for (uint32_t a : t.source_addresses) {
      for (uint64_t b = a; b < a + length; ++b) {
        Byte& byte = bytes[{t.source_tile, b}];
        if (byte.writer && *byte.writer != i) found[i].insert(*byte.writer);
        byte.readers.push_back(i);
      }
    }
    for (const TransferDestination& d : t.destinations) {
      for (uint64_t b = d.address; b < d.address + length; ++b) {
        Byte& byte = bytes[{d.tile, b}];
        if (byte.writer && *byte.writer != i) found[i].insert(*byte.writer);
        for (size_t r : byte.readers) {
          if (r != i) found[i].insert(r);
        }
        byte.readers.clear();
        byte.writer = i;
      }
    }
  }
  Lists out;
  for (const auto& f : found) out.emplace_back(f.begin(), f.end());
  return out;
}

// Compares found dependency lists with the byte-by-byte ones, successors
// included, and counts the lists checked with and without an edge.
struct BytewiseCheck {
  size_t with_edges = 0;
  size_t without_edges = 0;

  // False, after reporting, when the lists differ.
  bool operator()(const std::vector<PendingTransfer>& list, const Lists& predecessors, const Lists& successors,
                  int round) {
    const Lists expected = bytewise_predecessors(list);
    Lists expected_successors(list.size());
    bool any = false;
    for (size_t later = 0; later < list.size(); ++later) {
      for (size_t earlier : expected[later]) expected_successors[earlier].push_back(later);
      any = any || !expected[later].empty();
    }
    ++(any ? with_edges : without_edges);
    EXPECT_EQ(predecessors, expected) << "round " << round;
    EXPECT_EQ(successors, expected_successors) << "round " << round;
    return predecessors == expected && successors == expected_successors;
  }
};

// Random lists on a few tiles, from all-disjoint buffers in ascending order
// (no access ever waits) to tightly packed ones where most overlap, and with
// empty transfers.
TEST(SchedulingProblem, DependenciesAsFoundByteByByte) {
  std::mt19937 rng(5);
  BytewiseCheck check;
  for (int round = 0; round < 300; ++round) {
    const uint16_t tiles = static_cast<uint16_t>(1 + round % 3);
    const uint32_t spread = round % 4 == 0 ? 0 : static_cast<uint32_t>(1 + rng() % 24);
    const size_t n = 1 + rng() % 12;
    std::vector<PendingTransfer> list;
    uint32_t fresh = 0x1000;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t words = static_cast<uint32_t>(rng() % 4);
      // Spread 0: each access in a fresh buffer above every earlier one.
      auto address = [&] {
        if (spread != 0) return 0x100 + 4 * static_cast<uint32_t>(rng() % spread);
        fresh += 4 * words + 4 * static_cast<uint32_t>(rng() % 2);
        return fresh - 4 * words;
      };
      std::vector<TransferDestination> destinations;
      const size_t receivers = 1 + rng() % 2;
      for (size_t r = 0; r < receivers; ++r) {
        destinations.push_back({static_cast<uint16_t>(rng() % tiles), address()});
      }
      list.push_back(transfer(static_cast<uint16_t>(rng() % tiles), destinations, address(), words));
    }
    const SchedulingProblem p = SchedulingProblem::make(list, tiles);
    if (!check(list, p.predecessors, p.successors, round)) return;
  }
  EXPECT_GT(check.with_edges, 100u);
  EXPECT_GT(check.without_edges, 50u);
}

// Receives landing in `buffers` buffers on tile 0, each filled upwards one
// transfer after another, the buffers taken in turn; a buffer's slots are
// `gap` bytes apart.
std::vector<PendingTransfer> interleaved_receives(size_t buffers, size_t rounds, uint32_t gap) {
  std::vector<PendingTransfer> list;
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t b = 0; b < buffers; ++b) {
      const auto address = static_cast<uint32_t>(0x10000 * (b + 1) + r * (16 + gap));
      list.push_back(transfer(1, {{0, address}}, static_cast<uint32_t>(0x100 + 16 * list.size()), 4));
    }
  }
  return list;
}

// A tile's receives may land in many buffers at once: however many, and
// with or without gaps between the slots, one later word written over
// bytes an earlier transfer wrote waits for it, and one written next to
// them does not.
TEST(SchedulingProblem, DependenciesOfReceivesInterleavedOverManyBuffers) {
  struct Case {
    size_t buffers;
    uint32_t gap;
  };
  using Earlier = std::vector<size_t>;
  for (const Case c : {Case{1, 0}, Case{3, 4}, Case{8, 0}, Case{8, 4}, Case{9, 0}, Case{9, 4}, Case{12, 8},
                       Case{40, 4}}) {
    const std::string name = std::to_string(c.buffers) + " buffers, gap " + std::to_string(c.gap);
    const std::vector<PendingTransfer> receives = interleaved_receives(c.buffers, 5, c.gap);
    const size_t n = receives.size();
    EXPECT_EQ(MemoryDependencies::of(receives, 2), (MemoryDependencies{Lists(n), Lists(n)})) << name;
    // Per buffer, over the last word of slots 0, 1 and 4 (the last), just
    // past slot 1 (into the gap, or over slot 2) and just past slot 4.
    const uint32_t pitch = 16 + c.gap;
    const size_t B = c.buffers;
    for (size_t b = 0; b < B; ++b) {
      const std::pair<uint32_t, Earlier> probes[] = {{12, {b}},
                                                     {pitch + 12, {B + b}},
                                                     {pitch + 16, c.gap == 0 ? Earlier{2 * B + b} : Earlier{}},
                                                     {4 * pitch + 12, {4 * B + b}},
                                                     {4 * pitch + 16, {}}};
      for (const auto& [offset, earlier] : probes) {
        std::vector<PendingTransfer> list = receives;
        list.push_back(transfer(1, {{0, static_cast<uint32_t>(0x10000 * (b + 1)) + offset}}, 0x8000, 1));
        Lists predecessors(n + 1);
        predecessors[n] = earlier;
        ASSERT_EQ(MemoryDependencies::of(list, 2).predecessors, predecessors)
            << name << ", buffer " << b << ", offset " << offset;
      }
    }
  }
}

// Random lists whose receives stream into a varying number of buffers per
// tile, with loopbacks, repeated source reads, transfers that touch the
// same tile twice, and now and then an access thrown back into bytes used
// before; checked against the byte-by-byte search on boards of one to five
// tiles, every tile in use.
TEST(SchedulingProblem, DependenciesOfStreamedListsAsFoundByteByByte) {
  std::mt19937 rng(31);
  BytewiseCheck check;
  for (int round = 0; round < 400; ++round) {
    const uint16_t tiles = static_cast<uint16_t>(1 + round % 5);
    const size_t buffers = 1 + rng() % 14;
    const uint32_t revisit = round % 3 == 0 ? 0 : 1 + static_cast<uint32_t>(rng() % 30);
    std::vector<std::vector<uint32_t>> next(tiles, std::vector<uint32_t>(buffers, 0));
    auto address = [&](uint16_t tile, uint32_t words) {
      const size_t b = rng() % buffers;
      const uint32_t base = 0x1000 * static_cast<uint32_t>(b + 1);
      if (revisit != 0 && rng() % revisit == 0) return base + 4 * static_cast<uint32_t>(rng() % 8);
      const uint32_t at = base + next[tile][b] + 4 * static_cast<uint32_t>(rng() % 3 == 0 ? rng() % 3 : 0);
      next[tile][b] = at - base + 4 * words;
      return at;
    };
    std::vector<PendingTransfer> list;
    const size_t n = 1 + rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t words = static_cast<uint32_t>(rng() % 5);
      const auto source = static_cast<uint16_t>(rng() % tiles);
      std::vector<TransferDestination> destinations;
      const size_t receivers = 1 + rng() % 3;
      for (size_t r = 0; r < receivers; ++r) {
        const auto tile = static_cast<uint16_t>(rng() % tiles);
        destinations.push_back({tile, address(tile, words)});
      }
      std::vector<uint32_t> sources = {address(source, words)};
      if (rng() % 5 == 0) sources.push_back(address(source, words));
      // A loopback that reads the bytes it writes.
      if (rng() % 7 == 0) destinations.push_back({source, sources[0]});
      list.push_back(transfer(source, destinations, sources, words));
    }
    const MemoryDependencies found = MemoryDependencies::of(list, tiles);
    if (!check(list, found.predecessors, found.successors, round)) return;
  }
  EXPECT_GT(check.with_edges, 150u);
  EXPECT_GT(check.without_edges, 40u);
}

// Random lists on a few tiles whose buffers overlap often, with several
// receivers per transfer (a tile may receive one transfer twice).
std::vector<PendingTransfer> overlapping_list(std::mt19937& rng, uint16_t tiles, size_t n) {
  std::vector<PendingTransfer> list;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t words = static_cast<uint32_t>(rng() % 6);
    auto address = [&] { return 0x100 + 4 * static_cast<uint32_t>(rng() % 20); };
    std::vector<TransferDestination> destinations;
    const size_t receivers = 1 + rng() % 4;
    for (size_t r = 0; r < receivers; ++r) destinations.push_back({static_cast<uint16_t>(rng() % tiles), address()});
    list.push_back(transfer(static_cast<uint16_t>(rng() % tiles), destinations, address(), words));
  }
  return list;
}

// The candidates of one phase share their dependencies: another order of
// each transfer's receivers, a partner and the paired width change none,
// and the shared dependencies give the problem found from scratch.
TEST(SchedulingProblem, DependenciesKeepUnderReorderedReceiversAndPairing) {
  std::mt19937 rng(11);
  size_t with_edges = 0;
  for (int round = 0; round < 200; ++round) {
    const uint16_t tiles = static_cast<uint16_t>(1 + round % 4);
    const std::vector<PendingTransfer> list = overlapping_list(rng, tiles, 1 + rng() % 10);
    std::vector<PendingTransfer> other = list;
    for (PendingTransfer& t : other) {
      std::shuffle(t.destinations.begin(), t.destinations.end(), rng);
      if (rng() % 2 == 0) {
        t.width = ExchangeItemWidth::Paired;
        t.partner = static_cast<uint16_t>(rng() % tiles);
      }
    }
    const MemoryDependencies found = MemoryDependencies::of(list, tiles);
    ASSERT_EQ(MemoryDependencies::of(other, tiles), found) << "round " << round;
    const SchedulingProblem fresh = SchedulingProblem::make(other, tiles);
    const SchedulingProblem shared = SchedulingProblem::make(other, tiles, found);
    ASSERT_EQ(shared.predecessors, fresh.predecessors) << "round " << round;
    ASSERT_EQ(shared.successors, fresh.successors) << "round " << round;
    ASSERT_EQ(shared.endpoint_work, fresh.endpoint_work) << "round " << round;
    EXPECT_EQ(shared.transfers.data(), other.data());
    EXPECT_EQ(shared.tile_count, tiles);
    bool any = false;
    for (const auto& p : found.predecessors) any = any || !p.empty();
    with_edges += any ? 1 : 0;
  }
  EXPECT_GT(with_edges, 100u);
}

// Tiles whose accesses overlap are examined side by side: one thread and
// many find the same dependencies, on boards where some tiles overlap and
// others only receive into fresh buffers.
TEST(SchedulingProblem, OneAndManyThreadsFindTheSameDependencies) {
  std::mt19937 rng(23);
  for (int round = 0; round < 20; ++round) {
    const uint16_t tiles = 64;
    std::vector<PendingTransfer> list = overlapping_list(rng, tiles, 400);
    // Tiles 32 and up receive only into fresh buffers in list order.
    uint32_t fresh = 0x10000;
    for (PendingTransfer& t : list) {
      for (TransferDestination& d : t.destinations) {
        if (d.tile < 32) continue;
        d.address = fresh;
        fresh += 4 * t.words;
      }
    }
    std::vector<MemoryDependencies> seen;
    for (const int threads : {1, 4}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      seen.push_back(MemoryDependencies::of(list, tiles));
    }
    ASSERT_EQ(seen[0], seen[1]) << "round " << round;
    EXPECT_EQ(seen[0].predecessors, bytewise_predecessors(list)) << "round " << round;
  }
}

TEST(SchedulingProblem, EndpointWork) {
  PendingTransfer paired = transfer(0, {{2, 0x60000}, {3, 0x60000}}, 0x50000, 10);
  paired.width = ExchangeItemWidth::Paired;
  paired.partner = 1;
  // 10 words paired: 5 cycles for the source, the partner and each receiver.
  EXPECT_EQ(SchedulingProblem::make(std::vector{paired}, 5).endpoint_work, (Work{5, 5, 5, 5, 0}));
  // An odd word count cannot use both links: every word takes a cycle.
  PendingTransfer odd = paired;
  odd.words = 9;
  EXPECT_EQ(SchedulingProblem::make(std::vector{odd}, 5).endpoint_work, (Work{9, 9, 9, 9, 0}));
  // Ordinary 10 words; a tile receiving twice is charged twice; zero words add nothing.
  const std::vector<PendingTransfer> ordinary = {transfer(0, {{4, 0x60000}}, 0x50000, 10),
                                                 transfer(1, {{4, 0x60100}}, 0x50000, 3),
                                                 transfer(2, {{3, 0x60000}}, 0x50000, 0)};
  EXPECT_EQ(SchedulingProblem::make(ordinary, 5).endpoint_work, (Work{10, 3, 0, 0, 13}));
}

TEST(SchedulingProblemDeathTest, TileBeyondTileCountStops) {
  const std::vector<PendingTransfer> list = {transfer(0, {{4, 0x60000}}, 0x50000, 1)};
  EXPECT_DEATH(SchedulingProblem::make(list, 4), "scheduling problem tile is below the tile count");
  EXPECT_DEATH(MemoryDependencies::of(list, 4), "scheduling problem tile is below the tile count");
  PendingTransfer paired = transfer(0, {{1, 0x60000}}, 0x50000, 2);
  paired.partner = 4;
  const std::vector<PendingTransfer> partnered = {paired};
  EXPECT_DEATH(SchedulingProblem::make(partnered, 4), "scheduling problem tile is below the tile count");
  EXPECT_DEATH(SchedulingProblem::make(partnered, 4, MemoryDependencies{{{}}, {{}}}),
               "scheduling problem tile is below the tile count");
}

TEST(SchedulingProblemDeathTest, SharedDependenciesMustListEveryTransfer) {
  const std::vector<PendingTransfer> list = {transfer(0, {{1, 0x60000}}, 0x50000, 1),
                                             transfer(1, {{0, 0x60000}}, 0x50000, 1)};
  EXPECT_DEATH(SchedulingProblem::make(list, 4, MemoryDependencies{{{}}, {{}, {}}}),
               "scheduling problem dependencies list every transfer");
  EXPECT_DEATH(SchedulingProblem::make(list, 4, MemoryDependencies{{{}, {}}, {{}}}),
               "scheduling problem dependencies list every transfer");
}

}  // namespace

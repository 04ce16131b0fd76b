#include "vyr_codegen/exchange/problem.hpp"

#include <gtest/gtest.h>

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
      {"a loopback reading and writing its own bytes does not wait for itself",
       {transfer(0, {{0, 0x50000}, {1, 0x50000}}, 0x50000, 4)},
       {{}},
       {{}}},
  };
  for (const EdgeCase& c : cases) {
    const SchedulingProblem p = SchedulingProblem::make(c.transfers, 4);
    EXPECT_EQ(p.predecessors, c.predecessors) << c.name;
    EXPECT_EQ(p.successors, c.successors) << c.name;
    EXPECT_EQ(p.transfers.data(), c.transfers.data()) << c.name;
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
}

}  // namespace

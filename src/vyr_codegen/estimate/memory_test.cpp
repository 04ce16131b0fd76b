/*
 * Checks the JSON and debug forms of the memory records and of MidEstimate, which pairs them with
 * a cycle cost. JSON keys must come out in declaration order, which is why ordered_json is used
 * rather than a sorting object.
 */
#include "vyr_codegen/estimate/memory.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vyr_codegen/estimate/mid.hpp"

namespace {

using namespace vyr_codegen::estimate;
using memory::MemoryClass;
using memory::MemoryPeaks;
using memory::MemoryUsage;
using vyr_support::debug;

TEST(MemoryUsage, JsonKeepsKeyOrder) {
  nlohmann::ordered_json j = MemoryUsage{5, 7};
  EXPECT_EQ(j.dump(), R"({"standard":5,"interleaved":7})");
  // Large counters stay unsigned.
  nlohmann::ordered_json big = MemoryUsage{UINT64_MAX, 0};
  EXPECT_EQ(big.dump(), R"({"standard":18446744073709551615,"interleaved":0})");
}

TEST(MemoryUsage, IndexingByClassSelectsTheField) {
  MemoryUsage u{5, 7};
  // Vyr21Standard selects the first field and Vyr21Interleaved the second, the same order the
  // braced initializer fills.
  EXPECT_EQ(u[MemoryClass::Vyr21Interleaved], 7u);
  EXPECT_EQ(u[MemoryClass::Vyr21Standard], 5u);
  u[MemoryClass::Vyr21Interleaved] = 9;
  EXPECT_EQ(u, (MemoryUsage{5, 9}));
  // The non-const indexer yields an assignable reference, so += changes the stored field; the
  // const view below reads through the other overload.
  u[MemoryClass::Vyr21Standard] += 1;
  EXPECT_EQ(u, (MemoryUsage{6, 9}));
  const MemoryUsage& c = u;
  EXPECT_EQ(c[MemoryClass::Vyr21Interleaved], 9u);
}

TEST(MemoryPeaks, JsonKeepsKeyOrder) {
  nlohmann::ordered_json j = MemoryPeaks{1, 2, 3, 4, 5};
  EXPECT_EQ(j.dump(),
            R"({"standard":1,"interleaved":2,"total":3,"exchange_rows":4,"maximum_standard_allocation":5})");
}

TEST(EstimateRecords, DebugForms) {
  mid::MidEstimate e{{10, 4}, {1, 2, 3, 4, 5}};
  EXPECT_EQ(debug(e),
            "MidEstimate { cost: ProgramCycles { cycles: 10, exchange: 4 }, peaks: MemoryPeaks { standard: 1, "
            "interleaved: 2, total: 3, exchange_rows: 4, maximum_standard_allocation: 5 } }");
  EXPECT_EQ(debug(MemoryUsage{5, 7}), "MemoryUsage { standard: 5, interleaved: 7 }");
  EXPECT_EQ(e, e);
  mid::MidEstimate other = e;
  // Only the innermost exchange_rows changes, so the defaulted comparison must reach every nested
  // field to tell the two apart.
  other.peaks.exchange_rows = 0;
  EXPECT_NE(e, other);
}

}  // namespace

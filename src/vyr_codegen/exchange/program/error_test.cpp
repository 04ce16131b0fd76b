/*
 * Checks the message and debug text of all nine error kinds, that equality of Schedule errors
 * follows the reason text, and that topology errors convert to the matching kind.
 */
#include "vyr_codegen/exchange/program/error.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::exchange::program::ExchangeError;
using vyr_target::vyr21::fabric::TopologyError;

// The expected message() result and debug() result for one error.
struct Case {
  ExchangeError error;
  std::string message;
  std::string debug;
};

// Count is tried on both sides of its range, 0 and 4149, and Address with a one-digit value to
// show the hex form has no padding.
TEST(ExchangeError, MessagesAndDebugForms) {
  const std::vector<Case> cases = {
      {ExchangeError::validation_budget_exceeded(), "exchange incremental-encoding work budget exhausted",
       "ValidationBudgetExceeded"},
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148", "Count(4149)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("plan delay order"), "exchange schedule is not encodable: plan delay order",
       "Schedule(\"plan delay order\")"},
      {ExchangeError::plan_offset_range(600000, 524288),
       "exchange event offset 600000 cycles from the phase-entry sync exceeds the encodable maximum of 524288 cycles",
       "PlanOffsetRange { cycles: 600000, maximum: 524288 }"},
      {ExchangeError::address(0x4C0AB), "tile address 0x4c0ab is not encodable", "Address(311467)"},
      {ExchangeError::address(0x5), "tile address 0x5 is not encodable", "Address(5)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // None of the listed errors is expected to report a cause.
    EXPECT_EQ(c.error.cause(), nullptr);
  }
}

TEST(ExchangeError, SchedulesCompareByReasonText) {
  // Equality compares the reason characters rather than where they are stored, so a literal and a
  // separately built string_view with the same text are equal.
  EXPECT_EQ(ExchangeError::schedule("a"), ExchangeError::schedule(std::string_view("a")));
  EXPECT_NE(ExchangeError::schedule("a"), ExchangeError::schedule("b"));
  EXPECT_TRUE(ExchangeError::schedule("SENDPICP instruction alignment").is_schedule("SENDPICP instruction alignment"));
  EXPECT_FALSE(ExchangeError::schedule("SENDPICP operand").is_schedule("SENDPICP instruction alignment"));
  // A Tile error fails is_schedule on its kind, whatever text is asked for.
  EXPECT_FALSE(ExchangeError::tile(3).is_schedule(""));
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::tile(4));
  // a_ and b_ are compared field by field, so swapping cycles and maximum gives a different error.
  EXPECT_NE(ExchangeError::plan_offset_range(1, 2), ExchangeError::plan_offset_range(2, 1));
}

TEST(ExchangeError, TopologyErrorsConvert) {
  // InvalidMapping carries no tile and becomes ReceiverSet, while a Tile error keeps its index.
  EXPECT_EQ(ExchangeError::from_topology(TopologyError::invalid_mapping()), ExchangeError::receiver_set());
  EXPECT_EQ(ExchangeError::from_topology(TopologyError::tile(77)), ExchangeError::tile(77));
}

}  // namespace

/*
 * Checks that each factory's error has the expected message and debug form, reports no cause, and
 * that wrapped errors keep their payload for comparison.
 */
#include "vyr_codegen/exchange/error.hpp"

#include <gtest/gtest.h>

namespace {

using vyr_codegen::exchange::ExchangeLoweringError;
using vyr_codegen::exchange::program::ExchangeError;
using vyr_codegen::storage::StorageError;
using vyr_target::vyr21::fabric::TopologyError;

// One factory-built error together with the message and the debug text it must produce.
struct Case {
  ExchangeLoweringError error;
  std::string message;
  std::string debug;
};

TEST(ExchangeLoweringError, MessagesAndDebugForms) {
  // Covers each of the eleven kinds exactly once.
  const std::vector<Case> cases = {
      {ExchangeLoweringError::topology(TopologyError::tile(9)), "logical tile 9 is out of range", "Topology(Tile(9))"},
      {ExchangeLoweringError::exchange(ExchangeError::schedule("sender delay")),
       "exchange schedule is not encodable: sender delay", "Exchange(Schedule(\"sender delay\"))"},
      {ExchangeLoweringError::storage(StorageError::wrong_shard()), "view does not refer to the supplied shard",
       "Storage(WrongShard)"},
      {ExchangeLoweringError::unplaced_shard(), "exchange refers to an unplaced shard", "UnplacedShard"},
      {ExchangeLoweringError::invalid_destination(), "exchange destination is not writable", "InvalidDestination"},
      {ExchangeLoweringError::unaligned_payload(), "exchange payload is not a nonempty whole number of words",
       "UnalignedPayload"},
      {ExchangeLoweringError::size_mismatch(), "exchange source and destination byte counts differ", "SizeMismatch"},
      {ExchangeLoweringError::overflow(), "exchange address arithmetic overflowed", "Overflow"},
      {ExchangeLoweringError::incompatible_repeat_rows("row length"),
       "structured-repeat exchange incompatibility: row length", "IncompatibleRepeatRows(\"row length\")"},
      {ExchangeLoweringError::diagnostic_tile(1471), "exchange diagnostic refers to missing tile 1471",
       "DiagnosticTile(1471)"},
      {ExchangeLoweringError::invariant("phase 3 row horizon 10 differs from scheduled horizon 12"),
       "exchange-schedule invariant failed: phase 3 row horizon 10 differs from scheduled horizon 12",
       "Invariant(\"phase 3 row horizon 10 differs from scheduled horizon 12\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(vyr_support::debug(c.error), c.debug);
    // A wrapped error's text is the whole message: no cause is reported.
    EXPECT_EQ(c.error.cause(), nullptr);
    EXPECT_EQ(vyr_support::error_chain_text(c.error), c.message);
  }
}

TEST(ExchangeLoweringError, WrappedErrorsKeepTheirPayload) {
  // The wrapped count survives wrapping: it reads back equal through exchange_error(), and a
  // different count makes the wrapped errors unequal.
  auto e = ExchangeLoweringError::exchange(ExchangeError::count(0));
  ASSERT_TRUE(e.exchange_error().has_value());
  EXPECT_EQ(*e.exchange_error(), ExchangeError::count(0));
  EXPECT_NE(e, ExchangeLoweringError::exchange(ExchangeError::count(1)));
  EXPECT_NE(ExchangeLoweringError::diagnostic_tile(1), ExchangeLoweringError::diagnostic_tile(2));
}

}  // namespace

// Device paths: the board's name opens a fresh executing card with the
// options that follow it; any other name, and an option the card does not
// take, is refused with a text that names it and what is accepted; a card a
// test created opens under its own name.
#include <gtest/gtest.h>

#include <string>

#include "sim/card.hpp"

namespace vyr_sim {
namespace {

// One accepted path and the poison, thread count and instruction cap that the card it opens must
// report.
struct Accepted {
  const char* path;
  uint32_t poison;
  unsigned threads;
  uint64_t cap;
};

TEST(SimCardPath, TheBoardOpensAFreshExecutingCardWithItsOptions) {
  // The expected cap is read from a value-initialised MachineOptions, so these cases follow
  // whatever default that struct declares rather than a copied number.
  constexpr uint64_t default_cap = MachineOptions{}.instruction_cap;
  // The cases cover each bound at both ends, decimal and "0x" spellings of the same value (0x100
  // is parsed in base 16 after the prefix is dropped, giving 256), and options in any order.
  const Accepted cases[] = {
      {"sim:k537", default_poison, 0, default_cap},
      {"sim:k537,poison=0x0,threads=2,cap=1000", 0, 2, 1000},
      {"sim:k537,cap=5,poison=7", 7, 0, 5},
      {"sim:k537,poison=0xFFFFFFFF", 0xFFFFFFFF, 0, default_cap},
      {"sim:k537,poison=4294967295", 0xFFFFFFFF, 0, default_cap},
      {"sim:k537,poison=0x7e007e00", 0x7E007E00, 0, default_cap},
      {"sim:k537,threads=0", default_poison, 0, default_cap},
      {"sim:k537,threads=1", default_poison, 1, default_cap},
      {"sim:k537,threads=256", default_poison, 256, default_cap},
      {"sim:k537,threads=0x100", default_poison, 256, default_cap},
      {"sim:k537,cap=1", default_poison, 0, 1},
      {"sim:k537,cap=18446744073709551615", default_poison, 0, UINT64_MAX},
      {"sim:k537,cap=0xFFFFFFFFFFFFFFFF", default_poison, 0, UINT64_MAX},
  };
  // ASSERT_TRUE ends the test at the first refused path and prints that path with the refusal
  // text, so a later check never dereferences an error.
  for (const Accepted& c : cases) {
    auto card = SimCard::for_path(c.path);
    ASSERT_TRUE(card) << c.path << ": " << card.error();
    EXPECT_TRUE((*card)->executes()) << c.path;
    EXPECT_EQ((*card)->options().poison, c.poison) << c.path;
    EXPECT_EQ((*card)->options().threads, c.threads) << c.path;
    EXPECT_EQ((*card)->options().instruction_cap, c.cap) << c.path;
  }
  // Never written memory reads the poison the path chose.
  EXPECT_EQ(SimCard::for_path("sim:k537").value()->tile_memory(0, 0x60000, 4),
            (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
  // "0x0" still leaves the digit "0" once the prefix is stripped, so it parses as zero rather than
  // being refused as an empty number.
  EXPECT_EQ(SimCard::for_path("sim:k537,poison=0x0").value()->tile_memory(0, 0x60000, 4),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  // Each path opens a card of its own.
  EXPECT_NE(SimCard::for_path("sim:k537").value(), SimCard::for_path("sim:k537").value());
}

// Every expected text is exact: a message head followed by the suffix that choose_card or
// apply_options appends, so any change to the wording or to card_options must change these strings
// too.
TEST(SimCardPath, RefusedPathsNameTheirFaultAndWhatIsAccepted) {
  const std::string cards = "; the simulated cards are: k537";
  // Option names are joined with ", " and with " and " before the last, each followed by its
  // accepts text in parentheses.
  const std::string options =
      "; the options are poison (0 to 0xffffffff), threads (0 to 256, where 0 is the pool's default) and cap (1 to "
      "18446744073709551615)";
  const std::string poison = "; poison takes 0 to 0xffffffff";
  const std::string threads = "; threads takes 0 to 256, where 0 is the pool's default";
  const std::string cap = "; cap takes 1 to 18446744073709551615";
  // A name must match the board exactly, including case and trailing spaces. A missing "=" or a
  // bare "0x" leaves empty digits, so it "needs a number". A value too large for 64 bits
  // (from_chars reports out of range) is "out of range", not "needs a number".
  const std::pair<std::string, std::string> cases[] = {
      // Names: only the board's, exactly.
      {"sim:k573", "unknown simulated card \"k573\"" + cards},
      {"sim:K537", "unknown simulated card \"K537\"" + cards},
      {"sim:k538", "unknown simulated card \"k538\"" + cards},
      {"sim:k537 ", "unknown simulated card \"k537 \"" + cards},
      {"sim:k537 ,threads=1", "unknown simulated card \"k537 \"" + cards},
      {"sim:", "unknown simulated card \"\"" + cards},
      {"sim:elsewhere", "unknown simulated card \"elsewhere\"" + cards},
      // Keys.
      {"sim:k537,thread=4", "unknown option \"thread\"" + options},
      {"sim:k537,Threads=4", "unknown option \"Threads\"" + options},
      {"sim:k537,colour=1", "unknown option \"colour\"" + options},
      {"sim:k537,", "unknown option \"\"" + options},
      {"sim:k537,threads=1,", "unknown option \"\"" + options},
      {"sim:k537, threads=1", "unknown option \" threads\"" + options},
      // Values that are no number.
      {"sim:k537,poison=", "option \"poison=\" needs a number" + poison},
      {"sim:k537,poison", "option \"poison\" needs a number" + poison},
      {"sim:k537,poison=0x1G", "option \"poison=0x1G\" needs a number" + poison},
      {"sim:k537,poison=0x", "option \"poison=0x\" needs a number" + poison},
      {"sim:k537,threads=-1", "option \"threads=-1\" needs a number" + threads},
      {"sim:k537,threads= 4", "option \"threads= 4\" needs a number" + threads},
      {"sim:k537,cap=1e3", "option \"cap=1e3\" needs a number" + cap},
      // Values past a bound.
      {"sim:k537,poison=0x100000000", "option \"poison=0x100000000\" is out of range" + poison},
      {"sim:k537,poison=4294967296", "option \"poison=4294967296\" is out of range" + poison},
      {"sim:k537,threads=257", "option \"threads=257\" is out of range" + threads},
      {"sim:k537,cap=0", "option \"cap=0\" is out of range" + cap},
      {"sim:k537,cap=18446744073709551616", "option \"cap=18446744073709551616\" is out of range" + cap},
      {"sim:k537,cap=0x10000000000000000", "option \"cap=0x10000000000000000\" is out of range" + cap},
      // A key given twice, even with the same value.
      {"sim:k537,threads=4,threads=8",
       "option \"threads\" is given more than once; threads takes one value, 0 to 256, where 0 is the pool's default"},
      {"sim:k537,poison=1,cap=2,poison=1",
       "option \"poison\" is given more than once; poison takes one value, 0 to 0xffffffff"},
  };
  // apply_options returns at the first bad item, so each path has exactly one fault, and that
  // fault decides its text.
  for (const auto& [path, text] : cases) {
    auto card = SimCard::for_path(path);
    ASSERT_FALSE(card) << path;
    EXPECT_EQ(card.error(), text) << path;
  }
}

// The registry holds only a weak pointer, so once `created` (the only owner here) is reset, the
// name no longer resolves to a card and falls through to the board check.
TEST(SimCardPath, ACreatedCardOpensUnderItsNameWhileItLives) {
  auto created = SimCard::create("named-for-path");
  EXPECT_EQ(SimCard::for_path("sim:named-for-path").value(), created);
  EXPECT_FALSE(created->executes());
  // A created card keeps the options it was made with, so any text after its name's comma is
  // refused, even a well-formed option.
  EXPECT_EQ(SimCard::for_path("sim:named-for-path,threads=1").error(),
            "options given for a card created under its name");
  created.reset();
  EXPECT_EQ(SimCard::for_path("sim:named-for-path").error(),
            "unknown simulated card \"named-for-path\"; the simulated cards are: k537");
}

}  // namespace
}  // namespace vyr_sim

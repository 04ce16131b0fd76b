/*
 * Checks Application::validate rule by rule. Most tests list cases that each start from the valid
 * small application, make one change and expect either success or one exact error message.
 * run_cases also checks that validate leaves the application unchanged. The full application shows
 * that every field, set to an edge value, still passes, and the last test breaks every rule at
 * once to pin the order in which the rules are tried. Limits are tested on both sides, such as a
 * range that ends exactly at the tile window or page end and one that ends a byte past it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vyr_package/lib.hpp"
#include "vyr_package/test_fixtures.hpp"

namespace {

using namespace vyr_package;
using fixtures::small_application;
using fixtures::step;

// One scenario: change is applied to a fresh small application, and error is the exact message
// validate must return.
struct Case {
  std::string name;
  std::function<void(Application&)> change;
  std::string error;  // empty: the application stays valid
};

// ASSERT failures return from run_cases, so a broken starting application or a case that wrongly
// passes stops the rest of the list.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = small_application();
    ASSERT_TRUE(app.validate());
    c.change(app);
    // The copy is taken after the change and compared after validate, so a rule that altered the
    // application would fail every case.
    Application before = app;
    auto r = app.validate();
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is read only
      // when r holds an error.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // Errors are compared whole, so the kind and the exact text, formatted numbers included,
      // must match.
      EXPECT_EQ(r.error(), PackageError::invalid(c.error));
    }
    EXPECT_EQ(app, before);
  }
}

TEST(Validate, SmallAndFullApplicationsAreValid) {
  EXPECT_TRUE(small_application().validate());
  auto full = fixtures::full_application().validate();
  EXPECT_TRUE(full) << full.error().message();
}

TEST(Validate, NoTilesComesFirst) {
  Application app = small_application();
  app.tiles.clear();
  // Offset 2 breaks the alignment rule, yet the tile check runs first and its message is the one
  // returned.
  app.device_config_writes = {{2, 0}};  // broken too, but checked later
  EXPECT_EQ(app.validate().error(), PackageError::invalid("application has no tiles"));
}

TEST(Validate, DeviceConfigWrites) {
  const std::string bad = "unaligned or duplicate device configuration write";
  run_cases({
      {"duplicate offset",
       [](Application& a) {
         a.device_config_writes = {{0x10, 1}, {0x10, 2}};
       },
       bad},
      {"offset 2",
       [](Application& a) {
         a.device_config_writes = {{2, 1}};
       },
       bad},
      {"equal values",
       [](Application& a) {
         // Distinct aligned offsets pass even when they write the same value.
         a.device_config_writes = {{0x10, 7}, {0x14, 7}};
       },
       ""},
  });
}

TEST(Validate, Segments) {
  // Builds a change that replaces tile 3's segments with the single segment s.
  auto set_segment = [](Segment s) { return [s](Application& a) { a.tiles[0].segments = {s}; }; };
  // The window runs from 0x4C000 to 0xE8000: 0x4C000 + 0x9C000 ends exactly at 0xE8000 and passes,
  // while 0x9C001 (638977) ends at 0xE8001 and fails. A zero-size segment must still lie in the
  // window and carry no data.
  run_cases({
      {"whole window", set_segment({0x4C000, 0x9C000, 5, {}}), ""},
      {"one byte past the window", set_segment({0x4C000, 0x9C001, 5, {1}}),
       "invalid segment on tile 3: address=0x4c000 end=0xe8001 memory_size=638977 data_size=1"},
      {"below the window", set_segment({0x4BFFF, 1, 5, {}}),
       "invalid segment on tile 3: address=0x4bfff end=0x4c000 memory_size=1 data_size=0"},
      {"data longer than memory", set_segment({0x60000, 2, 5, {1, 2, 3}}),
       "invalid segment on tile 3: address=0x60000 end=0x60002 memory_size=2 data_size=3"},
      {"address overflow", set_segment({0xFFFFFFF0, 0x10, 5, {}}), "segment address overflow"},
      {"zero size at the window end", set_segment({0xE8000, 0, 5, {}}), ""},
      {"zero size carrying data", set_segment({0x60000, 0, 5, {1}}),
       "invalid segment on tile 3: address=0x60000 end=0x60000 memory_size=0 data_size=1"},
      {"zero size outside the window", set_segment({0x1000, 0, 5, {}}),
       "invalid segment on tile 3: address=0x1000 end=0x1000 memory_size=0 data_size=0"},
      {"no segments", [](Application& a) { a.tiles[0].segments.clear(); }, ""},
      {"segments checked in list order",
       [](Application& a) {
         // The first segment fails the window check before the second, whose end wraps past 2^32,
         // is reached.
         a.tiles[0].segments = {{0x10, 1, 0, {}}, {0xFFFFFFFF, 1, 0, {}}};
       },
       "invalid segment on tile 3: address=0x10 end=0x11 memory_size=1 data_size=0"},
  });
}

TEST(Validate, OverlappingSegments) {
  run_cases({
      {"touching",
       [](Application& a) {
         // Ranges are half-open: the first ends at 0x60100, where the second begins, so they do
         // not overlap.
         a.tiles[0].segments = {{0x60000, 0x100, 5, {}}, {0x60100, 0x10, 5, {}}};
       },
       ""},
      {"one byte of overlap",
       [](Application& a) {
         a.tiles[0].segments = {{0x60000, 0x100, 5, {}}, {0x600FF, 0x10, 5, {}}};
       },
       "overlapping segments on tile 3: 0x60000..0x60100 and 0x600ff..0x6010f"},
      {"lower range named first whatever the list order",
       [](Application& a) {
         a.tiles[0].segments = {{0x600FF, 0x10, 5, {}}, {0x60000, 0x100, 5, {}}};
       },
       "overlapping segments on tile 3: 0x60000..0x60100 and 0x600ff..0x6010f"},
      {"same address, shorter first",
       [](Application& a) {
         // Sorting by end as well puts 0x60000..0x60010 before 0x60000..0x60100 in the message.
         a.tiles[0].segments = {{0x60000, 0x100, 5, {}}, {0x60000, 0x10, 5, {}}};
       },
       "overlapping segments on tile 3: 0x60000..0x60010 and 0x60000..0x60100"},
      {"zero size inside another",
       [](Application& a) {
         // Zero-size segments never join the overlap check.
         a.tiles[0].segments = {{0x60000, 0x100, 5, {}}, {0x60010, 0, 5, {}}};
       },
       ""},
      {"duplicate physical tile",
       [](Application& a) {
         // The copy has no segments, so the duplicate id is the only fault.
         a.tiles.push_back(a.tiles[0]);
         a.tiles.back().segments.clear();
       },
       "duplicate physical tile 3"},
  });
}

TEST(Validate, ProfilePlans) {
  const std::string bad = "invalid tile profile plan";
  run_cases({
      {"plan for a tile without image",
       [](Application& a) {
         // small_application gives an image only to tile 3.
         a.profile_tiles = {{4, {}}};
       },
       bad},
      {"two plans for one tile",
       [](Application& a) {
         a.profile_tiles = {{3, {}}, {3, {}}};
       },
       bad},
      {"steps 0, 2",
       [](Application& a) {
         // Indices must count up from 0 without gaps, so 0 then 2 fails.
         a.profile_tiles = {{3, {step(0), step(2)}}};
       },
       bad},
      {"steps 0, 1",
       [](Application& a) {
         a.profile_tiles = {{3, {step(0), step(1)}}};
       },
       ""},
      {"empty step list",
       [](Application& a) {
         a.profile_tiles = {{3, {}}};
       },
       ""},
  });
}

TEST(Validate, DebugMap) {
  const std::string bad = "invalid package debug map";
  run_cases({
      {"all-tile region without such a tile",
       [](Application& a) {
         // all_tiles passes without naming an image tile, and address 0 is fine because regions
         // are not checked against tile memory.
         a.debug_regions = {{"r", all_tiles, 0, 4}};
       },
       ""},
      {"region of size 0",
       [](Application& a) {
         a.debug_regions = {{"r", all_tiles, 0, 0}};
       },
       bad},
      {"region with empty name",
       [](Application& a) {
         a.debug_regions = {{"", 3, 0, 4}};
       },
       bad},
      {"region on an unknown tile",
       [](Application& a) {
         a.debug_regions = {{"r", 4, 0x60000, 4}};
       },
       bad},
      {"region end wraps",
       [](Application& a) {
         // 0xFFFFFFFF + 1 wraps a 32-bit address, while 0xFFFFFFFE + 1 in the next case does not.
         a.debug_regions = {{"r", 3, 0xFFFFFFFF, 1}};
       },
       bad},
      {"region ending at 2^32 - 1",
       [](Application& a) {
         a.debug_regions = {{"r", 3, 0xFFFFFFFE, 1}};
       },
       ""},
      {"region outside tile memory",
       [](Application& a) {
         a.debug_regions = {{"r", 3, 0x10, 4}};
       },
       ""},
      {"symbol with empty name",
       [](Application& a) {
         a.debug_symbols.push_back({"", 0x4C000});
       },
       bad},
  });
}

TEST(Validate, Bindings) {
  // Binding names share one set, so an output or weight reusing an input or output name clashes;
  // an empty name gives the message with nothing after "binding ".
  run_cases({
      {"input and output share a name", [](Application& a) { a.outputs[0].name = "x"; },
       "empty or duplicate binding x"},
      {"weight repeats an output",
       [](Application& a) {
         a.weights.push_back({"y", "f32", {}, {}});
       },
       "empty or duplicate binding y"},
      {"empty name", [](Application& a) { a.inputs[0].name = ""; }, "empty or duplicate binding "},
      {"file range overflows",
       [](Application& a) {
         // File offset 0xFFFFFFFFFFFFFFF0 plus length 0x10 overflows 64 bits; this error comes
         // from byte_len, before the slice address is looked at.
         a.inputs[0].slices = {{3, 0x60000, 0xFFFFFFFFFFFFFFF0, 0x10}};
       },
       "binding x file range overflows"},
      {"slice too large",
       [](Application& a) {
         // 0x100000000 is one past the largest 32-bit length.
         a.inputs[0].slices = {{3, 0x60000, 0, 0x100000000}};
       },
       "binding x slice is too large"},
      {"slice address overflow",
       [](Application& a) {
         a.inputs[0].slices = {{3, 0xFFFFFFF0, 0, 0x10}};
       },
       "binding address overflow"},
      {"zero-length slice at the window end",
       [](Application& a) {
         a.inputs[0].slices = {{3, 0xE8000, 0, 0}};
       },
       ""},
      {"slice past the window",
       [](Application& a) {
         // 0xE7FFC + 8 ends at 0xE8004, four bytes past the window end.
         a.inputs[0].slices = {{3, 0xE7FFC, 0, 8}};
       },
       "binding x references invalid tile memory"},
      {"slice below the window",
       [](Application& a) {
         a.inputs[0].slices = {{3, 0x4BFFC, 0, 4}};
       },
       "binding x references invalid tile memory"},
      {"slice on a tile without image",
       [](Application& a) {
         a.inputs[0].slices = {{4, 0x60000, 0, 4}};
       },
       "binding x references invalid tile memory"},
      {"file offsets are not examined",
       [](Application& a) {
         // A large file offset with a small length does not overflow, and no other bound applies
         // to it.
         a.inputs[0].slices = {{3, 0x60000, 1 << 30, 3}};
       },
       ""},
  });
}

// Page 0 holds 4096 bytes and the command word 4: offset 4092 ends at the page end and passes,
// 4093 ends one byte past and fails.
TEST(Validate, HostPagesAndStartup) {
  run_cases({
      {"duplicate page id",
       [](Application& a) {
         a.host_exchange.pages.push_back({1, 16});
       },
       "invalid host page table"},
      {"attach of a missing page", [](Application& a) { a.host_exchange.attach_pages.push_back(5); },
       "invalid host page table"},
      {"no calls: command word anywhere",
       [](Application& a) {
         // Clearing the calls skips the startup check, so a missing page and an offset that would
         // wrap both pass.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 77;
         a.host_exchange.command_offset = 0xFFFFFFFFFFFFFFFF;
       },
       ""},
      {"command word at the page end", [](Application& a) { a.host_exchange.command_offset = 4096 - 4; }, ""},
      {"command word one byte past", [](Application& a) { a.host_exchange.command_offset = 4096 - 3; },
       "invalid host startup protocol"},
      {"command offset overflows", [](Application& a) { a.host_exchange.command_offset = 0xFFFFFFFFFFFFFFFE; },
       "invalid host startup protocol"},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 9; },
       "invalid host startup protocol"},
      {"startup mark is not examined", [](Application& a) { a.host_exchange.startup_mark = 0xFFFFFFFF; }, ""},
  });
}

TEST(Validate, HostCalls) {
  // Returns a reference into the application, so each change lands on its first call, run.
  auto call = [](Application& a) -> HostCall& { return a.host_exchange.calls[0]; };
  // Two 8-byte input slices on page 1; the batch ends still read {1}, and each case sets its own.
  auto two_inputs = [call](Application& a) { call(a).input_slices = {{1, 0, 0, 8}, {1, 8, 8, 8}}; };
  run_cases({
      {"no invocations", [&](Application& a) { call(a).invocations = 0; }, "host call run has no invocations"},
      {"input ends [2, 2]",
       [&](Application& a) {
         two_inputs(a);
         // The second end does not rise above the first, so it is the boundary named.
         call(a).input_batch_ends = {2, 2};
       },
       "host call run has invalid input batch boundary 2"},
      {"input ends [1] for 2 slices",
       [&](Application& a) {
         two_inputs(a);
         // Valid ends that stop at 1 leave the second slice uncovered.
         call(a).input_batch_ends = {1};
       },
       "host call run input batches cover 1 of 2 slices"},
      {"input ends [0]", [&](Application& a) { call(a).input_batch_ends = {0}; },
       "host call run has invalid input batch boundary 0"},
      {"input end beyond the slices", [&](Application& a) { call(a).input_batch_ends = {2}; },
       "host call run has invalid input batch boundary 2"},
      {"no slices and no ends",
       [&](Application& a) {
         // An empty slice list needs an empty end list, since any end would exceed the count of 0.
         call(a).input_slices.clear();
         call(a).input_batch_ends.clear();
       },
       ""},
      {"output ends checked after input ends", [&](Application& a) { call(a).output_batch_ends = {}; },
       "host call run output batches cover 0 of 1 slices"},
      {"slice on a missing page", [&](Application& a) { call(a).output_slices[0].page = 7; },
       "host call run references missing page"},
      {"slice ends at the page end",
       [&](Application& a) {
         // Page 0 holds 4096 bytes, so offset 4080 plus 16 ends exactly at its end.
         call(a).input_slices[0] = {0, 4096 - 16, 0, 16};
       },
       ""},
      {"slice one byte past the page end",
       [&](Application& a) {
         call(a).input_slices[0] = {0, 4096 - 15, 0, 16};
       },
       "host call run has an invalid slice range"},
      {"page offset overflows",
       [&](Application& a) {
         call(a).input_slices[0] = {0, 0xFFFFFFFFFFFFFFFF, 0, 16};
       },
       "host call run has an invalid slice range"},
      {"host offset overflows",
       [&](Application& a) {
         // Host offsets have no size to stay within; they are only checked not to wrap when the
         // length is added.
         call(a).input_slices[0] = {0, 0, 0xFFFFFFFFFFFFFFF8, 16};
       },
       "host call run has an invalid slice range"},
      {"second call checked too",
       [&](Application& a) {
         HostCall other = call(a);
         other.name = "initialize";
         other.invocations = 0;
         // Calls are checked in list order, so the added call is reached only because run passes.
         a.host_exchange.calls.push_back(other);
       },
       "host call initialize has no invocations"},
  });
}

TEST(Validate, HostBatchEndsDirectly) {
  HostCall call;
  call.name = "run";
  // No ends and no slices pass; {1, 3, 4} splits four slices into runs of 1, 2 and 1.
  EXPECT_TRUE(validate_host_batch_ends(call, "output", {}, 0));
  EXPECT_TRUE(validate_host_batch_ends(call, "output", {1, 3, 4}, 4));
  // 1 does not rise above the previous end 3, so it is the boundary named.
  EXPECT_EQ(validate_host_batch_ends(call, "output", {3, 1}, 4).error(),
            PackageError::invalid("host call run has invalid output batch boundary 1"));
  EXPECT_EQ(validate_host_batch_ends(call, "output", {}, 4).error(),
            PackageError::invalid("host call run output batches cover 0 of 4 slices"));
}

TEST(Validate, RulesRunInOrder) {
  // Every rule broken at once: each fix uncovers the next rule's message.
  Application app = small_application();
  // Offset 1 is unaligned, a segment at 0x10 lies below the window, tile 99 has no image, the
  // region name is empty, page id 0 is listed twice, page 42 does not exist and the call has no
  // invocations.
  app.device_config_writes = {{1, 0}};
  app.tiles[0].segments = {{0x10, 4, 0, {}}};
  app.profile_tiles = {{99, {}}};
  app.debug_regions = {{"", 3, 0, 4}};
  app.inputs[0].name = "";
  app.host_exchange.pages.push_back({0, 4});
  app.host_exchange.command_page = 42;
  app.host_exchange.calls[0].invocations = 0;
  const std::vector<std::pair<std::string, std::function<void(Application&)>>> steps = {
      {"unaligned or duplicate device configuration write", [](Application& a) { a.device_config_writes.clear(); }},
      {"invalid segment on tile 3: address=0x10 end=0x14 memory_size=4 data_size=0",
       [](Application& a) { a.tiles[0].segments.clear(); }},
      {"invalid tile profile plan", [](Application& a) { a.profile_tiles.clear(); }},
      {"invalid package debug map", [](Application& a) { a.debug_regions.clear(); }},
      {"empty or duplicate binding ", [](Application& a) { a.inputs[0].name = "x"; }},
      {"invalid host page table", [](Application& a) { a.host_exchange.pages.pop_back(); }},
      {"invalid host startup protocol", [](Application& a) { a.host_exchange.command_page = 0; }},
      {"host call run has no invocations", [](Application& a) { a.host_exchange.calls[0].invocations = 1; }},
  };
  // Each fix clears only the rule just reported, so each next message shows which rule runs next.
  for (const auto& [message, fix] : steps) {
    EXPECT_EQ(app.validate().error(), PackageError::invalid(message));
    fix(app);
  }
  // With every rule fixed the application validates again.
  EXPECT_TRUE(app.validate());
}

}  // namespace

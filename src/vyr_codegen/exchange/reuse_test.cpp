#include "vyr_codegen/exchange/reuse.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "vyr_codegen/exchange/streams.hpp"
#include "vyr_codegen/exchange/testing.hpp"

namespace {

using namespace vyr_codegen::exchange;
using vyr_codegen::exchange::testing::transfer;
using vyr_target::vyr21::fabric::Topology;
using Width = ExchangeItemWidth;

const Topology& board() { return Topology::k537(); }

// What a replay gave, in full: the failure, or whether the remembered
// schedule came back and then its rows, activities and timings.
struct Outcome {
  std::string error = "ok";
  bool replayed = false;
  std::vector<size_t> order;
  uint32_t horizon = 0;
  std::vector<uint32_t> receive_addresses;
  std::vector<Width> widths;
  std::optional<vyr_codegen::exchange::program::PhasePrograms> programs;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::optional<TransferTimingRecord>> timings;

  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(LoweringResult<std::optional<ScheduledPending>> r) {
  Outcome out;
  if (!r) {
    out.error = r.error().message();
    return out;
  }
  if (!*r) return out;
  ScheduledPending& p = **r;
  out.replayed = true;
  out.order = p.schedule.order;
  out.horizon = p.schedule.horizon;
  out.receive_addresses = p.receive_addresses;
  for (const PendingTransfer& t : p.transfers) out.widths.push_back(t.width);
  auto programs = p.schedule.builder.finish();
  if (programs) out.programs = std::move(*programs);
  out.activities = p.schedule.activities;
  out.timings = p.schedule.timings;
  return out;
}

// Which way the plain replay went, for the tallies of the random test.
enum class Path { replayed_unvalidated, replayed_validated, rows_differ, refused, failed };

// The replay spelt out one step after another: the build without
// incremental validation decides unless it fails on alignment, and the
// rebuild with validation decides then.
LoweringResult<std::optional<ScheduledPending>> plain_replay(const ScheduleRecipe& recipe,
                                                             std::span<const PendingTransfer> transfers,
                                                             uint16_t tiles, Path& path) {
  path = Path::refused;
  if (transfers.size() != recipe.widths.size()) return std::nullopt;
  auto alternatives = paired_transfer_alternatives(transfers, board(), tiles);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  std::vector<PendingTransfer> rebuilt;
  for (size_t i = 0; i < transfers.size(); ++i) {
    if (recipe.widths[i] == Width::Ordinary) {
      rebuilt.push_back(transfers[i]);
    } else if ((*alternatives)[i]) {
      rebuilt.push_back(*(*alternatives)[i]);
    } else {
      return std::nullopt;
    }
  }
  path = Path::failed;
  auto config = receive_configuration(rebuilt, tiles);
  if (!config) return std::unexpected(std::move(config.error()));
  const SchedulingProblem problem = SchedulingProblem::make(rebuilt, tiles);
  auto schedule =
      materialize_schedule_order(board(), problem, config->addresses, config->counts, recipe.order, false);
  bool validated = false;
  if (!schedule && fails_on_alignment(schedule.error())) {
    validated = true;
    schedule = materialize_schedule_order(board(), problem, config->addresses, config->counts, recipe.order, true);
  }
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  auto rows = normalized_rows(*schedule);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (*rows != recipe.rows) {
    path = Path::rows_differ;
    return std::nullopt;
  }
  path = validated ? Path::replayed_validated : Path::replayed_unvalidated;
  const uint32_t horizon = schedule->horizon;
  const uint32_t bound = endpoint_work_lower_bound(rebuilt, tiles);
  return ScheduledPending{std::move(rebuilt), std::move(config->addresses), std::move(*schedule), "reused", 0,
                          horizon, bound};
}

// Both replays on one and on four threads; all four outcomes agree.
Path expect_replays_agree(const ScheduleRecipe& recipe, const std::vector<PendingTransfer>& transfers,
                          uint16_t tiles) {
  Path path = Path::failed;
  const Outcome plain = outcome_of(plain_replay(recipe, transfers, tiles, path));
  for (const int threads : {1, 4}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_EQ(outcome_of(recipe.replay(board(), transfers, tiles)), plain) << threads << " threads";
  }
  return path;
}

// The recipe of `order` on `transfers`: its rows are those of the build
// without validation when that finishes, else of the validated one.
ScheduleRecipe recipe_of(const std::vector<PendingTransfer>& transfers, uint16_t tiles, std::vector<size_t> order,
                         bool validated) {
  ScheduleRecipe recipe;
  for (const PendingTransfer& t : transfers) recipe.widths.push_back(t.width);
  recipe.order = std::move(order);
  auto config = receive_configuration(transfers, tiles);
  EXPECT_TRUE(config);
  if (!config) return recipe;
  const SchedulingProblem problem = SchedulingProblem::make(transfers, tiles);
  auto schedule =
      materialize_schedule_order(board(), problem, config->addresses, config->counts, recipe.order, validated);
  if (!schedule && fails_on_alignment(schedule.error())) {
    schedule = materialize_schedule_order(board(), problem, config->addresses, config->counts, recipe.order, true);
  }
  if (!schedule) return recipe;  // rows nobody can match
  auto rows = normalized_rows(*schedule);
  if (rows) recipe.rows = std::move(*rows);
  return recipe;
}

std::vector<size_t> identity(size_t n) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

// Repeat and plain transfers among four tiles, with a multicast now and
// then; rewrites of the same buffers give the order dependencies.
std::vector<PendingTransfer> random_phase(std::mt19937& rng, uint32_t shift) {
  const int n = 12 + static_cast<int>(rng() % 12);
  return vyr_codegen::exchange::testing::four_tile_phase(rng, n, shift, true);
}

// A phase whose stream order, placed without validation, meets a row that
// does not encode because a two-word send would start at an odd word index;
// `shift` moves every buffer.
std::vector<PendingTransfer> unaligned_phase(uint32_t shift) {
  std::mt19937 rng(154);
  return vyr_codegen::exchange::testing::four_tile_phase(rng, 16, shift);
}

// Between 8 and 31 repeat and plain transfers among four tiles, drawn from
// `seed`.
std::vector<PendingTransfer> drawn_phase(uint32_t seed) {
  std::mt19937 rng(seed);
  const int n = 8 + static_cast<int>(rng() % 24);
  return vyr_codegen::exchange::testing::four_tile_phase(rng, n);
}

TEST(ScheduleRecipeReplay, EdgeCasesMatchThePlainReplay) {
  // 0 -> 1 and 4 -> {1, 5}, 5 -> 4: rows that finish without validation.
  const std::vector<PendingTransfer> plain_rows = {transfer(0, {{1, 0x60000}}, 0x50000, 6),
                                                   transfer(4, {{1, 0x61000}, {5, 0x60000}}, 0x52000, 5),
                                                   transfer(5, {{4, 0x62000}}, 0x53000, 3)};
  const std::vector<PendingTransfer> unaligned = unaligned_phase(0);
  const std::vector<size_t> unaligned_order = streams::order(SchedulingProblem::make(unaligned, 4), 8);
  {
    const SchedulingProblem p = SchedulingProblem::make(unaligned, 4);
    const vyr_codegen::exchange::testing::ReceiveConfig c(4);
    auto first = materialize_schedule_order(board(), p, c.addresses, c.counts, unaligned_order, false);
    ASSERT_FALSE(first);
    ASSERT_TRUE(fails_on_alignment(first.error())) << first.error().message();
  }
  // Rows that finish without validation, where a build validating every
  // placement would have moved some: the first build decides.
  const std::vector<PendingTransfer> both_finish = drawn_phase(9913);
  const std::vector<size_t> both_order = streams::order(SchedulingProblem::make(both_finish, 4), 8);
  const ScheduleRecipe unvalidated_recipe = recipe_of(both_finish, 4, both_order, false);
  ASSERT_FALSE(unvalidated_recipe.rows.empty());
  ASSERT_NE(recipe_of(both_finish, 4, both_order, true).rows, unvalidated_recipe.rows);
  ScheduleRecipe changed_row = recipe_of(plain_rows, 8, identity(3), false);
  ASSERT_FALSE(changed_row.rows.empty());
  ASSERT_FALSE(changed_row.rows[0].empty());
  changed_row.rows[0][0] ^= 0x10;
  ScheduleRecipe changed_validated_row = recipe_of(unaligned, 4, unaligned_order, true);
  ASSERT_FALSE(changed_validated_row.rows.empty());
  changed_validated_row.rows[1].push_back(0);
  ScheduleRecipe one_more_width = recipe_of(plain_rows, 8, identity(3), false);
  one_more_width.widths.push_back(Width::Ordinary);
  ScheduleRecipe lost_pair = recipe_of(plain_rows, 8, identity(3), false);
  lost_pair.widths[0] = Width::Paired;  // 6 words at an address not 8-aligned
  ScheduleRecipe repeated_index = recipe_of(plain_rows, 8, identity(3), false);
  repeated_index.order = {0, 0, 2};
  const std::vector<PendingTransfer> loopback = {transfer(0, {{0, 0x60000}}, 0x50000, 4)};
  ScheduleRecipe loopback_recipe;
  loopback_recipe.widths = {Width::Ordinary};
  loopback_recipe.order = {0};
  std::vector<PendingTransfer> outside = plain_rows;
  outside[1].destinations[1].tile = 8;

  struct Case {
    const char* name;
    ScheduleRecipe recipe;
    std::vector<PendingTransfer> transfers;
    uint16_t tiles;
    Path path;
    std::string error;
  };
  const std::string loop_text =
      "exchange-schedule invariant failed: multicast loopback requires separate source and destination memory "
      "elements";
  const std::vector<Case> cases = {
      {"rows finish unvalidated", recipe_of(plain_rows, 8, identity(3), false), plain_rows, 8,
       Path::replayed_unvalidated, "ok"},
      {"rows need validation", recipe_of(unaligned, 4, unaligned_order, true), unaligned, 4,
       Path::replayed_validated, "ok"},
      {"validated rows would differ", unvalidated_recipe, both_finish, 4, Path::replayed_unvalidated, "ok"},
      {"one word differs", changed_row, plain_rows, 8, Path::rows_differ, "ok"},
      {"a validated row differs", changed_validated_row, unaligned, 4, Path::rows_differ, "ok"},
      {"more widths than transfers", one_more_width, plain_rows, 8, Path::refused, "ok"},
      {"paired form lost", lost_pair, plain_rows, 8, Path::refused, "ok"},
      {"order repeats a transfer", repeated_index, plain_rows, 8, Path::failed,
       "exchange-schedule invariant failed: exchange order is not a topological permutation"},
      {"loopback", loopback_recipe, loopback, 2, Path::failed, loop_text},
      {"receiver outside the tiles", recipe_of(plain_rows, 8, identity(3), false), outside, 8, Path::failed,
       ExchangeLoweringError::invalid_destination().message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expect_replays_agree(c.recipe, c.transfers, c.tiles), c.path);
    EXPECT_EQ(outcome_of(c.recipe.replay(board(), c.transfers, c.tiles)).error, c.error);
  }
}

// Random phases replayed with recipes built from the same transfers, from
// transfers moved in memory (whose hazards may move the rows), and from
// rows of a different order: every path of the plain replay is taken.
TEST(ScheduleRecipeReplay, RandomPhasesMatchThePlainReplay) {
  std::mt19937 rng(77);
  std::map<Path, int> paths;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const uint32_t seed = static_cast<uint32_t>(rng());
    std::mt19937 first_rng(seed);
    std::mt19937 moved_rng(seed);
    // Every fourth phase is the one known to need validation, moved.
    const bool known = round % 4 == 1;
    const uint32_t shift = 0x40 * (rng() % 3);
    const std::vector<PendingTransfer> transfers = known ? unaligned_phase(0) : random_phase(first_rng, 0);
    std::vector<PendingTransfer> moved = known ? unaligned_phase(shift) : random_phase(moved_rng, shift);
    if (round % 5 == 4) {
      // One transfer now writes where another reads: a new hazard.
      PendingTransfer& writer = moved[rng() % moved.size()];
      writer.destinations[0].address = moved[rng() % moved.size()].source_addresses[0];
    }
    // Stream orders of repeat transfers often meet an unaligned send.
    std::vector<size_t> order =
        round % 3 == 0 && !known ? identity(transfers.size())
                                 : streams::order(SchedulingProblem::make(transfers, 4), 8);
    ScheduleRecipe recipe = recipe_of(transfers, 4, order, rng() % 2 == 0);
    if (round % 4 == 3) {
      // The rows of another order of the same phase: the last transfer
      // first, when it depends on none.
      std::vector<size_t> other = identity(transfers.size());
      const SchedulingProblem p = SchedulingProblem::make(transfers, 4);
      if (p.predecessors.back().empty()) {
        other.pop_back();
        other.insert(other.begin(), transfers.size() - 1);
        recipe.rows = recipe_of(transfers, 4, other, true).rows;
      }
    }
    ++paths[expect_replays_agree(recipe, round % 2 == 0 && round % 5 != 4 ? transfers : moved, 4)];
  }
  EXPECT_GT(paths[Path::replayed_unvalidated], 5);
  EXPECT_GT(paths[Path::replayed_validated], 5);
  EXPECT_GT(paths[Path::rows_differ], 5);
}

}  // namespace

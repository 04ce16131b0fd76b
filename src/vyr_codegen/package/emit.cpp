/*
 * Turns a placed low graph, its exchange phases and the memory reserved by support sizing into a
 * validated application covering every physical tile of the board. emit_package runs a fixed
 * sequence: package bindings, per-tile host data ranges, the host plan, tile-program lowering,
 * tile code preparation, parallel code emission, parallel image linking, assembly, and debug maps.
 * Between these stages the check helpers compare the final host program, exchange table and
 * generated code sizes with their reservations. Because the stages run in that order, the first
 * reservation exceeded is the one reported.
 */
#include "vyr_codegen/package/emit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyr_codegen/host.hpp"
#include "vyr_codegen/package/assembly.hpp"
#include "vyr_codegen/package/bindings.hpp"
#include "vyr_codegen/package/support.hpp"
#include "vyr_codegen/package/tile_code.hpp"
#include "vyr_codegen/package/tile_image.hpp"
#include "vyr_codegen/tile/lower.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::package {

namespace {

// Only a range exactly equal to this one is removed from the host data lists. Ranges that overlap
// it or lie inside it, such as 0x50000..0x57000, are kept.
constexpr memory::Range host_aperture{0x50000, 0x58000};
// Bytes allocated after the exchange tables that final rows may not use.
constexpr uint32_t exchange_table_spare = 64;
// Target for the timing spans around the three heavy stages. The capacity debug event passes the
// same text literally.
constexpr const char* log_target = "vyr_codegen::package";

// Wraps the error in std::unexpected so one helper serves every PackageResult<T> return type.
std::unexpected<PackageBuildError> fail(PackageBuildError e) { return std::unexpected(std::move(e)); }

}  // namespace

// Indexed by logical tile in the order of placement.auxiliary, and only the first area of each
// tile is read. An empty placement yields an empty vector. A tile with no area at all aborts
// through fatal instead of returning an error.
std::vector<uint32_t> cycle_sample_addresses(const place::Placement& placement) {
  std::vector<uint32_t> addresses;
  addresses.reserve(placement.auxiliary.size());
  for (size_t tile = 0; tile < placement.auxiliary.size(); ++tile) {
    if (placement.auxiliary[tile].empty()) {
      vyr_support::fatal(fmt::format("profiled tile {} has no cycle sample buffer", tile));
    }
    addresses.push_back(placement.auxiliary[tile].front().address);
  }
  return addresses;
}

void set_run_invocations(vyr_package::HostExchange& exchange, uint32_t invocations) {
  for (vyr_package::HostCall& call : exchange.calls) {
    // The name comparison is exact, so calls such as "runner" or "initialize" keep their counts.
    if (call.name == "run") call.invocations = invocations;
  }
}

// Example: board {2,0,3,1} with free lists for logical 0 and 1. Logical 0's list goes to physical
// 2 and logical 1's empty list to physical 0. Physical 1 and 3 keep the available ranges in their
// original, unsorted order.
PackageResult<std::vector<std::vector<memory::Range>>> host_data_ranges(
    const std::vector<memory::Range>& available_ranges, const std::vector<std::vector<memory::Range>>& free_ranges,
    const std::optional<memory::MemoryAllocation>& host_descriptors,
    const vyr_target::vyr21::fabric::Topology& board) {
  std::vector<memory::Range> common;
  for (const memory::Range& range : available_ranges) {
    if (range != host_aperture) common.push_back(range);
  }
  // Every physical tile starts with the common list, so tiles the placement does not cover still
  // get host data ranges.
  std::vector<std::vector<memory::Range>> lists(board.size(), common);
  for (size_t logical = 0; logical < free_ranges.size(); ++logical) {
    // A placement with more logical tiles than the board returns a topology error naming the first
    // logical index past the board's end.
    if (logical >= board.size()) {
      return std::unexpected(PackageBuildError::topology(
          vyr_target::vyr21::fabric::TopologyError::tile(static_cast<uint16_t>(logical))));
    }
    // The placement's list replaces the common one wholesale, even when empty, which leaves that
    // tile no ranges unless descriptors are added.
    lists[board.physical()[logical]] = free_ranges[logical];
  }
  if (host_descriptors) {
    for (std::vector<memory::Range>& list : lists) {
      // The descriptor region joins every list, including replaced ones. Sorting happens only
      // here, so lists without descriptors keep their given order.
      list.push_back({host_descriptors->range.first, host_descriptors->range.second});
      std::ranges::sort(list);
    }
  }
  return lists;
}

// Example: base 0x5C000, end 0x5C101, reserved 0x100 gives 257 > 256, an error. A size exactly
// equal to the reservation passes. The end-before-base check comes first so the subtraction cannot
// wrap.
PackageResult<void> check_host_program_size(uint32_t program_end, uint32_t base, uint32_t reserved) {
  if (program_end < base) return std::unexpected(invalid("host program end precedes its base"));
  const uint32_t size = program_end - base;
  if (size > reserved) {
    return std::unexpected(invalid(
        fmt::format("host program grew after tensor placement: reserved {}, requires {} bytes", reserved, size)));
  }
  return {};
}

// Checks run in this order: region consistency (fatal), debug log, budget, then reserved capacity,
// so a table above both limits reports the budget. Example: start 0x60000 reserved to 0x64000
// gives capacity_end 0x63FC0 and capacity 16320 bytes. A table_end of 0x63FC1 needs 16321 bytes
// and fails.
PackageResult<void> check_exchange_table_capacity(const memory::MemoryAllocation& tables, uint32_t table_end,
                                                  uint64_t budget) {
  const uint32_t start = tables.range.first;
  const uint32_t planned_end = tables.range.second;
  // These guards keep the later subtractions from start from wrapping. Breaking them aborts rather
  // than producing an error result.
  if (table_end < start || tables.reserved.second < start + exchange_table_spare) {
    vyr_support::fatal(fmt::format("exchange tables end at 0x{:x} in region 0x{:x}..0x{:x}", table_end, start,
                                   tables.reserved.second));
  }
  const uint32_t capacity_end = tables.reserved.second - exchange_table_spare;
  // The planned size appears only in the log and the message. A planned end below start is shown
  // as 0.
  const uint32_t planned = planned_end < start ? 0 : planned_end - start;
  const uint32_t final_bytes = table_end - start;
  const uint32_t capacity = capacity_end - start;
  VYR_DEBUG("vyr_codegen::package", "checked final exchange table capacity",
            vyr_support::log::field("planned_bytes", planned), vyr_support::log::field("final_bytes", final_bytes),
            vyr_support::log::field("capacity_bytes", capacity));
  // The budget applies to the final byte count, before the region's own capacity is considered.
  if (auto within = support::check_exchange_budget(final_bytes, budget); !within) return within;
  if (table_end > capacity_end) {
    return std::unexpected(invalid(fmt::format("final exchange rows require {} bytes; planned {}, reserved capacity {}",
                                               final_bytes, planned, capacity)));
  }
  return {};
}

// Taken as 64-bit because the caller's size_t maximum is only range-checked against UINT32_MAX.
// Equality with the reservation passes.
PackageResult<void> check_generated_code_size(uint64_t largest, uint32_t reserved) {
  if (largest > reserved) {
    return std::unexpected(
        invalid(fmt::format("generated tile code requires {} bytes; reserved {}", largest, reserved)));
  }
  return {};
}

PackageResult<vyr_package::Application> emit_package(const low::LowGraph& low, const place::Placement& placement,
                                                     std::span<const exchange::PhysicalExchangePhase> phases,
                                                     const support::PackageSupport& support,
                                                     const config::PipelineConfig& config, uint32_t invocations) {
  using vyr_support::log::Level;
  using vyr_support::log::Span;
  // The tiles the graph uses, needed by the bindings.
  VYR_TRY_ASSIGN(active, active_topology(low.graph->tiles));
  // The whole board is always targeted, so every physical tile, 1472 in the tests, gets a program
  // and an image however small the graph is.
  const vyr_target::vyr21::fabric::Topology& board = vyr_target::vyr21::fabric::Topology::k537();
  // The tile count is passed as 16 bits to the host plan and the lowering.
  if (board.size() > UINT16_MAX) return fail(PackageBuildError::integer());
  const auto board_tiles = static_cast<uint16_t>(board.size());
  std::vector<uint32_t> sample_addresses;
  std::optional<std::span<const uint32_t>> cycle_samples;
  // The sample addresses exist only when profiling. cycle_samples is a span over the local vector,
  // which stays alive for the whole function.
  if (config.profile) {
    sample_addresses = cycle_sample_addresses(placement);
    cycle_samples = sample_addresses;
  }

  VYR_TRY_ASSIGN(bindings,
                 bindings::PackageBindings::make(low, placement, active, support.physical_to_logical,
                                                 cycle_samples));
  VYR_TRY_ASSIGN(data_ranges,
                 host_data_ranges(support.available_ranges, placement.free_ranges, support.host_descriptors, board));
  // The host plan is built and its size checked before any tile lowering. A host overrun is
  // therefore reported ahead of exchange table or code errors.
  VYR_TRY_ASSIGN(plan, host::plan(bindings.weights, bindings.inputs, bindings.outputs, board_tiles,
                                  support.host_code_base, data_ranges));
  set_run_invocations(plan.exchange, invocations);
  if (auto fits = check_host_program_size(plan.program_end, support.host_code_base, support.host_code_bytes); !fits) {
    return fail(fits.error());
  }

  auto lowering =
      tile::TileProgramLowering::make(low, placement, phases, support.exchange_table_base, board_tiles, true);
  if (!lowering) return fail(PackageBuildError::tile_lowering(std::move(lowering.error())));
  // The capacity is checked only when support reserved a table region; without one, no debug event
  // is logged.
  if (support.exchange_tables) {
    auto fits = check_exchange_table_capacity(*support.exchange_tables, lowering->exchange_end(),
                                              config.exchange_table_budget);
    if (!fits) return fail(fits.error());
  }

  // Holds references to the lowering and the graph, which must outlive the preparation below.
  const TileCodeInputs inputs{low, phases, *lowering, support.physical_to_logical, cycle_samples};
  std::vector<PreparedTile> prepared;
  {
    const Span span(Level::Info, log_target, "prepare_tile_code");
    VYR_TRY_ASSIGN(tiles, prepare_tiles(inputs));
    prepared = std::move(tiles);
  }
  std::vector<supervisor::GeneratedProgram> generated;
  {
    const Span span(Level::Info, log_target, "emit_tile_code");
    const supervisor::EmitOptions options = emit_options(config.profile, support.code_address, invocations);
    // Each tile's code depends on its own program only: emitted on the pool,
    // collected in physical order, the lowest failing tile reported.
    VYR_TRY_ASSIGN(programs, vyr_support::parallel_map(prepared.size(), [&](size_t p) {
                     // p is a physical tile index. The prepared programs, plan.programs and the
                     // result all share this order, which keeps the output independent of thread
                     // scheduling.
                     return emit_tile(prepared[p].program, support.runtime_link.symbols, plan.programs[p], options);
                   }));
    generated = std::move(programs);
  }
  // Only the largest tile's code matters, because one reservation applies to every tile. This
  // check follows the exchange checks, so those are reported first.
  size_t largest = 0;
  for (const supervisor::GeneratedProgram& g : generated) largest = std::max(largest, g.code.size());
  if (largest > UINT32_MAX) return fail(PackageBuildError::integer());
  if (auto fits = check_generated_code_size(largest, support.generated_code_bytes); !fits) return fail(fits.error());

  // Profile plans are moved out before the prepared tiles are released. Tiles whose plan has no
  // steps contribute none.
  std::vector<vyr_package::TileProfilePlan> profile_tiles;
  for (PreparedTile& tile : prepared) {
    if (tile.profile && !tile.profile->steps.empty()) profile_tiles.push_back(std::move(*tile.profile));
  }
  // Frees the prepared programs before linking; only their profile plans survive.
  prepared = {};

  std::vector<vyr_package::TileImage> images;
  {
    const Span span(Level::Info, log_target, "build_tile_images");
    const TileLinkContext context{support.objects, support.kernels, support.retained_symbols, support.code_address,
                                  plan.staging_address};
    // One link per tile, each on its own: built on the pool, in physical
    // order, the lowest failing tile reported.
    VYR_TRY_ASSIGN(built, vyr_support::parallel_map(generated.size(), [&](size_t p) {
                     // Each image is linked for the logical tile that runs on physical tile p,
                     // together with that tile's host data.
                     return build_tile(static_cast<uint32_t>(p), support.physical_to_logical[p], generated[p],
                                       plan.data[p], context);
                   }));
    images = std::move(built);
  }
  // The plan is moved into the application here and is not read afterwards. bindings.outputs is
  // passed by reference, while inputs and weights are moved in later.
  VYR_TRY_ASSIGN(application,
                 assemble_application(std::move(images), bindings.outputs, support.runtime_link, std::move(plan)));
  // The debug maps need the assembled application, so they are added afterwards, one "generated
  // tile program" region per physical tile.
  for (size_t p = 0; p < generated.size(); ++p) {
    auto added = add_generated_debug_map(application, static_cast<uint32_t>(p), support.code_address, generated[p]);
    if (!added) return fail(added.error());
  }
  application.inputs = std::move(bindings.inputs);
  application.weights = std::move(bindings.weights);
  application.profile_tiles = std::move(profile_tiles);
  // Validation runs last on the complete application. Overlapping segments, for example code
  // placed over the host programs, surface here as a Package error.
  if (auto valid = application.validate(); !valid) return fail(PackageBuildError::package(valid.error()));
  return application;
}

}  // namespace vyr_codegen::package

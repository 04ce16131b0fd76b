/*
 * Plans the support memory that every tile shares. It links the runtime and kernels once, then
 * reserves that image and the fixed runtime memory in one TileMemoryMap. It sizes each variable
 * part by building it at trial addresses, then allocates it. Host programs and generated tile code
 * are each measured at the first free code-window address and allocated there. The host plan is
 * rebuilt at its final base, and exchange tables and host descriptors then go into the data
 * window. Order matters: each allocation moves the next free code address, and executable
 * protection waits until both code regions are known.
 */
#include "vyr_codegen/package/support.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "vyr_codegen/host.hpp"
#include "vyr_codegen/package/bindings.hpp"
#include "vyr_codegen/package/memory_plan.hpp"
#include "vyr_codegen/package/profile.hpp"
#include "vyr_codegen/package/tile_code.hpp"
#include "vyr_codegen/package/tile_image.hpp"
#include "vyr_codegen/supervisor/runtime.hpp"
#include "vyr_codegen/tile/layout.hpp"
#include "vyr_codegen/tile/lower.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::package::support {

// Inverts the board's logical-to-physical table; the size check keeps every logical index
// representable in uint16_t. With physical ids {2, 0, 3, 1}, logical 0 sets entry 2 to 0, logical
// 1 sets entry 0 to 1, and so on, giving {1, 3, 0, 2}. An id at or past the board size is skipped
// here and surfaces below as an unset entry.
PackageResult<std::vector<uint16_t>> physical_to_logical(const vyr_target::vyr21::fabric::Topology& board) {
  if (board.size() > std::numeric_limits<uint16_t>::max()) return std::unexpected(PackageBuildError::integer());
  std::vector<std::optional<uint16_t>> entries(board.size());
  for (size_t logical = 0; logical < board.size(); ++logical) {
    const uint16_t physical = board.physical()[logical];
    // Ids are unique, so an id past the board leaves some entry unset.
    if (physical < entries.size()) entries[physical] = static_cast<uint16_t>(logical);
  }
  // One unset entry means some physical tile runs no logical tile, and the whole table is refused
  // rather than filled with a default.
  std::vector<uint16_t> table;
  table.reserve(entries.size());
  for (const std::optional<uint16_t>& entry : entries) {
    if (!entry) return std::unexpected(invalid("execution topology does not cover every physical tile"));
    table.push_back(*entry);
  }
  return table;
}

namespace {

// Whether the words step by one wrapping amount, with at least three words.
bool arithmetic(const std::vector<uint32_t>& values) {
  // Fewer than three words give no second step to compare, so they never count as a progression.
  if (values.size() < 3) return false;
  // Unsigned subtraction wraps, so descending runs count too: {24, 16, 8} has the wrapped step
  // 0xFFFFFFF8 twice, and {0xFFFFFFF8, 0, 8} has step 8.
  const uint32_t step = values[1] - values[0];
  for (size_t i = 2; i < values.size(); ++i) {
    if (values[i] - values[i - 1] != step) return false;
  }
  return true;
}

}  // namespace

RepeatPatchStorage repeat_patch_storage(std::span<const exchange::PhysicalExchangePhase> phases,
                                        uint16_t graph_tiles) {
  // One accumulator per logical tile; a tile's bytes from all phases are summed before any maximum
  // is taken.
  std::vector<RepeatPatchStorage> tiles(graph_tiles);
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    // Patch lists of tiles at or past graph_tiles are ignored, and a phase with fewer lists than
    // graph_tiles adds nothing for the remaining tiles.
    const size_t count = std::min<size_t>(phase.row_patches.size(), graph_tiles);
    for (size_t tile = 0; tile < count; ++tile) {
      for (const exchange::ExchangeRowPatch& patch : phase.row_patches[tile]) {
        // Each patch value is one 4-byte word, and a patch counts toward the elided total either
        // wholly or not at all.
        const uint64_t bytes = 4 * uint64_t{patch.values.size()};
        tiles[tile].uncompressed += bytes;
        if (arithmetic(patch.values)) tiles[tile].elided_arithmetic += bytes;
      }
    }
  }
  // Each field takes its own maximum, so the two may come from different tiles: tile 0 at {12, 12}
  // and tile 1 at {28, 0} give {28, 12}. With no tiles the result stays all zeros.
  RepeatPatchStorage largest;
  for (const RepeatPatchStorage& tile : tiles) {
    largest.uncompressed = std::max(largest.uncompressed, tile.uncompressed);
    largest.elided_arithmetic = std::max(largest.elided_arithmetic, tile.elided_arithmetic);
  }
  return largest;
}

PackageResult<void> check_exchange_budget(uint64_t table_bytes, uint64_t budget) {
  // A table exactly at the budget passes; only a strictly larger one is refused, and the error
  // keeps both numbers.
  if (budget < table_bytes) return std::unexpected(PackageBuildError::exchange_budget_exceeded(table_bytes, budget));
  return {};
}

PackageResult<uint32_t> cycle_sample_bytes(uint64_t profile_steps) {
  // Counts at or above the uint32_t maximum are refused as an integer error before the + 1 is
  // taken.
  if (profile_steps >= std::numeric_limits<uint32_t>::max()) return std::unexpected(PackageBuildError::integer());
  const uint64_t words = profile_steps + 1;
  // The word count must fit in 30 bits so that 4 * words fits in uint32_t. For example, 5 steps
  // give 6 words and 24 bytes, and 0x3FFFFFFE steps give 0xFFFFFFFC bytes. By contrast, 0x3FFFFFFF
  // steps give 0x40000000 words and are refused as invalid.
  if (words > 0x3FFFFFFF) return std::unexpected(invalid("profile storage size overflow"));
  return static_cast<uint32_t>(4 * words);
}

namespace {

namespace runtime = supervisor::runtime;
using vyr_support::log::field;

constexpr const char* log_target = "vyr_codegen::package::support";
// The code window comes from the runtime's second executable region; host programs and generated
// tile code are placed only inside it.
constexpr uint32_t code_window_start = runtime::executable_regions[1][0];
constexpr uint32_t code_window_end = runtime::executable_regions[1][1];
// The data window bounds host descriptors and the free ranges reported back as tensor windows; it
// also starts the range the exchange tables may use.
constexpr uint32_t data_window_start = 0x586E0;
constexpr uint32_t data_window_end = 0xE7BB0;
// Measuring addresses only: the exchange tables and the cycle samples of
// every tile while code is sized.
constexpr uint32_t trial_exchange_table_base = code_window_start;
// Every profiling tile shares this one address while code is sized; the real buffers are placed
// later from the auxiliary requests.
constexpr uint32_t trial_sample_address = 0x80000;

std::unexpected<PackageBuildError> fail(PackageBuildError e) { return std::unexpected(std::move(e)); }

// Asks the map for the first free address in the code window, searching from its start. Nothing is
// reserved here, so the result serves only as a trial address.
PackageResult<uint32_t> next_free_code(const memory::TileMemoryMap& map, const std::string& name) {
  auto at = map.next_free(code_window_start, code_window_start, code_window_end, 4, name);
  if (!at) return fail(at.error());
  return *at;
}

// Reserves a region and passes its allocation through, turning a map failure, such as no range
// fitting, into a package error.
PackageResult<memory::MemoryAllocation> allocate(memory::TileMemoryMap& map, const memory::MemoryRequest& request) {
  auto allocation = map.allocate(request);
  if (!allocation) return fail(allocation.error());
  return std::move(*allocation);
}

// The largest code any tile of the board emits on the trial addresses.
PackageResult<uint32_t> size_tile_code(const TileCodeInputs& inputs, const vyr_elf::LinkedImage& runtime_link,
                                       const host::HostPackagePlan& plan, const supervisor::EmitOptions& options) {
  // The span stays open over the whole parallel sizing, so events logged while tiles are emitted
  // nest under it.
  const vyr_support::log::Span span(vyr_support::log::Level::Info, log_target, "size_tile_code");
  // Runs one job per physical tile p of the board. The same p also indexes plan.programs, so the
  // host plan must list its programs by physical tile.
  auto lengths = vyr_support::parallel_map(inputs.physical_to_logical.size(), [&](size_t p) -> PackageResult<uint32_t> {
    VYR_TRY_ASSIGN(prepared, prepare_tile(inputs, static_cast<uint16_t>(p)));
    // The steps are adjusted by reserve_exchange_setup before emission, so the measured length is
    // that of the adjusted program.
    reserve_exchange_setup(prepared.program.steps);
    VYR_TRY_ASSIGN(generated, emit_tile(prepared.program, runtime_link.symbols, plan.programs[p], options));
    // A code size that does not fit in uint32_t cannot be recorded as a length and is refused.
    if (generated.code.size() > std::numeric_limits<uint32_t>::max()) return fail(PackageBuildError::integer());
    return static_cast<uint32_t>(generated.code.size());
  });
  // A failure in any tile fails the whole sizing with that error.
  if (!lengths) return fail(std::move(lengths.error()));
  // An empty board has no maximum to take, so it is refused explicitly.
  if (lengths->empty()) return fail(invalid("execution topology has no tiles"));
  // The largest tile's length becomes the size of the one code region that all tiles share.
  return std::ranges::max(*lengths);
}

}  // namespace

PackageResult<PackageSupport> size_support(const low::LowGraph& low, const place::Placement& provisional,
                                           std::span<const exchange::PhysicalExchangePhase> provisional_phases,
                                           const config::PipelineConfig& config,
                                           std::vector<std::vector<uint8_t>> objects,
                                           kernel::build::KernelObjects kernels, uint32_t invocations) {
  PackageSupport support;
  const uint16_t graph_tiles = low.graph->tiles;
  // The active topology comes from the graph's tile count, not the board's, and is used only for
  // the bindings below.
  VYR_TRY_ASSIGN(active, active_topology(graph_tiles));
  support.retained_symbols = runtime_retained_symbols(low, config);
  {
    const vyr_support::log::Span span(vyr_support::log::Level::Info, log_target, "link_runtime");
    // The link runs inside its own span, so the linker's events nest under link_runtime. The
    // objects are only read here and are moved into the result at the end.
    VYR_TRY_ASSIGN(link, link_runtime(objects, 0, 0, 0, kernels, support.retained_symbols));
    support.runtime_link = std::move(link);
  }
  // Without segments there is neither a linked end to log nor an executable range to protect.
  if (support.runtime_link.segments.empty()) return fail(invalid("linked runtime has no valid segments"));
  // The highest segment end, used only in the log events below.
  const uint32_t linked_end = std::ranges::max(support.runtime_link.segments, {}, &vyr_elf::LinkedSegment::end).end;

  memory::TileMemoryMap& map = support.memory_map;
  // The linked image and the fixed runtime memory are reserved first, so every later free-address
  // query and allocation works around them.
  if (auto r = reserve_linked_image(map, support.runtime_link, "linked runtime and kernels"); !r) return fail(r.error());
  if (auto r = reserve_fixed_runtime_memory(map); !r) return fail(r.error());

  // Support is sized for the full board, so the per-tile tables and requests cover every board
  // tile even when the graph uses fewer.
  const vyr_target::vyr21::fabric::Topology& board = vyr_target::vyr21::fabric::Topology::k537();
  if (board.size() > std::numeric_limits<uint16_t>::max()) return fail(PackageBuildError::integer());
  const auto board_tiles = static_cast<uint16_t>(board.size());

  // The table size comes from the provisional phases. The budget is checked before any code is
  // sized, so an oversized table fails early.
  auto table_bytes = tile::compact_exchange_table_bytes(provisional_phases, board_tiles, graph_tiles);
  if (!table_bytes) return fail(PackageBuildError::tile_lowering(std::move(table_bytes.error())));
  const uint32_t exchange_table_bytes = *table_bytes;
  const RepeatPatchStorage patches = repeat_patch_storage(provisional_phases, graph_tiles);
  VYR_INFO(log_target, "exchange table and repeat patch storage", field("exchange_table_bytes", exchange_table_bytes),
           field("maximum_uncompressed_repeat_patch_bytes", patches.uncompressed),
           field("maximum_elided_arithmetic_patch_bytes", patches.elided_arithmetic));
  if (auto within = check_exchange_budget(exchange_table_bytes, config.exchange_table_budget); !within) {
    return fail(within.error());
  }

  // Every board tile's cycle samples; code is measured with them all at one
  // trial address.
  std::vector<uint32_t> sample_addresses;
  // Stays empty when profiling is off. When set, it views sample_addresses, which must stay
  // unchanged until size_tile_code has used it.
  std::optional<std::span<const uint32_t>> cycle_samples;
  if (config.profile) {
    // One request list per board tile, in board-tile order, each holding only the sample buffer
    // sized from that tile's step count.
    support.auxiliary.reserve(board_tiles);
    for (uint32_t t = 0; t < board_tiles; ++t) {
      VYR_TRY_ASSIGN(bytes, cycle_sample_bytes(profile::tile_profile_step_count(low, static_cast<uint16_t>(t))));
      support.auxiliary.push_back({{"cycle profile samples", bytes, 4, 0, std::numeric_limits<uint32_t>::max()}});
    }
    sample_addresses.assign(board_tiles, trial_sample_address);
    cycle_samples = sample_addresses;
  }

  // Built from the board and kept in the result, since the bindings and the tile preparation both
  // read it.
  VYR_TRY_ASSIGN(table, physical_to_logical(board));
  support.physical_to_logical = std::move(table);
  VYR_TRY_ASSIGN(bindings,
                 bindings::PackageBindings::make(low, provisional, active, support.physical_to_logical,
                                                 cycle_samples));

  // Host programs: measured at the first free code address, then placed.
  VYR_TRY_ASSIGN(trial_host_base, next_free_code(map, "host programs"));
  // Every board tile offers the host plan the same data window.
  const std::vector<std::vector<memory::Range>> host_data(board_tiles, {{data_window_start, data_window_end}});
  // The plan takes its base address as input, so it is run once at a trial base for its size and
  // again at the base finally given.
  const auto plan_host = [&](uint32_t base) {
    return host::plan(bindings.weights, bindings.inputs, bindings.outputs, board_tiles, base, host_data);
  };
  VYR_TRY_ASSIGN(trial_host, plan_host(trial_host_base));
  // A program_end below the base would make the subtraction wrap, so it is refused.
  if (trial_host.program_end < trial_host_base) return fail(invalid("host program size underflow"));
  support.host_code_bytes = trial_host.program_end - trial_host_base;
  // With no host code, the base stays at the trial address and no region is allocated.
  support.host_code_base = trial_host_base;
  std::vector<memory::Range> executable;
  // Executable ranges start with every linked segment; the host and code regions are added as they
  // are placed.
  for (const vyr_elf::LinkedSegment& s : support.runtime_link.segments) executable.emplace_back(s.start, s.end);
  if (support.host_code_bytes != 0) {
    // The region is sized from the trial plan. Its 64 leaves spare bytes after the programs, which
    // the tests see as 64 to 71 bytes before an 8-aligned end.
    VYR_TRY_ASSIGN(region, allocate(map, {"host programs", support.host_code_bytes, 8, 8, 64, code_window_start,
                                          code_window_end}));
    support.host_code_base = region.range.first;
    executable.push_back(region.range);
  }
  // Re-planned at the placed base. The region was sized from the trial plan, so this plan is
  // expected to keep the same length.
  VYR_TRY_ASSIGN(host_plan, plan_host(support.host_code_base));

  // Supervisor code: measured at the first free code address, then placed.
  auto lowering = tile::TileProgramLowering::make(low, provisional, provisional_phases, trial_exchange_table_base,
                                                  board_tiles, false);
  // The lowering uses the trial table base, since only code length is wanted here; its error is
  // kept as a tile-lowering error.
  if (!lowering) return fail(PackageBuildError::tile_lowering(std::move(lowering.error())));
  // Queried after the host region is taken, so the code is measured just past the host programs,
  // where the tests see it placed.
  VYR_TRY_ASSIGN(trial_code_address, next_free_code(map, "generated tile programs"));
  const TileCodeInputs inputs{low, provisional_phases, *lowering, support.physical_to_logical, cycle_samples};
  VYR_TRY_ASSIGN(code_bytes, size_tile_code(inputs, support.runtime_link, host_plan,
                                            emit_options(config.profile, trial_code_address, invocations)));
  support.generated_code_bytes = code_bytes;
  // Logged before the code region is taken, so executable_ranges still shows the code window free
  // from the trial code address upward.
  VYR_INFO(log_target, "placing generated tile programs", field("linked_end", linked_end),
           field("host_code_base", support.host_code_base), field("host_code_bytes", support.host_code_bytes),
           field("generated_code_bytes", code_bytes), field("exchange_table_bytes", exchange_table_bytes),
           field("executable_ranges", map.free_ranges(code_window_start, code_window_end)));
  // With no code the trial address stands; otherwise the allocated start replaces it.
  support.code_address = trial_code_address;
  if (code_bytes != 0) {
    // Unlike the host programs, the code region gets no spare bytes.
    VYR_TRY_ASSIGN(region,
                   allocate(map, {"generated tile programs", code_bytes, 8, 8, 0, code_window_start, code_window_end}));
    support.code_address = region.range.first;
    executable.push_back(region.range);
  }
  // Protection is applied only once every executable range is known; everything allocated after
  // this is data.
  if (auto r = protect_executable_elements(map, executable); !r) return fail(r.error());

  // Without tables, the base defaults to the data window start.
  support.exchange_table_base = data_window_start;
  if (exchange_table_bytes != 0) {
    // Tables are aligned to memory_element_bytes and get 64 spare bytes. They may lie anywhere
    // from the data window start up to the code window's end, not the data window's end.
    VYR_TRY_ASSIGN(region, allocate(map, {"exchange row tables", exchange_table_bytes, memory_element_bytes,
                                          memory_element_bytes, 64, data_window_start, code_window_end}));
    support.exchange_table_base = region.range.first;
    support.exchange_tables = std::move(region);
  }
  // The descriptor region is sized by the final host plan, not the trial one.
  if (host_plan.data_bytes != 0) {
    VYR_TRY_ASSIGN(region, allocate(map, {"host descriptors", host_plan.data_bytes, 4, 4, 0, data_window_start,
                                          data_window_end}));
    support.host_descriptors = std::move(region);
  }
  // The host aperture comes first, then each free data range in address order, taken after all
  // allocations.
  support.available_ranges = {{runtime::host_aperture_start, runtime::host_aperture_end}};
  for (const memory::Range& r : map.free_ranges(data_window_start, data_window_end)) {
    support.available_ranges.push_back(r);
  }
  // The largest sample buffer over all tiles, logged only; it is zero when profiling is off.
  uint32_t profile_bytes = 0;
  for (const auto& requests : support.auxiliary) {
    for (const place::AuxiliaryRequest& r : requests) profile_bytes = std::max(profile_bytes, r.size);
  }
  VYR_INFO(log_target, "allocated package support memory", field("linked_end", linked_end),
           field("profile_bytes", profile_bytes), field("exchange_table_bytes", exchange_table_bytes),
           field("host_code_bytes", support.host_code_bytes), field("host_data_bytes", host_plan.data_bytes),
           field("generated_code_bytes", code_bytes), field("code_address", support.code_address),
           field("available_ranges", support.available_ranges));
  // Moved in last, after the link has read the objects.
  support.objects = std::move(objects);
  support.kernels = std::move(kernels);
  return support;
}

}  // namespace vyr_codegen::package::support

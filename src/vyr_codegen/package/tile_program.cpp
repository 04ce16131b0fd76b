/*
 * Builds a complete package for supervisor programs written by hand, starting from those programs
 * and their initial tile data. It checks the arguments and cuts off data that falls in the host
 * exchange aperture: each tile's aperture contents are stored higher up and copied in by a step
 * placed at the front of that tile's program. One shared memory map then collects the linked
 * runtime, fixed runtime memory, every tile's data and exchange rows, the host programs and their
 * data, and the generated code, so whatever sits at one address on every tile avoids what any tile
 * uses. The host plan and the supervisor code are each built twice: first at a trial address to
 * measure them, then at their allocated address. Per-tile segments are then linked into images,
 * assembled with run-gate and run-finish bindings, and validated.
 */
#include "vyr_codegen/package/tile_program.hpp"

#include <algorithm>

#include "vyr_codegen/host.hpp"
#include "vyr_codegen/memory.hpp"
#include "vyr_codegen/package/assembly.hpp"
#include "vyr_codegen/package/memory_plan.hpp"
#include "vyr_codegen/package/object.hpp"
#include "vyr_codegen/package/tile_image.hpp"
#include "vyr_codegen/supervisor/emit.hpp"
#include "vyr_codegen/supervisor/runtime.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::package::tile_program {

namespace {

namespace runtime = supervisor::runtime;
using memory::Range;
using memory::TileMemoryMap;
using supervisor::TileProgram;
using supervisor::TileStep;

// Fixed tile addresses. The two run words sit on the first physical tile. The code window holds
// the host programs and the generated code. The data window is offered to the host plan as free
// space and bounds the aperture copies, which start at aperture_copy_start.
constexpr uint32_t run_gate_address = 0x58004;
constexpr uint32_t run_finish_address = 0x58008;
constexpr uint32_t code_window_start = 0x5C000;
constexpr uint32_t code_window_end = 0x80000;
constexpr uint32_t data_window_start = 0x586E0;
constexpr uint32_t data_window_end = 0xE7BB0;
constexpr uint32_t aperture_copy_start = 0x80000;

std::unexpected<PackageBuildError> fail(PackageBuildError e) { return std::unexpected(std::move(e)); }

// Returns the half-open range [address, address + length). Lengths over 32 bits are refused, and
// so are ends past UINT32_MAX. An end exactly at UINT32_MAX passes. For example, address
// 0xFFFFFFFF with 2 bytes gives end 0x100000001 and fails with "tile data range overflow".
PackageResult<Range> data_range(uint32_t address, size_t length) {
  if (length > UINT32_MAX) return fail(PackageBuildError::integer());
  const uint64_t end = uint64_t{address} + length;
  if (end > UINT32_MAX) return fail(invalid("tile data range overflow"));
  return Range{address, static_cast<uint32_t>(end)};
}

// A one-word binding on the physical tile of logical tile 0.
vyr_package::Binding run_word(std::string name, uint16_t tile, uint32_t address) {
  return {std::move(name), "u32", {1}, {{tile, address, 0, 4}}};
}

// Stops at the first range the map refuses and returns that error. Ranges reserved before it stay
// in the map.
PackageResult<void> reserve_all(TileMemoryMap& map, const std::string& name, const std::vector<Range>& ranges) {
  for (const auto& [start, end] : ranges) {
    if (auto r = map.reserve(name, start, end); !r) return fail(r.error());
  }
  return {};
}

// Reserves nothing. The address only serves as a trial base for measuring, and the real region is
// allocated from the code window afterwards.
PackageResult<uint32_t> next_free(const TileMemoryMap& map, const std::string& name) {
  auto at = map.next_free(code_window_start, code_window_start, code_window_end, 8, name);
  if (!at) return fail(at.error());
  return *at;
}

// The host plan at `base`, every tile offered the same free data ranges.
PackageResult<host::HostPackagePlan> plan_host(const TileMemoryMap& map, const vyr_package::Binding& run_gate,
                                               std::span<const vyr_package::Binding> outputs, uint16_t tiles,
                                               uint32_t base) {
  // Every tile gets a copy of one free list, taken from the shared map over the data window. Since
  // the shared map holds every tile's reservations, the host plan only gets memory that is free on
  // all tiles.
  const std::vector<std::vector<Range>> ranges(tiles, map.free_ranges(data_window_start, data_window_end));
  return host::plan({}, std::span(&run_gate, 1), outputs, tiles, base, ranges);
}

// Every program emitted at `code_address`, in tile order.
PackageResult<std::vector<supervisor::GeneratedProgram>> emit_all(const std::vector<TileProgram>& programs,
                                                                  const vyr_elf::LinkedImage& layout,
                                                                  const host::HostPackagePlan& plan,
                                                                  const vyr_target::vyr21::fabric::Topology& topology,
                                                                  uint32_t code_address) {
  std::vector<supervisor::GeneratedProgram> generated;
  generated.reserve(programs.size());
  supervisor::EmitOptions options;
  options.code_address = code_address;
  options.invocations = 1;
  // The index is the logical tile, but the plan is looked up by physical tile because
  // plan.programs is indexed that way. Every program is emitted for a single invocation at the
  // same code address.
  for (size_t t = 0; t < programs.size(); ++t) {
    auto code = supervisor::emit(programs[t], layout.symbols, plan.programs[topology.physical()[t]], options);
    if (!code) return fail(PackageBuildError::codegen(std::move(code.error())));
    generated.push_back(std::move(*code));
  }
  return generated;
}

}  // namespace

// Maps each exchange row's start to its end, which is start plus 4 bytes per word, and recurses
// into repeat bodies. Rows that share a start keep the largest end. Rows with different starts are
// never merged, even when they overlap. Counts over 0x3FFFFFFF are refused because 4·n would not
// fit 32 bits. One word at 0xFFFFFFF8 ends at 0xFFFFFFFC and passes, while one at 0xFFFFFFFC would
// end at 0x100000000 and fails.
PackageResult<void> collect_exchange_rows(std::span<const TileStep> steps, RowRanges& rows) {
  for (const TileStep& step : steps) {
    if (const auto* e = std::get_if<TileStep::Exchange>(&step.value)) {
      const size_t n = e->row.words.size();
      if (n > UINT32_MAX) return fail(PackageBuildError::integer());
      if (n > 0x3FFFFFFF) return fail(invalid("exchange row size overflow"));
      const uint64_t end = e->row.address + 4 * uint64_t{n};
      if (end > UINT32_MAX) return fail(invalid("exchange row range overflow"));
      // operator[] inserts 0 for a new start, so the first row's end always wins the max. For
      // example, rows of 2 and then 3 words at 0x60000 leave 0x6000C.
      uint32_t& stored = rows[e->row.address];
      stored = std::max(stored, static_cast<uint32_t>(end));
    } else if (const auto* r = std::get_if<TileStep::Repeat>(&step.value)) {
      if (auto c = collect_exchange_rows(r->body, rows); !c) return c;
    }
  }
  return {};
}

// Appends in step order, keeping duplicates, so the caller must sort and deduplicate. A repeat's
// body symbols come before the sample symbol of the repeat itself.
void collect_compute_symbols(std::span<const TileStep> steps, std::vector<std::string>& symbols) {
  for (const TileStep& step : steps) {
    if (const auto* c = std::get_if<TileStep::Compute>(&step.value)) symbols.push_back(c->symbol);
    if (const auto* r = std::get_if<TileStep::Repeat>(&step.value)) collect_compute_symbols(r->body, symbols);
    // Adds one sample-cycle symbol for each sampled step, whatever the kind of step.
    if (step.sampled()) symbols.emplace_back(runtime::sample_cycle);
  }
}

// Each payload is cut at the host aperture bounds. The parts below and above it go to `local`
// unchanged, in input order. The parts inside are grouped per tile and merged into one
// zero-filled, 4-aligned block per tile. Because `pieces` is a std::map, the blocks come out in
// ascending tile order.
PackageResult<SplitData> split_aperture_data(std::span<const TileProgramData> data) {
  SplitData out;
  std::map<uint16_t, std::vector<TileProgramData>> pieces;
  // Clips the payload to [lo, hi). When they do not meet, start >= end and the piece has no bytes,
  // which both callers drop. The byte offsets are taken relative to the payload's own start.
  const auto piece = [](const TileProgramData& d, const Range& range, uint32_t lo, uint32_t hi) {
    const uint32_t start = std::max(range.first, lo);
    const uint32_t end = std::min(range.second, hi);
    TileProgramData p{{}, start, d.tile};
    if (start < end) p.bytes.assign(d.bytes.begin() + (start - range.first), d.bytes.begin() + (end - range.first));
    return p;
  };
  for (const TileProgramData& d : data) {
    // A payload whose end passes 32 bits fails here, before any clipping.
    VYR_TRY_ASSIGN(range, data_range(d.address, d.bytes.size()));
    // Below the aperture, then above it.
    for (const auto& [lo, hi] : {std::pair{uint32_t{0}, runtime::host_aperture_start},
                                 std::pair{runtime::host_aperture_end, uint32_t{UINT32_MAX}}}) {
      // The below and above pieces of one payload are pushed in that order.
      TileProgramData p = piece(d, range, lo, hi);
      if (!p.bytes.empty()) out.local.push_back(std::move(p));
    }
    // The tile was checked against the board by the caller, but this function itself accepts any
    // tile.
    TileProgramData inside = piece(d, range, runtime::host_aperture_start, runtime::host_aperture_end);
    if (!inside.bytes.empty()) pieces[d.tile].push_back(std::move(inside));
  }
  // A block's bounds round the lowest piece start down and the highest piece end up to 4 bytes.
  // For example, tile 1 with 5,6,7,8 at 0x50000 (the inside of a payload at 0x4FFFC) and 9,9 at
  // 0x50001 gives 0x50000..0x50004.
  for (const auto& [tile, list] : pieces) {
    uint32_t start = UINT32_MAX;
    uint32_t end = 0;
    for (const TileProgramData& p : list) {
      start = std::min(start, p.address / 4 * 4);
      end = std::max(end, (p.address + static_cast<uint32_t>(p.bytes.size()) + 3) / 4 * 4);
    }
    ApertureBlock block{tile, start, std::vector<uint8_t>(end - start, 0)};
    // Pieces are copied in input order, so where they overlap the later one wins, and gaps stay
    // zero. The example above gives 5,9,9,8.
    for (const TileProgramData& p : list) std::ranges::copy(p.bytes, block.bytes.begin() + (p.address - start));
    out.blocks.push_back(std::move(block));
  }
  return out;
}

PackageResult<vyr_package::Application> build_tile_program_package(std::span<const TileProgram> programs,
                                                                   std::span<const TileProgramData> data,
                                                                   std::span<const vyr_package::Binding> extra_outputs,
                                                                   const vyr_elf::Toolchain& toolchain,
                                                                   const std::filesystem::path& runtime_source) {
  // 1-3. The board and the arguments.
  const vyr_target::vyr21::fabric::Topology& topology = vyr_target::vyr21::fabric::Topology::k537();
  // Tile numbers are carried as uint16_t throughout.
  if (topology.size() > UINT16_MAX) return fail(PackageBuildError::integer());
  const auto tiles = static_cast<uint16_t>(topology.size());
  // Program i must name logical tile i, and there may be no more programs than tiles. Programs for
  // tiles {0, 2}, a lone program for tile 1, or 1473 programs on a 1472-tile board are all
  // refused.
  bool ordered = programs.size() <= tiles;
  for (size_t i = 0; ordered && i < programs.size(); ++i) ordered = programs[i].tile == i;
  if (!ordered) {
    return fail(invalid("finalized tile programs must be an ordered prefix of K537 logical tiles"));
  }
  // The data's tile may lie beyond the given programs as long as it is on the board, because every
  // tile receives a program.
  for (const TileProgramData& d : data) {
    if (d.tile >= tiles || d.bytes.empty()) {
      return fail(invalid("tile-program data has an invalid tile or empty payload"));
    }
  }
  // 4. Initial data outside and inside the host exchange aperture.
  VYR_TRY_ASSIGN(split, split_aperture_data(data));

  // 5. The runtime object, the only object linked.
  VYR_TRY_ASSIGN(object, compile_object(toolchain, runtime_source, runtime::compile_name, {}));
  // This single object feeds both the layout link and every tile image link.
  const std::vector<std::vector<uint8_t>> objects = {std::move(object)};

  // 6. Retained runtime symbols.
  std::vector<std::string> retained = {std::string(runtime::complete), std::string(runtime::host_run),
                                       std::string(runtime::repeat_call), std::string(runtime::worker_barrier)};
  // Compute symbols are retained too, because the generated code calls them.
  for (const TileProgram& p : programs) collect_compute_symbols(p.steps, retained);
  // The copy routine is retained only when some tile has aperture contents, since only then is a
  // copy step put at the front of a program.
  if (!split.blocks.empty()) retained.emplace_back(runtime::copy_u32);
  // Sorting and deduplicating removes the repeats that collect_compute_symbols produces and makes
  // the list independent of step order.
  std::ranges::sort(retained);
  retained.erase(std::unique(retained.begin(), retained.end()), retained.end());

  // 7. One program per tile of the board.
  std::vector<TileProgram> padded(programs.begin(), programs.end());
  // Tiles without a program get an empty step list. Together with the ordering check, this keeps
  // padded[t].tile equal to t, which the later indexing by block.tile relies on.
  for (size_t t = padded.size(); t < tiles; ++t) padded.push_back({{}, static_cast<uint16_t>(t)});

  // 8-9. The runtime's layout, the same on every tile, and the shared map.
  VYR_TRY_ASSIGN(layout, link_runtime(objects, 0, 0, 0, {}, retained));
  TileMemoryMap shared;
  if (auto r = reserve_linked_image(shared, layout, "linked runtime"); !r) return fail(r.error());
  std::vector<Range> linked;
  for (const vyr_elf::LinkedSegment& s : layout.segments) linked.emplace_back(s.start, s.end);
  if (auto r = protect_executable_elements(shared, linked); !r) return fail(r.error());
  if (auto r = reserve_fixed_runtime_memory(shared); !r) return fail(r.error());

  // 10-11. Per tile: data and rows, which must not meet.
  std::vector<std::vector<Range>> data_ranges(tiles);
  // Both lists are indexed by logical tile.
  std::vector<std::vector<Range>> row_ranges(tiles);
  // Only the parts outside the aperture are counted here. The aperture copies are added after the
  // overlap check.
  for (const TileProgramData& d : split.local) {
    VYR_TRY_ASSIGN(range, data_range(d.address, d.bytes.size()));
    data_ranges[d.tile].push_back(range);
  }
  // Empty programs contribute no rows.
  for (const TileProgram& p : padded) {
    RowRanges rows;
    if (auto r = collect_exchange_rows(p.steps, rows); !r) return fail(r.error());
    row_ranges[p.tile].assign(rows.begin(), rows.end());
  }
  // Each tile's data is checked only against that tile's own rows. Data on different tiles may
  // share addresses.
  for (size_t t = 0; t < tiles; ++t) {
    for (const auto& [data_start, data_end] : data_ranges[t]) {
      for (const auto& [row_start, row_end] : row_ranges[t]) {
        // Half-open overlap test. For example, 64 bytes at 0x60000 end at 0x60040, exactly where a
        // two-word row starts, and pass; 65 bytes reach 0x60041 and fail.
        if (data_start < row_end && row_start < data_end) {
          return fail(invalid(fmt::format("tile {} data at 0x{:x}..0x{:x} overlaps exchange row 0x{:x}..0x{:x}", t,
                                          data_start, data_end, row_start, row_end)));
        }
      }
    }
  }

  // 12. Aperture contents: stored above the aperture, copied in first.
  for (ApertureBlock& block : split.blocks) {
    // A map private to this tile reserves the tile's data and rows, so the stored copy keeps off
    // them. The copy is allocated within [aperture_copy_start, data_window_end) and enters the
    // shared map with the other tile data in the next step.
    std::vector<Range> taken = data_ranges[block.tile];
    taken.insert(taken.end(), row_ranges[block.tile].begin(), row_ranges[block.tile].end());
    TileMemoryMap tile_map;
    if (auto r = reserve_all(tile_map, "replay data and rows", memory::merge_ranges(std::move(taken))); !r)
      return fail(r.error());
    if (block.bytes.size() > UINT32_MAX) return fail(PackageBuildError::integer());
    // The block length is a multiple of 4, so length / 4 is its word count, for example 1 for a
    // block of 4 bytes.
    const auto length = static_cast<uint32_t>(block.bytes.size());
    auto copy =
        tile_map.allocate({"host aperture initial contents", length, 4, 4, 0, aperture_copy_start, data_window_end});
    if (!copy) return fail(copy.error());
    const uint32_t copy_address = copy->range.first;
    auto& steps = padded[block.tile].steps;
    // The step goes in front of the tile's own steps, so the aperture is filled before they run.
    // It calls the copy routine with the aperture start, the stored copy's address and the word
    // count.
    steps.insert(steps.begin(), TileStep{TileStep::Compute{std::string(runtime::copy_u32),
                                                           supervisor::TileAddress::absolute(block.start),
                                                           {supervisor::TileAddress::absolute(copy_address)},
                                                           {length / 4},
                                                           std::nullopt,
                                                           std::nullopt}});
    // Recording the copy as tile data makes the shared reservation below cover it as well.
    data_ranges[block.tile].emplace_back(copy_address, copy_address + length);
    // The block's bytes become an ordinary local segment at the copy address, and block.bytes is
    // left moved from.
    split.local.push_back({std::move(block.bytes), copy_address, block.tile});
  }

  // 13-14. Every tile's data and rows, and the memory elements they touch.
  std::vector<Range> all;
  // All tiles' ranges are merged and reserved together, so the host programs and generated code,
  // which share one address on every tile, keep off any tile's data. A collision with a runtime
  // reservation fails here: for example, 32 bytes at 0x57FF0 leave 0x58000..0x58010 outside the
  // aperture, and that part meets the runtime state.
  for (size_t t = 0; t < tiles; ++t) {
    all.insert(all.end(), data_ranges[t].begin(), data_ranges[t].end());
    all.insert(all.end(), row_ranges[t].begin(), row_ranges[t].end());
  }
  const std::vector<Range> merged = memory::merge_ranges(std::move(all));
  if (auto r = reserve_all(shared, "tile-local data or exchange rows", merged); !r) return fail(r.error());
  // Ranges that start at or above the end of the code window cannot meet code, so they are
  // skipped.
  for (const auto& [start, end] : merged) {
    if (start >= code_window_end) continue;
    // The bounds are rounded out to whole memory elements and clipped to the code window. Only the
    // parts that are still free get reserved, since the data itself is already taken. This keeps
    // the host programs and code placed later out of any memory element that holds data.
    const uint32_t lo = start / memory_element_bytes * memory_element_bytes;
    const uint32_t hi =
        (std::min(end, code_window_end) + memory_element_bytes - 1) / memory_element_bytes * memory_element_bytes;
    if (auto r = reserve_all(shared, "tile data memory elements", shared.free_ranges(lo, hi)); !r)
      return fail(r.error());
  }

  // 15. The run bindings.
  const uint16_t first_tile = topology.physical()[0];
  const vyr_package::Binding run_gate = run_word("run-gate", first_tile, run_gate_address);
  std::vector<vyr_package::Binding> outputs(extra_outputs.begin(), extra_outputs.end());
  outputs.push_back(run_word("run-finish", first_tile, run_finish_address));

  // 16. The host plan: measured at a trial base, then placed.
  VYR_TRY_ASSIGN(trial_base, next_free(shared, "host programs"));
  VYR_TRY_ASSIGN(trial, plan_host(shared, run_gate, outputs, tiles, trial_base));
  // A plan that ends below its base is refused before the subtraction could wrap.
  if (trial.program_end < trial_base) return fail(invalid("host program size underflow"));
  const uint32_t host_size = trial.program_end - trial_base;
  auto host_region = shared.allocate({"host programs", host_size, 8, 8, 0, code_window_start, code_window_end});
  if (!host_region) return fail(host_region.error());
  const std::vector<Range> host_range = {host_region->range};
  if (auto r = protect_executable_elements(shared, host_range); !r) return fail(r.error());
  VYR_TRY_ASSIGN(plan, plan_host(shared, run_gate, outputs, tiles, host_region->range.first));
  // The plan at its real base must fit the bytes allocated from the trial, or it would run past
  // its region.
  if (plan.program_end - host_region->range.first > host_size) {
    return fail(invalid("host program grew after placement"));
  }
  // Host data segments, except those with flag bit 4 set, are reserved so the code region
  // allocated next keeps off them.
  std::vector<Range> host_data;
  for (const auto& segments : plan.data) {
    for (const vyr_package::Segment& s : segments) {
      if ((s.flags & 4) == 0) host_data.emplace_back(s.address, s.address + s.memory_size);
    }
  }
  if (auto r = reserve_all(shared, "host program data", memory::merge_ranges(std::move(host_data))); !r)
    return fail(r.error());

  // 17. Supervisor code: measured at a trial address, then placed.
  VYR_TRY_ASSIGN(trial_code_address, next_free(shared, "generated tile programs"));
  VYR_TRY_ASSIGN(measured, emit_all(padded, layout, plan, topology, trial_code_address));
  size_t code_size = 0;
  for (const auto& g : measured) code_size = std::max(code_size, g.code.size());
  if (code_size > UINT32_MAX) return fail(PackageBuildError::integer());
  auto code_region = shared.allocate({"generated tile programs", static_cast<uint32_t>(code_size), 8,
                                      memory_element_bytes, 0, code_window_start, code_window_end});
  if (!code_region) return fail(code_region.error());
  const uint32_t code_address = code_region->range.first;
  VYR_TRY_ASSIGN(generated, emit_all(padded, layout, plan, topology, code_address));

  // 18. Segments per physical tile: tile-local data, then host data.
  std::vector<std::vector<vyr_package::Segment>> segments(tiles);
  // Segments are indexed by physical tile, so logical data tiles are mapped through the topology.
  // Local data, aperture copies included, comes first.
  for (TileProgramData& d : split.local) {
    if (d.bytes.size() > UINT32_MAX) return fail(PackageBuildError::integer());
    const auto size = static_cast<uint32_t>(d.bytes.size());
    segments[topology.physical()[d.tile]].push_back({d.address, size, data_flags, std::move(d.bytes)});
  }
  // plan.data is indexed by physical tile, so its index p is used directly.
  for (size_t p = 0; p < plan.data.size(); ++p) {
    segments[p].insert(segments[p].end(), plan.data[p].begin(), plan.data[p].end());
  }

  // 19. Tile images.
  TileLinkContext context;  // no kernel symbols to retain
  context.objects = objects;
  context.retained_symbols = retained;
  // Every tile image is linked with the same program and staging addresses.
  context.program_address = code_address;
  context.host_staging_address = plan.staging_address;
  std::vector<vyr_package::TileImage> images;
  images.reserve(tiles);
  // Images are built in logical tile order, each one moving out its physical tile's segments.
  for (uint32_t t = 0; t < tiles; ++t) {
    const uint16_t physical = topology.physical()[t];
    VYR_TRY_ASSIGN(image, build_tile(physical, t, generated[t], std::move(segments[physical]), context));
    images.push_back(std::move(image));
  }

  // 20-21. The application, its debug map and bindings.
  VYR_TRY_ASSIGN(application, assemble_application(std::move(images), {}, layout, std::move(plan)));
  // One debug map per tile, all at the shared code address.
  for (uint32_t t = 0; t < tiles; ++t) {
    auto r = add_generated_debug_map(application, topology.physical()[t], code_address, generated[t]);
    if (!r) return fail(r.error());
  }
  // The builder's outputs follow the ones the assembly already produced, such as "completion".
  application.outputs.insert(application.outputs.end(), outputs.begin(), outputs.end());
  application.inputs.push_back(run_gate);

  // 22.
  if (auto valid = application.validate(); !valid) return fail(PackageBuildError::package(valid.error()));
  return application;
}

}  // namespace vyr_codegen::package::tile_program

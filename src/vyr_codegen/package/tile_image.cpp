/*
 * Turns one tile's generated program into a loadable image. active_topology maps the board's first
 * logical tiles to physical tile numbers, and runtime_retained_symbols picks the runtime routines
 * a link must keep. link_runtime links the runtime and kernel objects with absolute symbols for
 * one tile. build_tile surrounds that link with a bootstrap, the exchange rows, extra segments,
 * the supervisor code and the completion state. All tiles share one TileLinkContext, so images
 * differ only in tile indices, rows, code and extra segments.
 */
#include "vyr_codegen/package/tile_image.hpp"

#include "vyr_codegen/supervisor/code.hpp"
#include "vyr_codegen/supervisor/runtime.hpp"
#include "vyr_codegen/supervisor/words.hpp"
#include "vyr_target/k537.hpp"

namespace vyr_codegen::package {

namespace {

namespace runtime = supervisor::runtime;

// The highest logical tile whose PRNG seed (8 per tile, plus 8) fits 32 bits.
constexpr uint32_t last_seeded_tile = 0x1FFFFFFE;
// Register 0 set in one word: the entry must lie below this.
constexpr uint32_t one_word_setzi_limit = 0x100000;

}  // namespace

PackageResult<vyr_target::vyr21::fabric::Topology> active_topology(uint16_t tiles) {
  std::vector<uint16_t> physical;
  physical.reserve(tiles);
  // Topology::make rejects an empty list (zero tiles comes back as a topology error), so callers
  // must ask for at least one tile.
  for (uint32_t l = 0; l < tiles; ++l) physical.push_back(vyr_target::k537::logical_to_physical(l));
  auto topology = vyr_target::vyr21::fabric::Topology::make(std::move(physical));
  if (!topology) return std::unexpected(PackageBuildError::topology(topology.error()));
  return std::move(*topology);
}

PackageResult<vyr_elf::LinkedImage> link_runtime(std::span<const std::vector<uint8_t>> objects, uint32_t logical_tile,
                                                 uint32_t program_address, uint32_t host_staging_address,
                                                 const kernel::build::KernelObjects& kernels,
                                                 const std::vector<std::string>& retained) {
  // Both checks keep 8 * tile and 8 * tile + 8 within 32 bits. Tile 0x20000000 already overflows
  // the sync context, while 0x1FFFFFFF only overflows the seed (8 * 0x1FFFFFFF + 8 = 2^32). The
  // wider check runs first, so larger indices report the tile overflow.
  if (logical_tile > last_seeded_tile + 1) return std::unexpected(invalid("tile index overflow"));
  if (logical_tile > last_seeded_tile) return std::unexpected(invalid("PRNG seed overflow"));
  vyr_elf::LinkOptions options;
  for (const auto& [start, end] : runtime::executable_regions) options.regions.emplace_back(start, end);
  options.entry = runtime::start;
  options.retained = retained;
  // Kernel symbols follow the caller's list, so an undefined kernel symbol fails the link as an
  // ELF error.
  options.retained.insert(options.retained.end(), kernels.symbols.begin(), kernels.symbols.end());
  // Each tile has an 8-byte sync context at 8 * tile and its seed in the next slot; tile 1471 gets
  // 11768 and 11776. The other four symbols are the same for every tile of one package.
  options.absolute = {{std::string(runtime::worker_sync_context), 8 * logical_tile},
                      {std::string(runtime::worker_stack_base), runtime::worker_stack_base_address},
                      {std::string(runtime::prng_seed), 8 * logical_tile + 8},
                      {std::string(runtime::program), program_address},
                      {std::string(runtime::completion), runtime::completion_address},
                      {std::string(runtime::host_staging), host_staging_address}};
  options.relocation_base = runtime::relocation_base;
  auto image = vyr_elf::link(objects, options);
  if (!image) return std::unexpected(PackageBuildError::elf(std::move(image.error())));
  return std::move(*image);
}

PackageResult<vyr_package::TileImage> build_tile(uint32_t physical_tile, uint32_t logical_tile,
                                                 const supervisor::GeneratedProgram& program,
                                                 std::vector<vyr_package::Segment> extra,
                                                 const TileLinkContext& context) {
  VYR_TRY_ASSIGN(link, link_runtime(context.objects, logical_tile, context.program_address,
                                    context.host_staging_address, context.kernels, context.retained_symbols));
  // The entry is ORed into the first bootstrap word, so an entry at or above one_word_setzi_limit
  // is refused as an instruction error before any segment is built.
  if (link.entry >= one_word_setzi_limit) {
    return std::unexpected(
        PackageBuildError::instruction(vyr_target::vyr21::instruction::InstructionError("setzi operand")));
  }
  vyr_package::TileImage image;
  image.physical_tile = physical_tile;
  image.entry_address = runtime::bootstrap_jump;
  image.reserved = 0;
  image.completion_address = runtime::completion_address;

  const uint32_t bootstrap[] = {0x19000000 | link.entry, supervisor::words::jump};
  image.segments.push_back({runtime::bootstrap_jump, 8, code_flags, supervisor::little_endian_bytes(bootstrap)});
  for (const vyr_elf::LinkedSegment& s : link.segments) {
    vyr_package::Segment linked{s.start, s.end - s.start, code_flags, {}};
    // An empty linked segment keeps its address and zero size but gets no data, so nothing is read
    // at its offset.
    if (s.end > s.start) {
      const auto* first = link.bytes.data() + s.offset;
      linked.data.assign(first, first + (s.end - s.start));
    }
    image.segments.push_back(std::move(linked));
  }
  for (const supervisor::PlacedExchangeRow& row : program.rows) {
    image.segments.push_back({row.address, static_cast<uint32_t>(4 * row.words.size()), code_flags,
                              supervisor::little_endian_bytes(row.words)});
  }
  // The segment order is fixed: bootstrap, linked runtime, exchange rows, extra segments,
  // supervisor code, completion state. Tests check segments by position.
  for (vyr_package::Segment& s : extra) image.segments.push_back(std::move(s));
  image.segments.push_back(
      {context.program_address, static_cast<uint32_t>(program.code.size()), code_flags, program.code});
  // The completion segment spans the runtime's whole state range but carries only four zero bytes
  // of data.
  image.segments.push_back({runtime::completion_address, runtime::state_end - runtime::state_start, data_flags,
                            std::vector<uint8_t>(4, 0)});
  return image;
}

std::vector<std::string> runtime_retained_symbols(const low::LowGraph& low, const config::PipelineConfig& config) {
  std::vector<std::string> symbols = {std::string(runtime::complete)};
  const auto add = [&](std::string_view name) { symbols.emplace_back(name); };
  if (!low.graph->exchanges.empty()) {
    add(runtime::worker_barrier);
    add(runtime::patch_row);
    // Repeat patching is kept only together with exchanges; repeats without exchanges leave just
    // the completion routine.
    if (!low.repeats.empty()) {
      add(runtime::patch_repeat_tables);
      add(runtime::patch_repeat_arithmetic);
    }
  }
  if (config.profile) add(runtime::sample_cycle);
  if (!low.graph->inputs.empty() || !low.graph->outputs.empty()) {
    add(runtime::host_run);
    add(runtime::repeat_call);
  }
  return symbols;
}

}  // namespace vyr_codegen::package

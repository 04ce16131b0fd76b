/*
 * Turns a package's weight, input and output bindings into per-tile host exchange programs and the
 * host calls that drive them. collect cuts binding pieces into chunks. plan numbers one slot per
 * tile that has any chunk. batch puts the k-th chunk of each tile into batch k. plan_tile walks
 * all batches for one tile: it emits an idle program, then for each batch the tile takes part in,
 * a program, its data words (stored once when equal) and a descriptor, allocated from the tile's
 * DataArena. plan runs these in this order, since slots must exist before batching and staging
 * addresses before tile planning; any error stops the whole plan.
 */
#include "vyr_codegen/host.hpp"

#include <deque>

#include "vyr_codegen/exchange/program/host.hpp"
#include "vyr_codegen/supervisor/code.hpp"

namespace vyr_codegen::host {

namespace {

using package::invalid;
using package::PackageBuildError;
namespace encode = exchange::program::host;
using supervisor::little_endian_bytes;

// Stored once at the tile's aligned code base; every inactive phase points at it.
constexpr uint32_t idle_program[] = {0x40C00001, 0x41800001, 0x43A00000};
// Passed to wrap_host_operation when a tile only moves its own chunk in a batch.
constexpr uint32_t own_chunk_prefix = 0x41800007;
// Passed to wrap_host_operation when a tile only issues requests in a batch.
constexpr uint32_t requests_prefix = 0x4180000F;
constexpr uint32_t code_alignment = 8;
constexpr uint32_t descriptor_bytes = 12;
// Descriptor word two keeps the data word count in bits 24 and up, so the count must stay below
// 256.
constexpr uint32_t max_descriptor_data_words = 256;
// Staged words sit in the bits below bit 23 of descriptor word two, so the count must stay below
// 2^23.
constexpr uint32_t max_staged_words = 0x800000;

std::unexpected<PackageBuildError> integer() { return std::unexpected(PackageBuildError::integer()); }

std::unexpected<PackageBuildError> exchange_error(exchange::program::ExchangeError e) {
  return std::unexpected(PackageBuildError::exchange(std::move(e)));
}

// The phase program and data words of tile `tile` in one batch.
struct PhaseCode {
  std::vector<uint32_t> program;
  std::vector<uint32_t> data;
};

// Three cases: own chunk only, requests only, or both. In the combined case the data words are the
// request words followed by the target words. plan_tile never calls this with `own` null and
// `targets` empty.
PackageResult<PhaseCode> phase_code(uint16_t tile, const Transfer* own, const std::vector<uint16_t>& targets) {
  std::vector<uint32_t> target_program;
  std::vector<uint32_t> target_data;
  if (own != nullptr) {
    // Outgoing chunks also pass the closing address and get back a program plus descriptors;
    // incoming chunks get a pair.
    if (own->to_host) {
      auto p = encode::assemble_tile_to_host_target_program(aperture_base, tile, own->address, own->arena_offset,
                                                            own->length, send_descriptor_address, closing_address);
      if (!p) return exchange_error(p.error());
      target_program = std::move(p->program);
      target_data = std::move(p->descriptors);
    } else {
      auto p = encode::assemble_host_to_tile_target_program(aperture_base, tile, own->address, own->arena_offset,
                                                            own->length, send_descriptor_address);
      if (!p) return exchange_error(p.error());
      target_program = std::move(p->first);
      target_data = std::move(p->second);
    }
  }
  std::vector<uint32_t> request_program;
  std::vector<uint32_t> request_data;
  if (!targets.empty()) {
    auto p = encode::assemble_host_xreq_program_for_targets(targets, aperture_base);
    if (!p) return exchange_error(p.error());
    request_program = std::move(p->first);
    request_data = std::move(p->second);
  }
  PhaseCode code;
  // Here `targets` is non-empty, by the precondition above.
  if (own == nullptr) {
    auto wrapped = encode::wrap_host_operation(tile, request_program, requests_prefix);
    if (!wrapped) return exchange_error(wrapped.error());
    return PhaseCode{std::move(*wrapped), std::move(request_data)};
  }
  if (targets.empty()) {
    auto wrapped = encode::wrap_host_operation(tile, target_program, own_chunk_prefix);
    if (!wrapped) return exchange_error(wrapped.error());
    return PhaseCode{std::move(*wrapped), std::move(target_data)};
  }
  auto wrapped = encode::wrap_combined_host_operation(tile, target_program, aperture_base);
  if (!wrapped) return exchange_error(wrapped.error());
  request_data.insert(request_data.end(), target_data.begin(), target_data.end());
  return PhaseCode{std::move(*wrapped), std::move(request_data)};
}

// `b` is 64-bit, so `a + b` is computed in 64 bits and a result past 2^32 - 1 is caught instead of
// wrapping; `overflow` becomes the error text.
PackageResult<uint32_t> checked_add(uint32_t a, uint64_t b, std::string_view overflow) {
  const uint64_t sum = a + b;
  if (sum > UINT32_MAX) return std::unexpected(invalid(overflow));
  return static_cast<uint32_t>(sum);
}

}  // namespace

PackageResult<uint32_t> align_up(uint32_t value, uint32_t alignment) {
  // Rounded in 64 bits so the step past 2^32 is caught: 0xFFFFFFF8 stays, while 0xFFFFFFF9 rounds
  // to 2^32 and fails. The mask needs `alignment` to be a nonzero power of two.
  const uint64_t aligned = (uint64_t{value} + alignment - 1) & ~uint64_t{alignment - 1};
  if (aligned > UINT32_MAX) return std::unexpected(invalid("host plan address overflow"));
  return static_cast<uint32_t>(aligned);
}

// Best fit: in each range, a block starts at the range's start rounded up to 4. The range kept is
// the one that leaves the fewest bytes after the block, with ties going to the lower start. For
// {0, 16} and {34, 48} with size 12, the blocks end at 12 (leftover 4) and 48 (leftover 0), so 36
// is returned.
PackageResult<uint32_t> DataArena::allocate(uint32_t size) {
  std::optional<size_t> chosen;
  uint64_t best_start = 0;
  uint64_t best_leftover = 0;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const auto [start, end] = ranges_[i];
    const uint64_t candidate = (uint64_t{start} + 3) & ~uint64_t{3};
    const uint64_t candidate_end = candidate + size;
    // Skips a range whose aligned block would run past its end or past 2^32 - 1.
    if (candidate > UINT32_MAX || candidate_end > UINT32_MAX || candidate_end > end) continue;
    const uint64_t leftover = end - candidate_end;
    if (!chosen || leftover < best_leftover || (leftover == best_leftover && candidate < best_start)) {
      chosen = i;
      best_start = candidate;
      best_leftover = leftover;
    }
  }
  if (!chosen) return std::unexpected(invalid(fmt::format("insufficient tile SRAM for {} host-data bytes", size)));
  const auto [start, end] = ranges_[*chosen];
  const auto candidate = static_cast<uint32_t>(best_start);
  const auto candidate_end = static_cast<uint32_t>(best_start + size);
  // The chosen range is removed by moving the last range into its place, so range order is not
  // kept. The alignment gap before the block and the tail after it go back as new ranges.
  ranges_[*chosen] = ranges_.back();
  ranges_.pop_back();
  if (start < candidate) ranges_.emplace_back(start, candidate);
  if (candidate_end < end) ranges_.emplace_back(candidate_end, end);
  return candidate;
}

// Pushes chunks of at most chunk_bytes, each one advancing both the tile address and the host
// offset; a zero length pushes nothing.
PackageResult<void> append_slice(std::vector<PendingTransfer>& out, uint16_t tile, uint32_t address,
                                 uint64_t host_offset, uint64_t length, bool to_host) {
  for (uint64_t remaining = length; remaining > 0;) {
    const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(remaining, chunk_bytes));
    out.push_back({std::nullopt, address, chunk, tile, to_host, host_offset});
    // The address after each chunk must fit in 32 bits, so a piece ending exactly at 2^32 fails
    // even though its last byte is addressable.
    VYR_TRY_ASSIGN(next, checked_add(address, chunk, "host tile address overflow"));
    address = next;
    if (host_offset > UINT64_MAX - chunk) return std::unexpected(invalid("host file offset overflow"));
    host_offset += chunk;
    remaining -= chunk;
  }
  return {};
}

// Host offsets count from the start of the whole list: each binding's pieces use their file offset
// plus the byte lengths of all earlier bindings.
PackageResult<std::vector<PendingTransfer>> collect(std::span<const vyr_package::Binding> bindings, bool to_host) {
  std::vector<PendingTransfer> out;
  uint64_t base = 0;
  for (const vyr_package::Binding& binding : bindings) {
    for (const vyr_package::RegionSlice& piece : binding.slices) {
      if (piece.file_offset > UINT64_MAX - base) return std::unexpected(invalid("host file offset overflow"));
      const uint64_t host_offset = base + piece.file_offset;
      if (piece.length > UINT32_MAX) return integer();
      // Zero-length pieces are skipped before their tile is range-checked, so a tile id above
      // 65535 passes when the piece has no bytes.
      if (piece.length == 0) continue;
      if (piece.tile > UINT16_MAX) return integer();
      auto appended =
          append_slice(out, static_cast<uint16_t>(piece.tile), piece.address, host_offset, piece.length, to_host);
      if (!appended) return std::unexpected(appended.error());
    }
    // The base advances by the binding's byte length, whatever its pieces cover.
    auto bytes = binding.byte_len();
    if (!bytes) return std::unexpected(PackageBuildError::package(bytes.error()));
    if (*bytes > UINT64_MAX - base) return std::unexpected(invalid("host binding offset overflow"));
    base += *bytes;
  }
  return out;
}

// Queues are keyed by tile in a std::map, so each round takes one chunk per tile in ascending tile
// order. A tile's queue leaves once it is empty, and the next round makes the next batch. Every
// chunk's tile must be in `slots`: `at` throws otherwise.
PackageResult<Batches> batch(std::vector<PendingTransfer> pending, const SlotTable& slots) {
  std::map<uint16_t, std::deque<PendingTransfer>> queues;
  for (PendingTransfer& p : pending) queues[p.tile].push_back(std::move(p));
  Batches out;
  while (!queues.empty()) {
    Batch current;
    for (auto it = queues.begin(); it != queues.end();) {
      const PendingTransfer chunk = std::move(it->second.front());
      it->second.pop_front();
      const uint32_t slot = slots.at(chunk.tile);
      // slot * 4096 must fit in 32 bits, so the slot must be below 2^20.
      if (slot >= 0x100000) return std::unexpected(invalid("host page offset overflow"));
      // The arena offset is (slot + 1) * 4096, which reaches 2^32 for slot 0xFFFFF; 0xFFFFE gives
      // 0xFFFFF000.
      if (slot == 0xFFFFF) return std::unexpected(invalid("host exchange offset overflow"));
      // Host side: page 1 at slot * 4096; the device-side arena offset below is one chunk further.
      out.slices.push_back({1, uint64_t{slot} * chunk_bytes, chunk.host_offset, chunk.length});
      current.push_back({chunk.staged_address, chunk.address, chunk_bytes + slot * chunk_bytes, chunk.length,
                         chunk.tile, chunk.to_host});
      it = it->second.empty() ? queues.erase(it) : std::next(it);
    }
    out.batches.push_back(std::move(current));
    if (out.slices.size() > UINT32_MAX) return integer();
    // `ends` holds cumulative slice counts, one per batch: batches of 2, 1 and 1 chunks give {2,
    // 3, 4}.
    out.ends.push_back(static_cast<uint32_t>(out.slices.size()));
  }
  return out;
}

// Keeps batch order, so targets come out in ascending tile order.
PackageResult<std::vector<uint16_t>> xreq_targets(const Batch& batch, uint16_t tile) {
  std::vector<uint16_t> targets;
  for (const Transfer& t : batch) {
    if (t.tile > 4095) return exchange_error(exchange::program::ExchangeError::host_packet());
    // 7 & 0x3D and 0x47 & 0x3D are both 5, so tile 5 issues requests for 5, 7 and 0x47. Tile 7
    // issues none, since 7 & 0x3D differs from 7.
    if ((t.tile & request_group_mask) == tile) targets.push_back(t.tile);
  }
  return targets;
}

// Phases come one per batch, in `batches` order, each pointing either at the idle program or at
// this tile's program and descriptor. Programs are laid out upward from the aligned base, each
// aligned to 8. Data and descriptors come from the tile's free ranges.
PackageResult<TilePlan> plan_tile(uint16_t tile, std::span<const Batch> batches, uint32_t host_code_base,
                                  std::vector<memory::Range> data_ranges) {
  VYR_TRY_ASSIGN(base, align_up(host_code_base, code_alignment));
  DataArena arena(std::move(data_ranges));
  TilePlan out;
  out.segments.push_back({base, sizeof idle_program, program_flags, little_endian_bytes(idle_program)});
  VYR_TRY_ASSIGN(start, checked_add(base, sizeof idle_program, "host plan address overflow"));
  uint32_t cursor = start;
  // Data word lists already placed on this tile, keyed by exact contents, so equal lists from
  // different batches share one segment.
  std::map<std::vector<uint32_t>, uint32_t> shared;
  for (const Batch& b : batches) {
    const Transfer* own = nullptr;
    for (const Transfer& t : b) {
      if (t.tile == tile) {
        own = &t;
        break;
      }
    }
    VYR_TRY_ASSIGN(targets, xreq_targets(b, tile));
    if (own == nullptr && targets.empty()) {
      // An inactive phase runs the idle program and has no descriptor.
      out.phases.push_back({std::nullopt, base, false});
      continue;
    }
    VYR_TRY_ASSIGN(code, phase_code(tile, own, targets));
    VYR_TRY_ASSIGN(program_at, align_up(cursor, code_alignment));
    cursor = program_at;
    std::vector<uint8_t> program_bytes = little_endian_bytes(code.program);
    if (program_bytes.size() > UINT32_MAX) return integer();
    const auto program_length = static_cast<uint32_t>(program_bytes.size());
    out.segments.push_back({cursor, program_length, program_flags, std::move(program_bytes)});

    const size_t n = code.data.size();
    if (n > UINT32_MAX) return integer();
    // 4 * n must fit in 32 bits for the allocation size below.
    if (n > 0x3FFFFFFF) return std::unexpected(invalid("host data size overflow"));
    uint32_t data_address = 0;
    if (const auto found = shared.find(code.data); found != shared.end()) {
      data_address = found->second;
    } else {
      VYR_TRY_ASSIGN(at, arena.allocate(static_cast<uint32_t>(4 * n)));
      data_address = at;
      out.segments.push_back({at, static_cast<uint32_t>(4 * n), data_flags, little_endian_bytes(code.data)});
      shared.emplace(code.data, at);
    }
    const bool staged = own != nullptr && own->staged_address.has_value();
    // The staged length in 32-bit words: a 64-byte chunk gives 16.
    const uint32_t staged_words = staged ? own->length / 4 : 0;
    if (staged_words >= max_staged_words || n >= max_descriptor_data_words) {
      return std::unexpected(invalid("host descriptor is not encodable"));
    }
    // The words are staged address (or 0), then count << 24 with bit 23 set when no requests are
    // issued, OR'd with the staged words, then the data address.
    const uint32_t descriptor[] = {staged ? *own->staged_address : 0,
                                   static_cast<uint32_t>(n) << 24 | (targets.empty() ? 1u << 23 : 0) | staged_words,
                                   data_address};
    // Counts the data words even when they are shared, so two phases with equal data add 2 * (4n +
    // 12).
    VYR_TRY_ASSIGN(with_data, checked_add(out.data_bytes, 4 * uint64_t{n}, "host data size overflow"));
    VYR_TRY_ASSIGN(with_descriptor, checked_add(with_data, descriptor_bytes, "host data size overflow"));
    out.data_bytes = with_descriptor;
    // Allocated after the data, so a range that only holds the data fails here with a 12-byte
    // message.
    VYR_TRY_ASSIGN(descriptor_at, arena.allocate(descriptor_bytes));
    out.segments.push_back({descriptor_at, descriptor_bytes, data_flags, little_endian_bytes(descriptor)});
    out.phases.push_back({descriptor_at, cursor, true});
    VYR_TRY_ASSIGN(next, checked_add(cursor, program_length, "host plan address overflow"));
    cursor = next;
  }
  out.program_end = cursor;
  return out;
}

// An empty plan keeps the unaligned code base as program_end and a default exchange. Bindings that
// yield no chunks still take the full path: idle programs, a "run" call with zero phases, and a
// one-chunk page 1.
PackageResult<HostPackagePlan> plan(std::span<const vyr_package::Binding> weights,
                                    std::span<const vyr_package::Binding> inputs,
                                    std::span<const vyr_package::Binding> outputs, uint16_t tile_count,
                                    uint32_t host_code_base,
                                    const std::vector<std::vector<memory::Range>>& data_ranges) {
  if (data_ranges.size() != tile_count) {
    return std::unexpected(invalid("host plan has no data ranges for every tile"));
  }
  HostPackagePlan result;
  if (weights.empty() && inputs.empty() && outputs.empty()) {
    result.programs.resize(tile_count);
    result.data.resize(tile_count);
    result.program_end = host_code_base;
    return result;
  }
  VYR_TRY_ASSIGN(weight_chunks, collect(weights, false));
  VYR_TRY_ASSIGN(input_chunks, collect(inputs, false));
  VYR_TRY_ASSIGN(output_chunks, collect(outputs, true));
  SlotTable slots;
  // Slots cover tiles from all three lists, so a tile that only receives weights still shifts the
  // slots of higher tiles.
  for (const auto* list : {&weight_chunks, &input_chunks, &output_chunks}) {
    for (const PendingTransfer& p : *list) slots.emplace(p.tile, 0);
  }
  uint32_t next_slot = 0;
  // std::map order numbers slots by ascending tile id.
  for (auto& [tile, slot] : slots) slot = next_slot++;

  VYR_TRY_ASSIGN(weight_batches, batch(std::move(weight_chunks), slots));
  VYR_TRY_ASSIGN(input_batches, batch(std::move(input_chunks), slots));
  VYR_TRY_ASSIGN(output_batches, batch(std::move(output_chunks), slots));
  // Incoming chunks are redirected to the staging buffer; the tile runtime later copies them to
  // the original address, now kept in staged_address.
  for (Batches* list : {&weight_batches, &input_batches}) {
    for (Batch& b : list->batches) {
      for (Transfer& t : b) {
        t.staged_address = t.address;
        t.address = staging_address;
        // The packet plan is discarded; the call only rejects chunks the encoder cannot express,
        // before any tile is planned.
        auto packets = encode::plan_host_to_tile(aperture_base, t.tile, staging_address, t.arena_offset, t.length);
        if (!packets) return exchange_error(packets.error());
      }
    }
  }
  for (const Batch& b : output_batches.batches) {
    for (const Transfer& t : b) {
      auto packets = encode::plan_tile_to_host(t.tile, t.address, t.arena_offset, t.length);
      if (!packets) return exchange_error(packets.error());
    }
  }
  // Weight batches, then input, then output: the phases are split back at w and w + i below.
  std::vector<Batch> all;
  for (Batches* list : {&weight_batches, &input_batches, &output_batches}) {
    all.insert(all.end(), list->batches.begin(), list->batches.end());
  }
  const size_t w = weight_batches.batches.size();
  const size_t i = input_batches.batches.size();
  const size_t o = output_batches.batches.size();

  result.programs.resize(tile_count);
  result.data.resize(tile_count);
  result.program_end = host_code_base;
  for (uint32_t t = 0; t < tile_count; ++t) {
    // Every tile walks every batch, so each tile's phase list has w + i + o entries.
    VYR_TRY_ASSIGN(tile_plan, plan_tile(static_cast<uint16_t>(t), all, host_code_base, data_ranges[t]));
    auto& phases = tile_plan.phases;
    supervisor::HostProgram& program = result.programs[t];
    program.weights.assign(phases.begin(), phases.begin() + w);
    program.inputs.assign(phases.begin() + w, phases.begin() + w + i);
    program.outputs.assign(phases.begin() + w + i, phases.end());
    result.data[t] = std::move(tile_plan.segments);
    result.data_bytes = std::max(result.data_bytes, tile_plan.data_bytes);
    result.program_end = std::max(result.program_end, tile_plan.program_end);
  }

  // "initialize" runs through 2 * w phases; the bound keeps 2 * w within 32 bits.
  if (w > 0) {
    if (w > 0x7FFFFFFF) return integer();
    result.exchange.calls.push_back({"initialize",
                                     0,
                                     static_cast<uint32_t>(2 * w),
                                     1,
                                     std::move(weight_batches.slices),
                                     {},
                                     std::move(weight_batches.ends),
                                     {}});
  }
  // One input and one output batch give 2 * 2 - 1 = 3 phases; no batches give 0.
  const uint64_t run_phases = i + o == 0 ? 0 : 2 * uint64_t{i + o} - 1;
  if (run_phases > UINT32_MAX) return integer();
  result.exchange.calls.push_back({"run", 0, static_cast<uint32_t>(run_phases), 1, std::move(input_batches.slices),
                                   std::move(output_batches.slices), std::move(input_batches.ends),
                                   std::move(output_batches.ends)});
  // 2^52 slots of 4096 bytes would reach 2^64.
  if (slots.size() >= (uint64_t{1} << 52)) return std::unexpected(invalid("host page arena overflow"));
  // Page 1 holds one chunk per slot, at least one chunk even when there are no slots.
  result.exchange.pages = {{0, chunk_bytes}, {1, std::max<uint64_t>(slots.size(), 1) * chunk_bytes}};
  result.exchange.attach_pages = {0, 1};
  result.exchange.command_page = 0;
  result.exchange.command_offset = 0;
  result.exchange.startup_mark = startup_mark;
  result.staging_address = staging_address;
  return result;
}

}  // namespace vyr_codegen::host

/*
 * Estimates the cycles of a lowered tile graph by walking its top region in order and keeping
 * per-tile clocks. Each exchange phase gets a length, estimated from its geometry traffic or taken
 * from a physical schedule. Copies and kernels add their cycles to the clock of the tile that runs
 * them. An exchange synchronises all tiles: the slowest tile's open time plus the phase length
 * moves onto a shared clock. Kernel prices are memoised per program run, and repeats scale their
 * body's timeline by the repeat count.
 */
#include "vyr_codegen/estimate/program.hpp"

#include <algorithm>

#include "vyr_codegen/estimate/cycles.hpp"
#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/low/copy.hpp"
#include "vyr_codegen/low/expand.hpp"
#include "vyr_codegen/storage/geometry.hpp"
#include "vyr_codegen/storage/recent.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::estimate::program {

using low::expand::ExpansionError;
using low::graph::BlockOperation;
using low::graph::BlockRegion;
using low::graph::BlockValue;
using low::graph::ExchangePhase;
using low::graph::KernelRun;
using low::graph::ShardView;
using low::graph::TileGraph;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;

namespace {

// Log target for the per-phase debug records below.
constexpr std::string_view target = "vyr_codegen::estimate::program";

// Empty input gives 0, so a graph with no tiles or no open time adds nothing.
uint64_t maximum(std::span<const uint64_t> values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The geometry of a view checked against its own shard and storage root.
ProgramResult<std::shared_ptr<const storage::geometry::GeometryView>> view_geometry(
    const TileGraph& graph, const ShardView& view, storage::movement::CopyOrder order,
    storage::geometry::GeometryCache& cache, storage::recent::RecentView& recent) {
  // The view is resolved against the graph's shards first; a failure here is reported as a storage
  // error, as is a geometry failure.
  const auto bound = view.bind(graph.shards);
  if (!bound) return std::unexpected(ExpansionError::storage(bound.error()));
  const BlockValue& shard = bound->shard;
  // `recent` remembers the last traversal asked for, so consecutive views of the same shape come
  // back as the same object without another cache lookup.
  auto geometry = recent.view(cache, {shard.tensor_type.format, shard.extents}, view.extents, order);
  if (!geometry) return std::unexpected(ExpansionError::storage(geometry.error()));
  return std::move(*geometry);
}

// Where a destination tile's open stream continues: a shard and a byte offset.
using StreamKey = std::pair<low::graph::BlockValueId, uint64_t>;

// Kernel runs with the same metadata record cost the same when their
// operands have the same widths, wherever the operands lie.
bool same_widths(const KernelRun& a, const KernelRun& b) {
  // Compares operands position by position, inputs first, then outputs. It looks only at positions
  // both runs have and, per axis, at the logical and physical widths measured from `start`, never
  // at the offsets themselves.
  if (a.inputs.size() != b.inputs.size()) return false;
  std::vector<const ShardView*> left;
  std::vector<const ShardView*> right;
  for (const ShardView& v : a.inputs) left.push_back(&v);
  for (const ShardView& v : a.outputs) left.push_back(&v);
  for (const ShardView& v : b.inputs) right.push_back(&v);
  for (const ShardView& v : b.outputs) right.push_back(&v);
  const size_t common = std::min(left.size(), right.size());
  for (size_t i = 0; i < common; ++i) {
    const auto& x = left[i]->extents;
    const auto& y = right[i]->extents;
    if (x.size() != y.size()) return false;
    for (size_t k = 0; k < x.size(); ++k) {
      if (x[k].logical_end - x[k].start != y[k].logical_end - y[k].start) return false;
      if (x[k].physical_end - x[k].start != y[k].physical_end - y[k].start) return false;
    }
  }
  return true;
}

// Runs are grouped by the address of their metadata record; within a group a run reuses the cycles
// of the first earlier run with the same widths. The stored run pointers stay valid only while the
// graph outlives the memo.
ProgramResult<uint64_t> kernel_cycles(const KernelRun& run, KernelCycleMemo& memo) {
  auto& priced = memo[reinterpret_cast<uintptr_t>(run.metadata.get())];
  for (const auto& [earlier, cycles] : priced) {
    if (same_widths(run, *earlier)) return cycles;
  }
  // Only an unmatched run is selected and priced; a selection error becomes a kernel error and
  // nothing is memoised.
  const auto call = run.call(nullptr);
  if (!call) return std::unexpected(ExpansionError::kernel(call.error()));
  priced.emplace_back(&run, call->cycles);
  return call->cycles;
}

template <class T>
const T& checked_entry(const std::vector<T>& list, size_t index, const char* what) {
  // An index outside the list means the graph is inconsistent, so this stops the program instead
  // of returning an error.
  if (index >= list.size()) vyr_support::fatal(fmt::format("step names {} {} of {}", what, index, list.size()));
  return list[index];
}

// One length per exchange phase, in the order of `graph.exchanges`, so a phase id indexes the
// result directly. One geometry cache is shared across all phases.
ProgramResult<std::vector<uint64_t>> estimate_phases(const TileGraph& graph) {
  storage::geometry::GeometryCache cache;
  std::vector<uint64_t> lengths;
  lengths.reserve(graph.exchanges.size());
  for (const ExchangePhase& phase : graph.exchanges) {
    auto traffic = geometry_traffic(graph, phase, cache);
    if (!traffic) return std::unexpected(std::move(traffic.error()));
    const uint64_t length = cycles::exchange_endpoint_cycles(*traffic, 1);
    VYR_DEBUG(target, "estimated logical exchange", vyr_support::log::field("phase", phase.id.value),
              vyr_support::log::field("source", phase.provenance.operation),
              vyr_support::log::field("bytes", traffic->maximum_payload_bytes()),
              vyr_support::log::field("fragments", traffic->maximum_fragments()),
              vyr_support::log::field("controls", traffic->maximum_control_cycles()),
              vyr_support::log::field("cycles", length));
    lengths.push_back(length);
  }
  return lengths;
}

}  // namespace

ProgramCycles ProgramCycles::saturating_add(const ProgramCycles& other) const {
  return {vyr_support::saturating_add(cycles, other.cycles), vyr_support::saturating_add(exchange, other.exchange)};
}

void ProgramCycles::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ProgramCycles").field("cycles", cycles).field("exchange", exchange).finish();
}

// Lead is the work before the first exchange on each tile, and active is the work since the last
// one. Example: lead [3, 5], synced cycles 24, active [4, 0] gives 5 + 24 + 4 = 33.
ProgramCycles Timeline::total() const {
  return {saturating_add(saturating_add(maximum(lead), synced ? cycles : uint64_t{0}), maximum(active)), exchange};
}

void Timeline::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Timeline")
      .field("synced", synced)
      .field("cycles", cycles)
      .field("lead", lead)
      .field("active", active)
      .field("exchange", exchange)
      .finish();
}

// Receive side: for each destination of each logical exchange, counts fragments and control cycles
// from the destination spans of the copy pairing. Send side: the source tile is charged the source
// bytes and the largest fragment count of any of its destinations.
ProgramResult<traffic::ExchangeEndpointTraffic> geometry_traffic(const TileGraph& graph, const ExchangePhase& phase,
                                                                 storage::geometry::GeometryCache& cache) {
  traffic::ExchangeEndpointTraffic result;
  // The open stream of each destination tile, indexed by tile and kept across every exchange of
  // the phase; a piece that starts where the last one ended needs no extra control.
  std::vector<std::optional<StreamKey>> streams;
  storage::recent::RecentView recent_source;
  storage::recent::RecentView recent_destination;
  // The pairing of the last two traversals (held, so that their addresses
  // name them), again for the next destination with the same two.
  std::shared_ptr<const storage::geometry::CopyPair> pair;
  std::shared_ptr<const storage::geometry::GeometryView> paired_source;
  std::shared_ptr<const storage::geometry::GeometryView> paired_destination;
  for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
    const storage::movement::CopyOrder order = exchange.span_order(graph.shards);
    auto source = view_geometry(graph, exchange.source, order, cache, recent_source);
    if (!source) return std::unexpected(std::move(source.error()));
    const uint64_t bytes = (*source)->traversal.byte_len();
    uint64_t most_fragments = 0;
    for (const ShardView& destination : exchange.destinations) {
      auto target_view = view_geometry(graph, destination, order, cache, recent_destination);
      if (!target_view) return std::unexpected(std::move(target_view.error()));
      // The pairing is rebuilt only when the source or destination geometry object changes.
      // Holding the shared pointers keeps their addresses from being reused by other objects.
      if (pair == nullptr || paired_source.get() != source->get() || paired_destination.get() != target_view->get()) {
        auto paired = cache.pair(*source, *target_view);
        if (!paired) return std::unexpected(ExpansionError::storage(paired.error()));
        pair = std::move(*paired);
        paired_source = *source;
        paired_destination = *target_view;
      }
      const uint16_t tile = graph.shards[destination.shard.index()].tile;
      if (streams.size() <= tile) streams.resize(size_t{tile} + 1);
      std::optional<StreamKey>& stream = streams[tile];
      uint64_t fragments = 0;
      uint64_t controls = 0;
      for (const auto& piece : pair->pieces) {
        const storage::traversal::StridedSpan& d = piece[1];
        const uint64_t rows = d.rows;
        // Each row of a piece is split into fragments of at most `fragment_bytes`, rounded up.
        const uint64_t pieces_per_row = (uint64_t{d.bytes} + cycles::fragment_bytes - 1) / cycles::fragment_bytes;
        fragments = saturating_add(fragments, saturating_mul(pieces_per_row, rows));
        // A strided piece needs one control per row break: 3 rows of 10 bytes at stride 16 add 2.
        if (d.stride != d.bytes && rows > 0) controls = saturating_add(controls, rows - 1);
        // Jumping to a different shard or offset than the tile's stream expects costs one more
        // control.
        if (stream != StreamKey{destination.shard, d.offset}) controls = saturating_add(controls, uint64_t{1});
        // The stream continues after the last row. For that example starting at offset 0, the end
        // is 0 + 10 + 16 × 2 = 42.
        const uint64_t end =
            uint64_t{d.offset} + d.bytes + uint64_t{d.stride} * (rows > 0 ? rows - 1 : uint64_t{0});
        stream = StreamKey{destination.shard, end};
      }
      result.add_receive(tile, bytes, fragments, controls);
      most_fragments = std::max(most_fragments, fragments);
    }
    // A source that sends nothing and produces no fragments gets no send entry.
    if (bytes != 0 || most_fragments != 0) {
      const uint16_t tile = graph.shards[exchange.source.shard.index()].tile;
      if (result.sends.size() <= tile) result.sends.resize(size_t{tile} + 1);
      result.sends[tile].add(bytes, most_fragments, 0);
    }
  }
  return result;
}

ProgramResult<Timeline> region_timeline(const TileGraph& graph, const BlockRegion& region,
                                        std::span<const uint64_t> phase_cycles, KernelCycleMemo& memo) {
  Timeline t;
  // Both per-tile clocks start at zero for every tile of the graph.
  t.lead.assign(graph.tiles, 0);
  t.active.assign(graph.tiles, 0);
  // Before any exchange, tile work lands in `lead`; after the first one, it lands in `active`.
  const auto open_entry = [&t](uint16_t tile) -> uint64_t& {
    std::vector<uint64_t>& open = t.synced ? t.active : t.lead;
    if (tile >= open.size()) vyr_support::fatal(fmt::format("step names tile {} of {}", tile, open.size()));
    return open[tile];
  };
  for (const BlockOperation& operation : region.operations) {
    if (const auto* exchange = std::get_if<BlockOperation::Exchange>(&operation.value)) {
      if (exchange->phase.index() >= phase_cycles.size()) {
        vyr_support::fatal(fmt::format("step names exchange phase {} of {}", exchange->phase.index(),
                                       phase_cycles.size()));
      }
      const uint64_t c = phase_cycles[exchange->phase.index()];
      // The new shared clock is the phase length plus, if already synced, the previous shared
      // clock and the slowest tile since then. Lead is not folded in here; `total` adds it.
      // Example: cycles 10, active [4, 0], phase 10 gives 24.
      t.cycles = saturating_add(c, t.synced ? saturating_add(t.cycles, maximum(t.active)) : uint64_t{0});
      t.synced = true;
      std::fill(t.active.begin(), t.active.end(), 0);
      t.exchange = saturating_add(t.exchange, c);
    } else if (const auto* copy = std::get_if<BlockOperation::Copy>(&operation.value)) {
      const uint64_t k = checked_entry(graph.copies, copy->copy.index(), "copy").call().cycles;
      uint64_t& entry = open_entry(copy->tile);
      entry = saturating_add(entry, k);
    } else if (const auto* kernel = std::get_if<BlockOperation::Kernel>(&operation.value)) {
      const auto k = kernel_cycles(checked_entry(graph.kernels, kernel->kernel.index(), "kernel"), memo);
      if (!k) return std::unexpected(k.error());
      uint64_t& entry = open_entry(kernel->tile);
      entry = saturating_add(entry, *k);
    } else if (const auto* repeat = std::get_if<BlockOperation::Repeat>(&operation.value)) {
      const auto walked = region_timeline(graph, repeat->repeat.body, phase_cycles, memo);
      if (!walked) return std::unexpected(walked.error());
      const Timeline& b = *walked;
      const uint64_t n = repeat->repeat.count;
      // The body is still walked before this point, so its errors surface even when it runs zero
      // times.
      if (n == 0) continue;
      std::vector<uint64_t>& open = t.synced ? t.active : t.lead;
      // A body with no exchange runs entirely on per-tile clocks, so each tile's lead grows n
      // times over.
      if (!b.synced) {
        for (size_t tile = 0; tile < open.size() && tile < b.lead.size(); ++tile) {
          open[tile] = saturating_add(open[tile], saturating_mul(n, b.lead[tile]));
        }
        continue;
      }
      // Only the first iteration's lead goes onto the open clocks. Each later iteration waits for
      // the body's phases plus its slowest tile, counting the previous iteration's active time and
      // the next lead together.
      uint64_t slowest = 0;
      for (size_t tile = 0; tile < b.lead.size(); ++tile) {
        if (tile < open.size()) open[tile] = saturating_add(open[tile], b.lead[tile]);
        slowest = std::max(slowest, saturating_add(b.lead[tile], tile < b.active.size() ? b.active[tile] : 0));
      }
      const uint64_t per = saturating_add(b.cycles, slowest);
      // Example: n = 3, b.cycles 10, b.lead [2, 6], b.active [1, 0]. Slowest is 6 and per
      // iteration is 16, so c = 10 + 2 × 16 = 42.
      uint64_t c = saturating_add(b.cycles, saturating_mul(n - 1, per));
      if (t.synced) c = saturating_add(c, saturating_add(t.cycles, maximum(t.active)));
      t.synced = true;
      t.cycles = c;
      t.exchange = saturating_add(t.exchange, saturating_mul(n, b.exchange));
      // After the last iteration, the open per-tile work is the body's trailing active time.
      t.active = b.active;
    }
  }
  return t;
}

ProgramResult<ProgramCycles> program_cycles(const TileGraph& graph,
                                            std::optional<std::span<const uint64_t>> phase_cycles) {
  std::vector<uint64_t> estimated;
  // `estimated` lives in the outer scope because `phase_cycles` becomes a span over it.
  if (!phase_cycles) {
    auto lengths = estimate_phases(graph);
    if (!lengths) return std::unexpected(std::move(lengths.error()));
    estimated = std::move(*lengths);
    phase_cycles = estimated;
  }
  KernelCycleMemo memo;
  const auto t = region_timeline(graph, graph.region, *phase_cycles, memo);
  if (!t) return std::unexpected(t.error());
  return t->total();
}

ProgramResult<ProgramCycles> scheduled_program_cycles(const TileGraph& graph,
                                                      std::span<const exchange::PhysicalExchangePhase> phases) {
  // Phases with no physical schedule keep length 0. A scheduled phase costs its horizon plus the
  // fixed synchronisation cycles.
  std::vector<uint64_t> lengths(graph.exchanges.size(), 0);
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    if (phase.phase.index() >= lengths.size()) {
      vyr_support::fatal(fmt::format("scheduled phase {} of {}", phase.phase.value, lengths.size()));
    }
    lengths[phase.phase.index()] = uint64_t{phase.horizon} + cycles::synchronisation_cycles;
  }
  return program_cycles(graph, std::span<const uint64_t>(lengths));
}

}  // namespace vyr_codegen::estimate::program

/*
 * Turns the logical exchanges of one phase into pending transfers, and derives the per-tile base
 * addresses that repeat relocation needs. prepare_phase runs prepare_exchange for each exchange in
 * parallel and concatenates the lists. It then attaches per-iteration source addresses from the
 * map built by repeat_source_bases, and finally merges neighbours that continue each other.
 * prepare_exchange cuts the source bytes wherever a source span, any destination span or the
 * transfer limit ends, so each piece is contiguous at the source and at every destination.
 * repeat_outgoing_bases picks, per source tile, one varying transfer whose offset in its shard
 * becomes the tile's base.
 */
#include "vyr_codegen/exchange/prepare.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <string>

#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::exchange {

namespace {

using low::graph::BlockValue;
using low::graph::ShardDefinition;
using low::graph::ShardView;
using vyr_codegen::storage::ByteSpan;
using vyr_codegen::storage::traversal::ByteTraversal;
using vyr_codegen::storage::traversal::SpanIter;
using vyr_codegen::storage::movement::CopyOrder;

constexpr std::string_view log_target = "vyr_codegen::exchange::prepare";

std::unexpected<ExchangeLoweringError> fail(ExchangeLoweringError error) { return std::unexpected(std::move(error)); }

// An id past the shard list is fatal rather than a returned error.
const BlockValue& shard_of(std::span<const BlockValue> shards, BlockValueId id) {
  if (id.index() >= shards.size()) vyr_support::fatal("exchange view names a shard of the tile graph");
  return shards[id.index()];
}

LoweringResult<ByteTraversal> byte_walk(const BlockValue& shard, const ShardView& view, CopyOrder order) {
  const vyr_codegen::storage::TensorStorage storage{shard.tensor_type.format, shard.extents};
  // Panels order uses the panel traversal; other orders use the plain traversal, with physical
  // order passed as a flag; storage failures come back wrapped as lowering errors.
  auto t = order == CopyOrder::Panels ? vyr_codegen::storage::traversal::panel_byte_traversal(storage, view.extents)
                                      : vyr_codegen::storage::traversal::byte_traversal(storage, view.extents,
                                                                                        order == CopyOrder::Physical);
  if (!t) return fail(ExchangeLoweringError::storage(std::move(t.error())));
  return std::move(*t);
}

// The view's shard must be placed and its alias chain must end on a storage
// root of the same tile; the view must lie inside the shard.
LoweringResult<void> bind(std::span<const BlockValue> shards, const ShardView& view) {
  auto bound = low::storage::bind_view(shards, view.shard, view.extents);
  if (!bound) return fail(ExchangeLoweringError::storage(std::move(bound.error())));
  return {};
}

// The bytes of destination views whose shards have one format and extents
// and whose views have one set of extents: walked once for all of them.
struct DestinationGeometry {
  const BlockValue* shard = nullptr;
  const ShardView* view = nullptr;
  ByteTraversal traversal;

  // Format, shard extents and view extents are all compared, so destinations that share a walk get
  // the same span lengths and offsets.
  bool fits(const BlockValue& other, const ShardView& other_view) const {
    return shard->tensor_type.format == other.tensor_type.format && shard->extents == other.extents &&
           view->extents == other_view.extents;
  }
};

// Geometries a destination is compared with before it gets one of its own,
// latest first: the receivers of one tensor usually share one.
constexpr size_t recent_geometries = 8;

struct ResolvedDestination {
  uint16_t tile = 0;
  uint32_t address = 0;
  size_t geometry = 0;  // index in the exchange's geometries
};

LoweringResult<ResolvedDestination> resolve_destination(std::span<const BlockValue> shards,
                                                        const ShardAddresses& addresses, const ShardView& view,
                                                        CopyOrder order, std::deque<DestinationGeometry>& geometries) {
  const BlockValue& shard = shard_of(shards, view.shard);
  // A read-only alias must not be written through.
  if (std::holds_alternative<ShardDefinition::Alias>(shard.definition.value)) {
    return fail(ExchangeLoweringError::invalid_destination());
  }
  const auto placed = addresses.find(view.shard);
  // An unplaced destination fails before its binding is checked.
  if (placed == addresses.end()) return fail(ExchangeLoweringError::unplaced_shard());
  if (auto bound = bind(shards, view); !bound) return std::unexpected(bound.error());
  // Scans back from the newest geometry over at most recent_geometries entries: with 20 geometries
  // only indices 19 down to 12 are tried, and a match older than that gets a second walk of its
  // own.
  for (size_t g = geometries.size(); g-- > 0 && geometries.size() - g <= recent_geometries;) {
    if (geometries[g].fits(shard, view)) return ResolvedDestination{shard.tile, placed->second, g};
  }
  VYR_TRY_ASSIGN(bytes, byte_walk(shard, view, order));
  // The stored pointers refer into the caller's shard list and exchange and are read only by fits
  // during this preparation.
  geometries.push_back(DestinationGeometry{&shard, &view, std::move(bytes)});
  return ResolvedDestination{shard.tile, placed->second, geometries.size() - 1};
}

// One geometry's spans, taken one at a time and used up piece by piece. The
// destinations of one geometry are at the same offset at every piece, since
// every piece moves every cursor by its length.
struct DestinationCursor {
  SpanIter spans;
  std::optional<ByteSpan> current;

  // Fetches the next span only once the current one is used up, and returns the stored span by
  // reference, so the move step later shrinks the very span that was peeked.
  std::optional<ByteSpan>& peek() {
    if (!current) current = spans.next();
    return current;
  }
};

LoweringResult<std::vector<PendingTransfer>> prepare_exchange(const low::graph::TileGraph& graph,
                                                              const ShardAddresses& addresses,
                                                              const low::graph::LogicalExchange& exchange) {
  const std::span<const BlockValue> shards = graph.shards;
  const BlockValue& source = shard_of(shards, exchange.source.shard);
  const CopyOrder order = exchange.span_order(shards);
  const auto placed = addresses.find(source.id);
  // The source must be placed; its address is the base for every piece's source address.
  if (placed == addresses.end()) return fail(ExchangeLoweringError::unplaced_shard());
  const uint32_t source_address = placed->second;

  // Cursors borrow the traversals: keep them where they do not move.
  std::deque<DestinationGeometry> geometries;
  std::vector<ResolvedDestination> destinations;
  destinations.reserve(exchange.destinations.size());
  for (const ShardView& view : exchange.destinations) {
    VYR_TRY_ASSIGN(resolved, resolve_destination(shards, addresses, view, order, geometries));
    destinations.push_back(resolved);
  }
  // An exchange with no destination is reported as a size mismatch.
  if (destinations.empty()) return fail(ExchangeLoweringError::size_mismatch());
  // The source is bound after all destinations, so a destination failure is reported first.
  if (auto bound = bind(shards, exchange.source); !bound) return std::unexpected(bound.error());
  VYR_TRY_ASSIGN(source_bytes, byte_walk(source, exchange.source, order));
  const uint64_t total = source_bytes.byte_len();
  // Each geometry must cover as many bytes as the source; the per-piece checks below still catch
  // span layouts that disagree.
  for (const DestinationGeometry& g : geometries) {
    if (g.traversal.byte_len() != total) return fail(ExchangeLoweringError::size_mismatch());
  }

  // One per geometry, in the order of their first destinations: the first
  // cursor to fail is the first failing destination's.
  std::vector<DestinationCursor> cursors;
  cursors.reserve(geometries.size());
  for (const DestinationGeometry& g : geometries) cursors.push_back(DestinationCursor{g.traversal.spans(), std::nullopt});

  std::vector<PendingTransfer> out;
  SpanIter spans = source_bytes.spans();
  while (const auto span = spans.next()) {
    // Each source span must be nonempty and start on a word boundary; its length's alignment is
    // left to the piece check.
    if (span->bytes == 0 || span->offset % 4 != 0) return fail(ExchangeLoweringError::unaligned_payload());
    uint32_t c = 0;
    for (uint32_t k = 0; k < span->bytes; k += c) {
      // The piece ends where the source span, a destination span or the
      // transfer limit ends first.
      c = std::min(span->bytes - k, max_transfer_bytes);
      // c shrinks to the shortest remaining destination span: a 64-byte source span against
      // destination spans of 40 and 64 bytes gives a 40-byte piece, then a 24-byte one if the
      // first destination's next span has at least 24 bytes.
      for (DestinationCursor& cursor : cursors) {
        const std::optional<ByteSpan>& next = cursor.peek();
        if (!next) return fail(ExchangeLoweringError::size_mismatch());
        if (next->offset % 4 != 0) return fail(ExchangeLoweringError::unaligned_payload());
        c = std::min(c, next->bytes);
      }
      // c is 0 only if a destination span is empty; a piece that is not whole words fails here
      // instead of losing bytes to the division by 4 below.
      if (c == 0 || c % 4 != 0) return fail(ExchangeLoweringError::unaligned_payload());
      // The offset within the shard, and the absolute address, must both fit in 32 bits.
      const auto offset = vyr_support::checked_add(span->offset, k);
      const auto address = offset ? vyr_support::checked_add(*offset, source_address) : std::nullopt;
      if (!address) return fail(ExchangeLoweringError::overflow());
      PendingTransfer t;
      t.destinations.reserve(destinations.size());
      for (const ResolvedDestination& d : destinations) {
        // All destinations of one geometry read the same cursor, so each is placed at that offset
        // from its own shard address.
        const uint32_t at_offset = cursors[d.geometry].current->offset;
        const auto at = vyr_support::checked_add(d.address, at_offset);
        if (!at || !vyr_support::checked_add(at_offset, c)) return fail(ExchangeLoweringError::overflow());
        t.destinations.push_back(TransferDestination{d.tile, *at});
      }
      // Every cursor serves a destination, whose check above covers its move.
      for (DestinationCursor& cursor : cursors) {
        std::optional<ByteSpan>& current = cursor.current;
        current->offset += c;
        current->bytes -= c;
        // A used-up span is dropped, so the next peek fetches the following span.
        if (current->bytes == 0) current.reset();
      }
      // One source address here; repeat iterations are attached later by attach_repeat_addresses.
      t.source_addresses = {*address};
      t.source_shard = source.id;
      t.source_offset = *offset;
      t.words = c / 4;
      t.source_tile = source.tile;
      t.refresh_source_elements();
      out.push_back(std::move(t));
    }
  }
  for (DestinationCursor& cursor : cursors) {
    // Destination bytes left after the source runs out are a size mismatch.
    if (cursor.peek()) return fail(ExchangeLoweringError::size_mismatch());
  }
  return out;
}

// For a transfer whose shard has repeat bases, the single address is replaced by base plus
// source_offset for each iteration; every transfer's elements are refreshed, changed or not.
LoweringResult<void> attach_repeat_addresses(std::vector<PendingTransfer>& transfers, const RepeatSourceBases& bases) {
  for (PendingTransfer& t : transfers) {
    if (!bases.empty()) {
      if (const auto found = bases.find(t.source_shard); found != bases.end()) {
        std::vector<uint32_t> addresses;
        addresses.reserve(found->second.size());
        for (uint32_t base : found->second) {
          const auto a = vyr_support::checked_add(base, t.source_offset);
          if (!a) return fail(ExchangeLoweringError::overflow());
          addresses.push_back(*a);
        }
        // An empty base list fails here as well; entry 0 must reproduce the address
        // prepare_exchange placed.
        if (addresses.empty() || addresses.front() != t.source_addresses.front()) {
          return fail(ExchangeLoweringError::incompatible_repeat_rows("argument address differs from its first sequence member"));
        }
        t.source_addresses = std::move(addresses);
      }
    }
    t.refresh_source_elements();
  }
  return {};
}

// Whether `a + bytes` equals `b` without a carry.
bool continues(uint32_t a, uint64_t bytes, uint32_t b) { return uint64_t{a} + bytes == uint64_t{b}; }

// Neighbours join only when the second starts where the first ends: at the source offset, at every
// repeat address in order, and at every destination in the same order on the same tile; e.g. 14
// words at offset 0x100 are continued by a piece at offset 0x138.
bool joins(const PendingTransfer& last, const PendingTransfer& next) {
  if (last.source_tile != next.source_tile || last.width != next.width || last.source_shard != next.source_shard) {
    return false;
  }
  const uint64_t bytes = 4 * uint64_t{last.words};
  if (!continues(last.source_offset, bytes, next.source_offset)) return false;
  if (last.source_addresses.size() != next.source_addresses.size()) return false;
  for (size_t i = 0; i < last.source_addresses.size(); ++i) {
    if (!continues(last.source_addresses[i], bytes, next.source_addresses[i])) return false;
  }
  if (last.destinations.size() != next.destinations.size()) return false;
  for (size_t j = 0; j < last.destinations.size(); ++j) {
    if (last.destinations[j].tile != next.destinations[j].tile ||
        !continues(last.destinations[j].address, bytes, next.destinations[j].address)) {
      return false;
    }
  }
  const uint64_t joined = uint64_t{last.words} + next.words;
  // The joined piece must still fit the byte limit that prepare_exchange cut by.
  if (joined > max_transfer_bytes / 4) return false;
  // A joined loopback must not read the bytes it writes on its own tile.
  const uint64_t span = 4 * joined;
  for (const TransferDestination& d : last.destinations) {
    if (d.tile != last.source_tile) continue;
    for (uint32_t a : last.source_addresses) {
      // Half-open overlap of the joined read and a same-tile write in 64 bits: a read at 0x50000
      // and a write at 0x50010 with a 32-byte join overlap, so those pieces stay apart.
      if (uint64_t{d.address} < uint64_t{a} + span && uint64_t{a} < uint64_t{d.address} + span) return false;
    }
  }
  return true;
}

// Each piece is tested against the growing last output, so a chain of continuing pieces folds into
// one until the byte limit or a gap stops it.
std::vector<PendingTransfer> join_continuing(std::vector<PendingTransfer> transfers) {
  std::vector<PendingTransfer> out;
  out.reserve(transfers.size());
  for (PendingTransfer& t : transfers) {
    if (!out.empty() && joins(out.back(), t)) {
      // The first piece's addresses are starting points and stay valid; only the length and the
      // elements it covers change.
      out.back().words += t.words;
      out.back().refresh_source_elements();
    } else {
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

// First collects each iterated argument's iteration list over all repeat runs. Then, for each
// shard, follows its alias chain through plain, writable and shifted aliases, summing the shifts,
// until it meets an argument. The shard's bases are the iterations' placed addresses plus that
// shift.
LoweringResult<RepeatSourceBases> repeat_source_bases(const low::LowGraph& graph, const ShardAddresses& addresses) {
  std::map<BlockValueId, const std::vector<BlockValueId>*> arguments;
  for (const low::RepeatRun& run : graph.repeats) {
    for (const low::graph::RepeatIterated& iterated : run.binding.iterated) {
      const auto [at, inserted] = arguments.try_emplace(iterated.argument, &iterated.iterations);
      // An argument bound in two runs must have the same iteration list in both; lists are
      // compared by value.
      if (!inserted && *at->second != iterated.iterations) {
        return fail(ExchangeLoweringError::incompatible_repeat_rows("argument has inconsistent sequence bindings"));
      }
    }
  }
  RepeatSourceBases bases;
  // Without iterated arguments the shard walk is skipped and the map is empty.
  if (arguments.empty()) return bases;
  const std::span<const BlockValue> shards = graph.graph->shards;
  for (size_t s = 0; s < shards.size(); ++s) {
    size_t current = s;
    int64_t shift = 0;
    // The step bound ends a cyclic alias chain after shards.size() + 3 lookups, without a base for
    // that shard.
    for (size_t links = 0; links <= shards.size() + 2; ++links) {
      if (const auto found = arguments.find(BlockValueId(static_cast<uint32_t>(current))); found != arguments.end()) {
        std::vector<uint32_t> list;
        list.reserve(found->second->size());
        for (BlockValueId iteration : *found->second) {
          const auto placed = addresses.find(iteration);
          if (placed == addresses.end()) return fail(ExchangeLoweringError::unplaced_shard());
          // Shifts may be negative, so the sum is taken in 64 bits and must land in 0 to 2^32 - 1;
          // an iteration at 0x100 with a shift of -0x200 fails here.
          const int64_t address = int64_t{placed->second} + shift;
          if (address < 0 || address > std::numeric_limits<uint32_t>::max()) {
            return fail(ExchangeLoweringError::overflow());
          }
          list.push_back(static_cast<uint32_t>(address));
        }
        // Keyed by the shard where the walk started, not by the argument it reached.
        bases.emplace(BlockValueId(static_cast<uint32_t>(s)), std::move(list));
        break;
      }
      // The index is checked only after the argument lookup, so an id past the shard list can
      // still match an argument.
      if (current >= shards.size()) break;
      const ShardDefinition& definition = shards[current].definition;
      if (const auto* a = std::get_if<ShardDefinition::Alias>(&definition.value)) {
        current = a->source.index();
      } else if (const auto* w = std::get_if<ShardDefinition::WritableAlias>(&definition.value)) {
        current = w->source.index();
      } else if (const auto* shifted = std::get_if<ShardDefinition::ShiftedAlias>(&definition.value)) {
        shift += shifted->offset;
        current = shifted->source.index();
      } else {
        break;
      }
    }
  }
  return bases;
}

LoweringResult<std::vector<PendingTransfer>> prepare_phase(const low::LowGraph& graph, const ShardAddresses& addresses,
                                                           const low::graph::ExchangePhase& phase,
                                                           const RepeatSourceBases& bases) {
  const low::graph::TileGraph& tile_graph = *graph.graph;
  // Exchanges are prepared independently; a failing one is logged with its phase, index, storage
  // and views from inside its task.
  auto lists = vyr_support::parallel_map(phase.exchanges.size(), [&](size_t x) {
    const low::graph::LogicalExchange& exchange = phase.exchanges[x];
    auto prepared = prepare_exchange(tile_graph, addresses, exchange);
    if (!prepared) {
      namespace log = vyr_support::log;
      VYR_ERROR(log_target, "failed to prepare logical exchange transfer", log::field("phase", phase.id.value),
                log::field("transfer", uint64_t{x}), log::field("provenance", phase.provenance),
                log::field("source", exchange.source),
                log::field("source_storage", shard_of(tile_graph.shards, exchange.source.shard)),
                log::field("order", exchange.order), log::field("destinations", exchange.destinations),
                log::field("error", prepared.error().message()));
    }
    return prepared;
  });
  if (!lists) return std::unexpected(std::move(lists.error()));
  std::vector<PendingTransfer> transfers;
  for (auto& list : *lists) {
    for (PendingTransfer& t : list) transfers.push_back(std::move(t));
  }
  // Repeat addresses are attached before joining, so two pieces join only if every iteration's
  // source continues as well.
  if (auto attached = attach_repeat_addresses(transfers, bases); !attached) return std::unexpected(attached.error());
  return join_continuing(std::move(transfers));
}

// Per source tile, groups the varying transfers by their pattern of offsets from entry 0 and
// scores each group by its summed weights. Only a group whose representative lies at or below
// every transfer of the tile at every iteration is eligible. The winning representative's offset
// in its shard becomes the tile's base.
std::vector<OutgoingBase> repeat_outgoing_bases(std::span<const PendingTransfer> transfers,
                                                std::span<const size_t> weights, const ShardAddresses& addresses,
                                                uint16_t tile_count) {
  std::vector<std::vector<std::pair<size_t, size_t>>> buckets(tile_count);
  // Transfers past the end of weights are ignored.
  for (size_t i = 0; i < std::min(transfers.size(), weights.size()); ++i) {
    const PendingTransfer& t = transfers[i];
    if (!t.varying_source()) continue;
    if (t.source_tile >= tile_count) vyr_support::fatal("repeat transfer source is below the tile count");
    buckets[t.source_tile].emplace_back(i, weights[i]);
  }
  std::vector<OutgoingBase> out(tile_count);
  for (size_t tile = 0; tile < tile_count; ++tile) {
    const auto& bucket = buckets[tile];
    if (bucket.empty()) continue;
    size_t n = 0;
    bool any_paired = false;
    for (const auto& [i, w] : bucket) {
      n = std::max(n, transfers[i].source_addresses.size());
      any_paired = any_paired || transfers[i].width == ExchangeItemWidth::Paired;
    }
    // Entry k, or entry 0 for a shorter list.
    auto address = [&](size_t i, size_t k) {
      const auto& list = transfers[i].source_addresses;
      // A shorter list repeats its entry 0 for the missing iterations.
      return k < list.size() ? list[k] : list[0];
    };
    struct Group {
      uint64_t score = 0;
      size_t representative = 0;
    };
    std::map<std::vector<uint32_t>, Group> groups;
    for (const auto& [i, w] : bucket) {
      std::vector<uint32_t> pattern(n);
      // Unsigned subtraction: addresses 0x100, 0x140, 0x180 give pattern 0, 0x40, 0x80, and an
      // iteration below entry 0 wraps to a large but consistent key.
      for (size_t k = 0; k < n; ++k) pattern[k] = address(i, k) - address(i, 0);
      const auto [at, inserted] = groups.try_emplace(std::move(pattern), Group{0, i});
      Group& g = at->second;
      g.score = vyr_support::saturating_add(g.score, uint64_t{w});
      // The representative is the member with the lowest first address; on a tie the earlier
      // transfer stays.
      if (!inserted && address(i, 0) < address(g.representative, 0)) g.representative = i;
    }
    const Group* best = nullptr;
    for (const auto& [pattern, g] : groups) {
      const size_t r = g.representative;
      // When any transfer on the tile is paired, the representative's first address must be 8-byte
      // aligned.
      if (any_paired && address(r, 0) % 8 != 0) continue;
      bool below_all = true;
      for (const auto& [i, w] : bucket) {
        for (size_t k = 0; k < n && below_all; ++k) below_all = address(i, k) >= address(r, k);
      }
      if (!below_all) continue;
      // Highest score, then the lower first address; a full tie goes to the
      // later pattern.
      if (best == nullptr || g.score > best->score ||
          (g.score == best->score && address(r, 0) <= address(best->representative, 0))) {
        best = &g;
      }
    }
    if (best == nullptr) continue;
    const PendingTransfer& representative = transfers[best->representative];
    const auto placed = addresses.find(representative.source_shard);
    const uint32_t first = representative.source_addresses[0];
    // No base is set when the shard is unplaced or the address lies below the shard's placement.
    if (placed != addresses.end() && first >= placed->second) {
      out[tile] = std::make_pair(representative.source_shard, first - placed->second);
    }
  }
  return out;
}

}  // namespace vyr_codegen::exchange

#include "vyr_codegen/estimate/traffic.hpp"

#include <algorithm>
#include <limits>

#include "vyr_codegen/estimate/sweep.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/storage/traversal.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/hash.hpp"
#include "vyr_support/per_thread.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::estimate::traffic {

namespace {

using storage::TensorStorage;
using storage::traversal::StridedSpan;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;
using tensor::layout::TensorType;
using tensor::owners::OwnerMap;
using vyr_support::checked_add;
using vyr_support::checked_mul;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;
using vyr_support::saturating_sub;

void grow_to(std::vector<ExchangeEndpointLoad>& list, uint16_t tile) {
  if (list.size() <= tile) list.resize(size_t{tile} + 1);
}

// The distinct regions of one side, each with the ascending, duplicate-free
// list of device tiles that hold it. Regions are stored flat: axis i of group
// g is [bounds[2(g rank + i)], bounds[2(g rank + i) + 1]).
// Reused from call to call: `tiles` keeps lists beyond `count` so their
// storage serves the next conversion.
struct Groups {
  size_t rank = 0;
  size_t count = 0;
  std::vector<uint32_t> bounds;
  std::vector<std::vector<uint16_t>> tiles;

  size_t size() const { return count; }
  void clear(size_t new_rank) {
    rank = new_rank;
    count = 0;
    bounds.clear();
  }
  // Appends an empty group and returns its tile list.
  std::vector<uint16_t>& add(std::span<const uint32_t> region) {
    bounds.insert(bounds.end(), region.begin(), region.end());
    if (count == tiles.size()) tiles.emplace_back();
    tiles[count].clear();
    return tiles[count++];
  }
  uint32_t start(size_t g, size_t axis) const { return bounds[2 * (g * rank + axis)]; }
  uint32_t end(size_t g, size_t axis) const { return bounds[2 * (g * rank + axis) + 1]; }
};

// Fixed mixing hash of a (tile, region) key.
uint64_t region_hash(uint16_t tile, std::span<const uint32_t> region) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ tile;
  for (uint32_t v : region) h = (h ^ v) * 0xFF51AFD7ED558CCDull + 0x2545F4914F6CDD1Dull;
  // Final avalanche: the table takes the low bits.
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// Open-addressing index of ids whose keys live in the caller's arrays; each
// slot holds the key's hash tag (high half) and the id (low half). Its slots
// are kept from call to call.
class KeyTable {
 public:
  void reset(size_t keys) {
    capacity_ = 16;
    while (capacity_ < 2 * keys) capacity_ *= 2;
    slots_.assign(capacity_, empty);
  }

  // Starts loading the slot a lookup of `hash` reads first.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & (capacity_ - 1)]); }

  // The id already filed under an equal key, or none after filing `id`.
  template <class Same>
  std::optional<uint32_t> find_or_add(uint64_t hash, uint32_t id, Same same) {
    size_t slot = hash & (capacity_ - 1);
    while (true) {
      const uint64_t entry = slots_[slot];
      if (entry == empty) {
        slots_[slot] = (hash & tag_mask) | id;
        return std::nullopt;
      }
      const uint32_t other = static_cast<uint32_t>(entry);
      if ((entry & tag_mask) == (hash & tag_mask) && same(other)) return other;
      slot = (slot + 1) & (capacity_ - 1);
    }
  }

 private:
  static constexpr uint64_t empty = std::numeric_limits<uint64_t>::max();
  static constexpr uint64_t tag_mask = 0xFFFFFFFF00000000ull;
  size_t capacity_ = 0;
  std::vector<uint64_t> slots_;
};

bool replica_groups(const TensorType& type, const OwnerMap& owners, std::span<const uint32_t> offsets, uint16_t tiles,
                    Groups& groups, KeyTable& index, std::vector<uint32_t>& key) {
  auto shards = type.format.layout.shard_extents(type.shape);
  if (!shards) return false;
  groups.clear(type.shape.rank());
  index.reset(shards->size());
  for (const auto& [owner, extents] : *shards) {
    if (extents.size() != groups.rank) return false;
    key.clear();
    for (size_t i = 0; i < extents.size(); ++i) {
      const uint32_t offset = i < offsets.size() ? offsets[i] : 0;
      std::optional<uint32_t> start = checked_add(extents[i].start, offset);
      std::optional<uint32_t> end = checked_add(extents[i].logical_end, offset);
      if (!start || !end) return false;
      key.push_back(*start);
      key.push_back(*end);
    }
    std::optional<uint16_t> tile = owners.tile(owner, tiles);
    if (!tile) return false;
    const auto found =
        index.find_or_add(region_hash(0, key), static_cast<uint32_t>(groups.size()), [&](uint32_t g) {
          return std::equal(key.begin(), key.end(), groups.bounds.begin() + 2 * g * groups.rank);
        });
    if (found) {
      groups.tiles[*found].push_back(*tile);
    } else {
      groups.add(key).push_back(*tile);
    }
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<uint16_t>& list = groups.tiles[g];
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return true;
}

bool same_precision(Precision a, Precision b) {
  return a.kind == b.kind && (a.kind != Precision::Kind::F8F143 || a.scale_exponent == b.scale_exponent);
}

// Resolves, has no linear block and stores no padding.
bool plain_layout(const TensorType& type) {
  auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved || resolved->linear_block) return false;
  for (const auto& axis : resolved->axes) {
    for (const ShardExtent& e : axis.extents) {
      if (e.logical_end != e.physical_end) return false;
    }
  }
  return true;
}

std::vector<ShardExtent> unpadded_extents(std::span<const uint32_t> region) {
  std::vector<ShardExtent> extents;
  extents.reserve(region.size() / 2);
  for (size_t i = 0; i < region.size() / 2; ++i) {
    extents.push_back({static_cast<uint16_t>(i), region[2 * i], region[2 * i + 1], region[2 * i + 1]});
  }
  return extents;
}

// The bytes of `view` inside a shard holding exactly `shard`, as one regular
// set of rows in storage order, if they are one.
std::optional<StridedSpan> single_regular_span(const tensor::layout::TensorFormat& format,
                                               std::span<const uint32_t> shard, std::span<const uint32_t> view) {
  const std::vector<ShardExtent> shard_extents = unpadded_extents(shard);
  const std::vector<ShardExtent> view_extents = unpadded_extents(view);
  auto traversal = storage::traversal::byte_traversal(TensorStorage{format, shard_extents}, view_extents, true);
  if (!traversal || traversal->nodes.size() != 1) return std::nullopt;
  return traversal->nodes[0].regular_span();
}

// Whether a piece can move as one regular run on both sides, 8-byte aligned,
// so that a paired send may split it.
bool regular_runs(const Distribution& source, const Distribution& destination, std::span<const uint32_t> source_region,
                  std::span<const uint32_t> destination_region, std::span<const uint32_t> piece) {
  std::optional<StridedSpan> a = single_regular_span(source.type.format, source_region, piece);
  std::optional<StridedSpan> b = single_regular_span(destination.type.format, destination_region, piece);
  if (!a || !b) return false;
  if (uint64_t{a->rows} * a->bytes != uint64_t{b->rows} * b->bytes) return false;
  // A single row reads as the other side's rows laid end to end.
  if (a->rows == 1 && b->rows >= 2) {
    *a = StridedSpan{a->offset, b->bytes, b->rows, b->bytes};
  } else if (b->rows == 1 && a->rows >= 2) {
    *b = StridedSpan{b->offset, a->bytes, a->rows, a->bytes};
  }
  if (a->rows != b->rows || a->bytes != b->bytes || a->bytes == 0) return false;
  auto aligned = [](const StridedSpan& s) { return s.bytes % 8 == 0 && s.offset % 8 == 0 && s.stride % 8 == 0; };
  return aligned(*a) && aligned(*b);
}

// Logical pair partner of every logical tile of the board, -1 where there is
// none: built once, so pairing a send is a table lookup.
std::optional<uint16_t> pair_partner(uint16_t tile) {
  static const std::vector<int32_t> table = [] {
    const auto& topology = vyr_target::vyr21::fabric::Topology::k537();
    std::vector<int32_t> partners(topology.size(), -1);
    for (size_t t = 0; t < topology.size(); ++t) {
      auto p = topology.paired_logical(static_cast<uint16_t>(t));
      if (p) partners[t] = *p;
    }
    return partners;
  }();
  if (tile >= table.size() || table[tile] < 0) return std::nullopt;
  return static_cast<uint16_t>(table[tile]);
}

// The sweep axis, which minimises the expected candidates per destination,
// and the cross axis, the best of the others (the sweep axis itself for one
// axis).
std::pair<size_t, size_t> sweep_axes(const Groups& sources, const Groups& destinations,
                                     const std::vector<uint32_t>& extents) {
  std::vector<unsigned __int128> keys;
  for (size_t i = 0; i < sources.rank; ++i) {
    uint64_t source_length = 0;
    uint64_t destination_length = 0;
    for (size_t g = 0; g < sources.size(); ++g) {
      source_length = saturating_add<uint64_t>(source_length, sources.end(g, i) - sources.start(g, i));
    }
    for (size_t g = 0; g < destinations.size(); ++g) {
      destination_length =
          saturating_add<uint64_t>(destination_length, destinations.end(g, i) - destinations.start(g, i));
    }
    keys.push_back((static_cast<unsigned __int128>(destinations.size()) * source_length +
                    static_cast<unsigned __int128>(sources.size()) * destination_length) /
                   std::max<uint32_t>(extents[i], 1));
  }
  // The first of the smallest keys, skipping `skip`.
  auto best = [&](size_t skip) {
    std::optional<size_t> axis;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i != skip && (!axis || keys[i] < keys[*axis])) axis = i;
    }
    return axis;
  };
  const size_t sweep = *best(keys.size());
  return {sweep, best(sweep).value_or(sweep)};
}

struct Piece {
  uint32_t source = 0;  // source group
  uint32_t region = 0;  // offset of its bounds in the piece scratch
  uint64_t bytes = 0;
  bool saturated = false;
};

// One travelling piece: sent once by `tile` to every listed destination.
struct SendRecord {
  uint16_t tile = 0;
  uint32_t region = 0;  // offset of its bounds in the record arena
  uint64_t bytes = 0;
  bool regular = false;
  uint32_t first_destination = 0;
  uint32_t destinations = 0;
};

// Records with equal keys (sending tile, piece region) chained behind the
// first of them: one send serves every destination group that asked for the
// piece.
struct RecordChains {
  static constexpr uint32_t none = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> heads;  // first record of each key, in record order
  std::vector<uint32_t> next;   // next record of the same key, or none
};

// Records whose slots are loaded ahead of their lookup: a large conversion
// files tens of thousands of records, each in a slot of a table too large
// for the cache, and would otherwise wait on every one in turn.
constexpr size_t prefetched_records = 16;

// Fills `chains` (reused) for `records`; `hashes` is working storage.
void chain_equal_records(const std::vector<SendRecord>& records, const std::vector<uint32_t>& bounds, size_t rank,
                         KeyTable& table, std::vector<uint32_t>& last, std::vector<uint64_t>& hashes,
                         RecordChains& chains) {
  constexpr uint32_t none = RecordChains::none;
  auto region_of = [&](const SendRecord& r) { return std::span<const uint32_t>(bounds.data() + r.region, 2 * rank); };
  auto same_key = [&](const SendRecord& a, const SendRecord& b) {
    if (a.tile != b.tile) return false;
    auto ra = region_of(a);
    auto rb = region_of(b);
    return std::equal(ra.begin(), ra.end(), rb.begin());
  };
  table.reset(records.size());
  last.assign(records.size(), none);
  chains.heads.clear();
  chains.next.assign(records.size(), none);
  hashes.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) hashes[i] = region_hash(records[i].tile, region_of(records[i]));
  for (uint32_t i = 0; i < records.size(); ++i) {
    if (i + prefetched_records < hashes.size()) table.prefetch(hashes[i + prefetched_records]);
    const auto found =
        table.find_or_add(hashes[i], i, [&](uint32_t j) { return same_key(records[j], records[i]); });
    if (!found) {
      chains.heads.push_back(i);
      last[i] = i;
    } else {
      chains.next[last[*found]] = i;
      last[*found] = i;
    }
  }
}

// A send whose piece may go over the board's paired links, with its sorted,
// duplicate-free destinations.
struct PairedSend {
  uint16_t tile = 0;
  uint64_t bytes = 0;
  uint32_t first_destination = 0;  // offset of its destinations in the scratch list
  uint32_t destinations = 0;
};

// One destination tile's share of one destination group.
struct Receive {
  uint16_t tile = 0;
  uint64_t bytes = 0;
  uint64_t pieces = 0;
};

// The working storage of one conversion, kept per thread so that repeated
// conversions on a large board reuse it instead of allocating and faulting in
// fresh memory each time. Nothing in it carries over into a result: every
// list is cleared or overwritten before it is read, and the per-tile local
// counters are zero except at the tiles listed in `touched`.
struct Scratch {
  bool busy = false;
  Groups sources;
  Groups destinations;
  KeyTable table;
  std::vector<uint32_t> key;
  sweep::SweepIndex index;
  std::vector<uint32_t> meeting;  // the source groups meeting one destination group
  std::vector<uint64_t> local_bytes;
  std::vector<uint64_t> local_pieces;
  std::vector<uint16_t> touched;
  std::vector<Piece> pieces;
  std::vector<uint32_t> piece_bounds;
  std::vector<uint64_t> group_local_bytes, group_local_pieces, group_remote_bytes, group_remote_pieces;
  std::vector<Receive> receives;
  std::vector<SendRecord> records;
  std::vector<uint32_t> record_bounds;
  std::vector<uint16_t> record_destinations;
  std::vector<uint32_t> last;
  std::vector<uint64_t> record_hashes;
  RecordChains chains;
  std::vector<PairedSend> paired;
  std::vector<uint16_t> paired_destinations;
  std::vector<uint64_t> send_payloads;
  std::vector<uint64_t> receive_payloads;

  // Zeroes the local counters a previous call left and makes room for
  // `tiles` of them.
  void reset_local(uint16_t tiles) {
    for (uint16_t t : touched) {
      local_bytes[t] = 0;
      local_pieces[t] = 0;
    }
    touched.clear();
    if (local_bytes.size() < tiles) {
      local_bytes.resize(tiles, 0);
      local_pieces.resize(tiles, 0);
    }
  }

  void add_local(uint16_t tile, uint64_t bytes, uint64_t pieces) {
    if (local_bytes[tile] == 0 && local_pieces[tile] == 0) touched.push_back(tile);
    local_bytes[tile] = saturating_add(local_bytes[tile], bytes);
    local_pieces[tile] = saturating_add(local_pieces[tile], pieces);
  }
};

// The calling thread's scratch, or a fresh one should a conversion ever run
// inside another on the same thread.
class ScratchLease {
 public:
  ScratchLease() {
    Scratch& shared = vyr_support::PerThread<Scratch>::get();
    if (shared.busy) {
      scratch_ = &own_.emplace();
    } else {
      scratch_ = &shared;
    }
    scratch_->busy = true;
  }
  ~ScratchLease() { scratch_->busy = false; }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() const { return *scratch_; }

 private:
  std::optional<Scratch> own_;
  Scratch* scratch_ = nullptr;
};

// The largest payload if every qualifying send went half through the
// sender's pair partner, each destination receiving half over its partner's
// link; never more than the traffic's own largest payload.
uint64_t paired_payload_bytes(const ExchangeEndpointTraffic& traffic, Scratch& scratch, uint16_t tiles) {
  const uint64_t largest = traffic.maximum_payload_bytes();
  if (scratch.paired.empty()) return largest;
  std::vector<uint64_t>& sends = scratch.send_payloads;
  std::vector<uint64_t>& receives = scratch.receive_payloads;
  sends.resize(traffic.sends.size());
  receives.resize(traffic.receives.size());
  for (size_t t = 0; t < sends.size(); ++t) sends[t] = traffic.sends[t].payload_bytes;
  for (size_t t = 0; t < receives.size(); ++t) receives[t] = traffic.receives[t].payload_bytes;
  for (const PairedSend& send : scratch.paired) {
    std::optional<uint16_t> partner = pair_partner(send.tile);
    if (!partner || *partner >= tiles) continue;
    const std::span<const uint16_t> list(scratch.paired_destinations.data() + send.first_destination,
                                         send.destinations);
    const bool all_paired = list.size() >= 2 && std::all_of(list.begin(), list.end(), [&](uint16_t d) {
                              std::optional<uint16_t> q = pair_partner(d);
                              return q && std::binary_search(list.begin(), list.end(), *q);
                            });
    if (!all_paired) continue;
    const uint64_t half = send.bytes / 2;
    sends[send.tile] = saturating_sub(sends[send.tile], half);
    if (half > 0) {
      if (sends.size() <= *partner) sends.resize(size_t{*partner} + 1, 0);
      sends[*partner] = saturating_add(sends[*partner], half);
    }
    // Every destination received the whole piece, so its entry exists.
    for (uint16_t d : list) receives[d] = saturating_sub(receives[d], half);
  }
  uint64_t adjusted = 0;
  for (uint64_t b : sends) adjusted = std::max(adjusted, b);
  for (uint64_t b : receives) adjusted = std::max(adjusted, b);
  return std::min(adjusted, largest);
}

}  // namespace

void ExchangeEndpointLoad::add(uint64_t payload, uint64_t fragment_count, uint64_t control_count) {
  payload_bytes = saturating_add(payload_bytes, payload);
  fragments = saturating_add(fragments, fragment_count);
  controls = saturating_add(controls, control_count);
}

void ExchangeEndpointLoad::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ExchangeEndpointLoad")
      .field("payload_bytes", payload_bytes)
      .field("fragments", fragments)
      .field("controls", controls)
      .finish();
}

void ExchangeEndpointTraffic::add_receive(uint16_t tile, uint64_t payload_bytes, uint64_t fragments,
                                          uint64_t controls) {
  if (payload_bytes == 0 && fragments == 0 && controls == 0) return;
  grow_to(receives, tile);
  receives[tile].add(payload_bytes, fragments, controls);
}

uint64_t ExchangeEndpointTraffic::maximum_payload_bytes() const {
  uint64_t best = 0;
  for (const auto& l : sends) best = std::max(best, l.payload_bytes);
  for (const auto& l : receives) best = std::max(best, l.payload_bytes);
  return best;
}

uint64_t ExchangeEndpointTraffic::maximum_fragments() const {
  uint64_t best = 0;
  for (const auto& l : sends) best = std::max(best, l.fragments);
  for (const auto& l : receives) best = std::max(best, l.fragments);
  return best;
}

uint64_t ExchangeEndpointTraffic::maximum_control_cycles() const {
  uint64_t best = 0;
  const size_t n = std::max(sends.size(), receives.size());
  for (size_t t = 0; t < n; ++t) {
    const ExchangeEndpointLoad send = t < sends.size() ? sends[t] : ExchangeEndpointLoad{};
    const ExchangeEndpointLoad receive = t < receives.size() ? receives[t] : ExchangeEndpointLoad{};
    uint64_t cycles = saturating_mul<uint64_t>(send.fragments, 2);
    cycles = saturating_add(cycles, saturating_mul<uint64_t>(receive.fragments, 2));
    cycles = saturating_add(cycles, receive.controls);
    best = std::max(best, cycles);
  }
  return best;
}

void ExchangeEndpointTraffic::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ExchangeEndpointTraffic").field("sends", sends).field("receives", receives).finish();
}

void ConversionTraffic::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ConversionTraffic")
      .field("traffic", traffic)
      .field("local_bytes", local_bytes)
      .field("local_copies", local_copies)
      .field("paired_payload_bytes", paired_payload_bytes)
      .field("unaligned", unaligned)
      .finish();
}

std::optional<ConversionTraffic> conversion_traffic(const Distribution& source, const Distribution& destination,
                                                    std::span<const uint32_t> offsets,
                                                    const std::optional<tensor::view::AxisFactorView>& view,
                                                    uint16_t tiles) {
  if (view) return std::nullopt;
  const size_t rank = source.type.shape.rank();
  if (destination.type.shape.rank() != rank) return std::nullopt;
  ScratchLease lease;
  Scratch& scratch = *lease;
  // Both sides' regions in source coordinates.
  const Groups* sources = &scratch.sources;
  const Groups* destinations = &scratch.destinations;
  if (!replica_groups(source.type, source.owners, {}, tiles, scratch.sources, scratch.table, scratch.key)) {
    return std::nullopt;
  }
  if (!replica_groups(destination.type, destination.owners, offsets, tiles, scratch.destinations, scratch.table,
                      scratch.key)) {
    return std::nullopt;
  }

  const uint64_t element = source.type.format.precision.bytes();
  const bool same_format = std::all_of(offsets.begin(), offsets.end(), [](uint32_t o) { return o == 0; }) &&
                           same_precision(source.type.format.precision, destination.type.format.precision) &&
                           source.type.format.layout.order == destination.type.format.layout.order &&
                           plain_layout(source.type) && plain_layout(destination.type);

  if (rank != 0) {
    const auto [axis, cross] = sweep_axes(*sources, *destinations, source.type.shape.dims);
    scratch.index.build(sweep::Boxes{sources->bounds, rank}, axis, cross);
  }

  ConversionTraffic result;
  // Local work per device tile: bytes and pieces.
  scratch.reset_local(tiles);

  std::vector<Piece>& pieces = scratch.pieces;
  std::vector<uint32_t>& piece_bounds = scratch.piece_bounds;
  std::vector<uint64_t>& group_local_bytes = scratch.group_local_bytes;
  std::vector<uint64_t>& group_local_pieces = scratch.group_local_pieces;
  std::vector<uint64_t>& group_remote_bytes = scratch.group_remote_bytes;
  std::vector<uint64_t>& group_remote_pieces = scratch.group_remote_pieces;
  std::vector<SendRecord>& records = scratch.records;
  std::vector<uint32_t>& record_bounds = scratch.record_bounds;
  std::vector<uint16_t>& record_destinations = scratch.record_destinations;
  std::vector<Receive>& receives = scratch.receives;
  records.clear();
  record_bounds.clear();
  record_destinations.clear();
  receives.clear();

  auto bounds_of = [](const Groups& groups, size_t g) {
    return std::span<const uint32_t>(groups.bounds.data() + 2 * g * groups.rank, 2 * groups.rank);
  };

  for (size_t d = 0; d < destinations->size(); ++d) {
    pieces.clear();
    piece_bounds.clear();
    uint64_t covered = 0;
    auto consider = [&](uint32_t s) {
      const uint32_t offset = static_cast<uint32_t>(piece_bounds.size());
      std::optional<uint64_t> elements = 1;
      for (size_t i = 0; i < rank; ++i) {
        const uint32_t lo = std::max(sources->start(s, i), destinations->start(d, i));
        const uint32_t hi = std::min(sources->end(s, i), destinations->end(d, i));
        if (lo >= hi) {
          piece_bounds.resize(offset);
          return;
        }
        piece_bounds.push_back(lo);
        piece_bounds.push_back(hi);
        if (elements) elements = checked_mul<uint64_t>(*elements, hi - lo);
      }
      std::optional<uint64_t> bytes = elements ? checked_mul<uint64_t>(*elements, element) : std::nullopt;
      const uint64_t count = bytes.value_or(std::numeric_limits<uint64_t>::max());
      pieces.push_back(Piece{s, offset, count, !bytes});
      covered = saturating_add(covered, count);
    };
    if (rank == 0) {
      for (uint32_t s = 0; s < sources->size(); ++s) consider(s);
    } else {
      scratch.index.meeting(bounds_of(*destinations, d), scratch.meeting);
      for (uint32_t s : scratch.meeting) consider(s);
    }

    uint64_t needed = element;
    for (size_t i = 0; i < rank; ++i) {
      needed = saturating_mul<uint64_t>(needed, destinations->end(d, i) - destinations->start(d, i));
    }
    const uint64_t missing = saturating_sub(needed, covered);

    const std::vector<uint16_t>& targets = destinations->tiles[d];
    group_local_bytes.assign(targets.size(), missing);
    group_local_pieces.assign(targets.size(), missing > 0 ? 1 : 0);
    group_remote_bytes.assign(targets.size(), 0);
    group_remote_pieces.assign(targets.size(), 0);
    for (const Piece& piece : pieces) {
      const std::vector<uint16_t>& holders = sources->tiles[piece.source];
      const uint32_t first_destination = static_cast<uint32_t>(record_destinations.size());
      for (size_t k = 0; k < targets.size(); ++k) {
        if (std::binary_search(holders.begin(), holders.end(), targets[k])) {
          group_local_bytes[k] = saturating_add(group_local_bytes[k], piece.bytes);
          group_local_pieces[k] = saturating_add<uint64_t>(group_local_pieces[k], 1);
        } else {
          record_destinations.push_back(targets[k]);
          group_remote_bytes[k] = saturating_add(group_remote_bytes[k], piece.bytes);
          group_remote_pieces[k] = saturating_add<uint64_t>(group_remote_pieces[k], 1);
        }
      }
      const uint32_t travelling = static_cast<uint32_t>(record_destinations.size()) - first_destination;
      if (travelling == 0) continue;
      std::span<const uint32_t> region(piece_bounds.data() + piece.region, 2 * rank);
      const bool regular =
          same_format && !piece.saturated && piece.bytes % 8 == 0 && targets.size() >= 2 &&
          regular_runs(source, destination, bounds_of(*sources, piece.source), bounds_of(*destinations, d), region);
      records.push_back(SendRecord{holders[0], static_cast<uint32_t>(record_bounds.size()), piece.bytes, regular,
                                   first_destination, travelling});
      record_bounds.insert(record_bounds.end(), region.begin(), region.end());
    }
    for (size_t k = 0; k < targets.size(); ++k) {
      if (group_remote_bytes[k] != 0 || group_remote_pieces[k] != 0) {
        receives.push_back(Receive{targets[k], group_remote_bytes[k], group_remote_pieces[k]});
      }
      scratch.add_local(targets[k], group_local_bytes[k], group_local_pieces[k]);
    }
  }
  // The receive list grows once, to the last tile receiving anything.
  uint16_t last_receiver = 0;
  for (const Receive& r : receives) last_receiver = std::max(last_receiver, r.tile);
  if (!receives.empty()) result.traffic.receives.resize(size_t{last_receiver} + 1);
  for (const Receive& r : receives) result.traffic.receives[r.tile].add(r.bytes, r.pieces, r.pieces);

  RecordChains& chains = scratch.chains;
  chain_equal_records(records, record_bounds, rank, scratch.table, scratch.last, scratch.record_hashes, chains);
  uint16_t last_sender = 0;
  for (uint32_t head : chains.heads) last_sender = std::max(last_sender, records[head].tile);
  if (!chains.heads.empty()) result.traffic.sends.resize(size_t{last_sender} + 1);
  std::vector<PairedSend>& paired = scratch.paired;
  std::vector<uint16_t>& paired_destinations = scratch.paired_destinations;
  paired.clear();
  paired_destinations.clear();
  for (uint32_t head : chains.heads) {
    const SendRecord& first = records[head];
    bool regular = true;
    for (uint32_t k = head; k != RecordChains::none; k = chains.next[k]) regular = regular && records[k].regular;
    result.traffic.sends[first.tile].add(first.bytes, 1, 0);
    if (first.bytes % 4 != 0) result.unaligned = true;
    if (regular) {
      const size_t begin = paired_destinations.size();
      for (uint32_t k = head; k != RecordChains::none; k = chains.next[k]) {
        const SendRecord& r = records[k];
        paired_destinations.insert(paired_destinations.end(), record_destinations.begin() + r.first_destination,
                                   record_destinations.begin() + r.first_destination + r.destinations);
      }
      std::sort(paired_destinations.begin() + begin, paired_destinations.end());
      paired_destinations.erase(std::unique(paired_destinations.begin() + begin, paired_destinations.end()),
                                paired_destinations.end());
      paired.push_back(PairedSend{first.tile, first.bytes, static_cast<uint32_t>(begin),
                                  static_cast<uint32_t>(paired_destinations.size() - begin)});
    }
  }
  result.paired_payload_bytes = paired_payload_bytes(result.traffic, scratch, tiles);

  for (uint16_t t : scratch.touched) {
    result.local_bytes = std::max(result.local_bytes, scratch.local_bytes[t]);
    result.local_copies = std::max(result.local_copies, scratch.local_pieces[t]);
  }
  return result;
}

std::optional<ConversionTraffic> conversion_traffic(const Distribution& source, const Distribution& destination,
                                                    const vyr_codegen::mid::CoordinateMapping& mapping,
                                                    uint16_t tiles) {
  return conversion_traffic(source, destination, mapping.offsets, mapping.view, tiles);
}

}  // namespace vyr_codegen::estimate::traffic

#include "vyr_codegen/estimate/analysis.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "vyr_codegen/mid/validate.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/log.hpp"

namespace vyr_codegen::estimate::mid {

namespace {

using estimate::memory::MemoryPeaks;
using vyr_codegen::graph::InputKind;
using vyr_codegen::mid::MidOperationKind;
using vyr_support::checked_add;
using vyr_support::checked_align_up;
using vyr_support::checked_mul;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;
using vyr_support::saturating_sub;

constexpr std::string_view log_target = "vyr_codegen::estimate::mid";
constexpr uint32_t no_row = std::numeric_limits<uint32_t>::max();
// Bank sizes a GEMM operand's storage is aligned to, by memory class.
constexpr uint64_t standard_bank_bytes = 16384;
constexpr uint64_t interleaved_bank_bytes = 32768;

uint64_t total(const MemoryUsage& u) { return saturating_add(u.standard, u.interleaved); }

MemoryUsage add(const MemoryUsage& a, const MemoryUsage& b) {
  return {saturating_add(a.standard, b.standard), saturating_add(a.interleaved, b.interleaved)};
}

MemoryUsage subtract(const MemoryUsage& a, const MemoryUsage& b) {
  return {saturating_sub(a.standard, b.standard), saturating_sub(a.interleaved, b.interleaved)};
}

uint64_t gemm_padding_bytes(const vyr_codegen::tensor::layout::Precision& multiply) {
  switch (multiply.kind) {
    case vyr_codegen::tensor::layout::Precision::Kind::F8F143:
      return 8;
    case vyr_codegen::tensor::layout::Precision::Kind::F16:
      return 16;
    case vyr_codegen::tensor::layout::Precision::Kind::F32:
      return 32;
  }
  return 0;
}

}  // namespace

namespace detail {

// What a value's per-tile bytes depend on; borrows the value's type and
// owners for the length of one analysis.
struct RowKey {
  const vyr_codegen::tensor::layout::TensorType* type;
  const vyr_codegen::tensor::owners::OwnerMap* owners;
  uint64_t extra;
  uint64_t granule;
  uint32_t copies;

  bool operator==(const RowKey& other) const {
    return *type == *other.type && *owners == *other.owners && extra == other.extra && granule == other.granule &&
           copies == other.copies;
  }
  void hash_append(vyr_support::SipHasher13& h) const {
    type->hash_append(h);
    owners->hash_append(h);
    h.write_int(extra);
    h.write_int(granule);
    h.write_int(copies);
  }
};

// A value's pooled row and its largest shard, aligned size and final size.
struct RowStats {
  uint32_t row = 0;
  uint64_t shard = 0;
  uint64_t aligned = 0;
  uint64_t bytes = 0;
};

// A value's row as `Workspace::kept_rows` keeps it: the key's pieces, owned,
// the row's statistics and its bytes on every device tile.
struct KeptRow {
  vyr_codegen::tensor::layout::TensorType type;
  vyr_codegen::tensor::owners::OwnerMap owners;
  uint64_t extra = 0;
  uint64_t granule = 0;
  uint32_t copies = 0;
  uint64_t shard = 0;
  uint64_t aligned = 0;
  uint64_t bytes = 0;
  std::vector<uint64_t> row;

  bool matches(const RowKey& key) const {
    return type == *key.type && owners == *key.owners && extra == key.extra && granule == key.granule &&
           copies == key.copies;
  }
};

// The tile entries `Workspace::type_shards` holds at most (a type without
// data on any tile counting as one): a few whole-board types of the largest
// programs.
constexpr size_t kept_tile_shards = size_t{1} << 18;

// The working state of one analysis, kept by the copy cost cache so that
// analyses sharing a cache reuse its buffers. Per-group entries are indexed
// by the group's representative value; per-tile entries by device tile.
struct Workspace {
  // Schedule order with execution counts, repeat bodies before their repeat.
  std::vector<std::pair<const MidOperation*, uint64_t>> steps;
  // Union-find parents, then the group of every value.
  std::vector<uint32_t> group;
  // Per group.
  std::vector<uint8_t> bank_aligned;
  std::vector<uint64_t> extra;
  std::vector<MemoryClass> memory_class;
  std::vector<uint64_t> shard;
  std::vector<uint64_t> last;
  std::vector<uint8_t> live;
  std::vector<uint8_t> accounted;
  std::vector<uint8_t> resident;
  // Per-tile byte rows, `tiles` entries each, and the largest entry of each:
  // one per distinct value storage, plus one per group of several values.
  std::vector<uint64_t> rows;
  std::vector<uint64_t> row_max;
  vyr_support::HashMap<RowKey, RowStats> value_rows;
  // Per value type, the bytes of every tile that holds data on a program of
  // `type_shard_tiles` tiles, in tile order; absent when a shard's bytes
  // overflow or the layout spans more tiles than the program. Unlike the
  // rows, kept across the analyses sharing the workspace: the liveness
  // variants of one candidate, and the candidates of one generation, store
  // the same types over and over. Emptied whole for a program of another
  // tile count, and once it holds `kept_tile_shards` entries.
  vyr_support::HashMap<TensorType, std::optional<std::vector<std::pair<uint16_t, uint64_t>>>> type_shards;
  uint16_t type_shard_tiles = 0;
  size_t type_shard_entries = 0;
  // Rows by the fixed hash of their key, kept across analyses like
  // `type_shards`: every liveness variant of a candidate sizes the same
  // values again, and the candidates of one generation mostly store the
  // same values too. Only rows that could be sized are kept. Emptied whole
  // for a program of another tile count, and once it holds
  // `kept_tile_shards` tile entries.
  std::unordered_map<uint64_t, std::vector<KeptRow>> kept_rows;
  uint16_t kept_row_tiles = 0;
  size_t kept_row_entries = 0;
  std::vector<uint32_t> group_row;
  std::vector<uint8_t> group_row_owned;
  // Per device tile.
  std::vector<MemoryUsage> current;
  std::vector<MemoryUsage> resident_usage;
  std::vector<MemoryUsage> share;
  std::vector<MemoryUsage> usage;
  std::vector<MemoryUsage> report;
  std::vector<uint64_t> tile_shards;
  // Groups whose live flag differs from their accounted flag.
  std::vector<uint32_t> changed;
  // Groups ordered by last step.
  std::vector<uint32_t> by_last;
  // Max-heaps of (shard bytes, group) of live standard-class groups, all and
  // non-resident ones; dead groups are dropped when they reach the top.
  std::vector<std::pair<uint64_t, uint32_t>> standard_heap;
  std::vector<std::pair<uint64_t, uint32_t>> nonresident_heap;
  // The live flag of every value: true only at live group representatives.
  std::vector<bool> live_values;

  uint32_t find(uint32_t v) {
    while (group[v] != v) {
      group[v] = group[group[v]];
      v = group[v];
    }
    return v;
  }

  // The smaller representative wins, so a group is named by its smallest
  // value identifier.
  void merge(MidValueId a, MidValueId b) {
    const uint32_t x = find(a.value);
    const uint32_t y = find(b.value);
    if (x < y) {
      group[y] = x;
    } else {
      group[x] = y;
    }
  }

  // A new all-zero row.
  uint32_t new_row(size_t tiles) {
    rows.resize(rows.size() + tiles, 0);
    row_max.push_back(0);
    return static_cast<uint32_t>(row_max.size() - 1);
  }
  std::span<uint64_t> row_of(uint32_t r, size_t tiles) { return {rows.data() + size_t{r} * tiles, tiles}; }
  std::span<uint64_t> bytes_of(uint32_t g, size_t tiles) { return row_of(group_row[g], tiles); }

  void push_live(std::vector<std::pair<uint64_t, uint32_t>>& heap, uint32_t g) {
    heap.emplace_back(shard[g], g);
    std::push_heap(heap.begin(), heap.end());
  }

  uint64_t largest_live(std::vector<std::pair<uint64_t, uint32_t>>& heap) {
    while (!heap.empty() && !live[heap.front().second]) {
      std::pop_heap(heap.begin(), heap.end());
      heap.pop_back();
    }
    return heap.empty() ? 0 : heap.front().first;
  }

  void make_live(uint32_t g) {
    if (live[g]) return;
    live[g] = 1;
    live_values[g] = true;
    if (live[g] != accounted[g]) changed.push_back(g);
    if (memory_class[g] == MemoryClass::Vyr21Standard) {
      push_live(standard_heap, g);
      if (!resident[g]) push_live(nonresident_heap, g);
    }
  }

  void make_dead(uint32_t g) {
    if (!live[g]) return;
    live[g] = 0;
    live_values[g] = false;
    if (live[g] != accounted[g]) changed.push_back(g);
  }
};

namespace {

void flatten(std::span<const MidOperation> operations, uint64_t count,
             std::vector<std::pair<const MidOperation*, uint64_t>>& steps) {
  for (const MidOperation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      flatten(repeat->repeat.body.operations, saturating_mul<uint64_t>(count, repeat->repeat.count), steps);
    }
    steps.emplace_back(&operation, count);
  }
}

// Joins the values that share storage; false when a repeat has an empty
// iterated sequence.
bool join_storage(Workspace& w) {
  for (const auto& [operation, count] : w.steps) {
    for (const auto& [result, input] : operation->output_aliases) {
      w.merge(operation->results[result], operation->inputs[input]);
    }
    const auto* repeat = operation->kind.get_if<MidOperationKind::Repeat>();
    if (!repeat) continue;
    const auto& inputs = operation->inputs;
    const auto& results = operation->results;
    const auto& arguments = repeat->repeat.body.arguments;
    for (size_t k = 0; k < std::min(inputs.size(), arguments.size()); ++k) w.merge(arguments[k], inputs[k]);
    for (size_t k = 0; k < std::min(inputs.size(), results.size()); ++k) w.merge(results[k], inputs[k]);
    const size_t sequences = arguments.size() > inputs.size() ? arguments.size() - inputs.size() : 0;
    const auto& iterated = repeat->repeat.iterated_inputs;
    for (size_t k = 0; k < std::min(iterated.size(), sequences); ++k) {
      if (iterated[k].empty()) return false;
      w.merge(arguments[inputs.size() + k], iterated[k].front());
    }
  }
  for (uint32_t v = 0; v < w.group.size(); ++v) w.group[v] = w.find(v);
  return true;
}

// The bytes of every tile of the value's type that holds data on a program of
// `tiles` tiles, in tile order, as `Workspace::type_shards` keeps them; null
// when the value has no storage size.
const std::vector<std::pair<uint16_t, uint64_t>>* type_shards(const MidValue& value, uint16_t tiles, Workspace& w) {
  const auto& type = value.tensor_type;
  if (w.type_shard_tiles != tiles) {
    w.type_shards.clear();
    w.type_shard_entries = 0;
    w.type_shard_tiles = tiles;
  }
  if (const auto found = w.type_shards.find(type); found != w.type_shards.end()) {
    return found->second ? &*found->second : nullptr;
  }
  auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved) {
    // Not kept, so that every analysis that meets it says so.
    VYR_DEBUG(log_target, "invalid mid storage geometry", vyr_support::log::field("value", value.id),
              vyr_support::log::field("tensor", type), vyr_support::log::field("error", resolved.error()));
    return nullptr;
  }
  std::optional<std::vector<std::pair<uint16_t, uint64_t>>> shards;
  if (resolved->tile_count <= tiles) {
    shards.emplace();
    const uint64_t element = type.format.precision.bytes();
    for (uint32_t t = 0; t < resolved->tile_count; ++t) {
      std::optional<uint64_t> shard = checked_mul(resolved->tile_elements(static_cast<uint16_t>(t)), element);
      if (!shard) {
        shards.reset();
        break;
      }
      if (*shard != 0) shards->emplace_back(static_cast<uint16_t>(t), *shard);
    }
  }
  if (w.type_shard_entries >= kept_tile_shards) {
    w.type_shards.clear();
    w.type_shard_entries = 0;
  }
  w.type_shard_entries += shards ? std::max<size_t>(shards->size(), 1) : 1;
  const auto& kept = w.type_shards.emplace(type, std::move(shards)).first->second;
  return kept ? &*kept : nullptr;
}

// Fills a new pooled row with the value's final bytes per device tile; with
// `report`, also the value's shard per tile in `tile_shards`. Absent when the
// value has no storage size.
std::optional<RowStats> value_row(const MidGraph& graph, const MidValue& value, uint64_t extra, uint64_t granule,
                                  uint32_t count, bool report, Workspace& w) {
  const size_t tiles = graph.tile_count;
  const auto* shards = type_shards(value, graph.tile_count, w);
  if (!shards) return std::nullopt;
  if (report) w.tile_shards.assign(tiles, 0);
  RowStats stats{w.new_row(tiles), 0, 0, 0};
  std::span<uint64_t> row = w.row_of(stats.row, tiles);
  for (const auto& [t, shard] : *shards) {
    std::optional<uint16_t> device = value.owners.tile(t, graph.tile_count);
    if (!device) return std::nullopt;
    std::optional<uint64_t> padded = checked_add(shard, extra);
    if (!padded) return std::nullopt;
    std::optional<uint64_t> aligned = checked_align_up(*padded, granule);
    if (!aligned) return std::nullopt;
    std::optional<uint64_t> bytes = checked_mul<uint64_t>(*aligned, count);
    if (!bytes) return std::nullopt;
    row[*device] = std::max(row[*device], *bytes);
    stats.shard = std::max(stats.shard, shard);
    stats.aligned = std::max(stats.aligned, *aligned);
    stats.bytes = std::max(stats.bytes, *bytes);
    if (report) w.tile_shards[*device] = shard;
  }
  w.row_max[stats.row] = stats.bytes;
  return stats;
}

// `value_row` of a value that is not reported, through `Workspace::kept_rows`:
// a kept row is copied into a new pooled row instead of being worked out.
std::optional<RowStats> kept_value_row(const MidGraph& graph, const MidValue& value, const RowKey& key,
                                       Workspace& w) {
  const size_t tiles = graph.tile_count;
  if (w.kept_row_tiles != graph.tile_count) {
    w.kept_rows.clear();
    w.kept_row_entries = 0;
    w.kept_row_tiles = graph.tile_count;
  }
  const uint64_t hash = vyr_support::fixed_hash(key);
  if (const auto found = w.kept_rows.find(hash); found != w.kept_rows.end()) {
    for (const KeptRow& kept : found->second) {
      if (!kept.matches(key)) continue;
      const RowStats stats{w.new_row(tiles), kept.shard, kept.aligned, kept.bytes};
      std::copy(kept.row.begin(), kept.row.end(), w.row_of(stats.row, tiles).begin());
      w.row_max[stats.row] = kept.bytes;
      return stats;
    }
  }
  const std::optional<RowStats> stats = value_row(graph, value, key.extra, key.granule, key.copies, false, w);
  if (!stats) return std::nullopt;
  if (w.kept_row_entries >= kept_tile_shards) {
    w.kept_rows.clear();
    w.kept_row_entries = 0;
  }
  w.kept_row_entries += std::max<size_t>(tiles, 1);
  const std::span<const uint64_t> row = w.row_of(stats->row, tiles);
  w.kept_rows[hash].push_back(KeptRow{value.tensor_type, value.owners, key.extra, key.granule, key.copies,
                                      stats->shard, stats->aligned, stats->bytes,
                                      std::vector<uint64_t>(row.begin(), row.end())});
  return stats;
}

// Sizes every group on every device tile from the values in it, reporting
// each value; false when some value has no storage size. Values of equal
// storage share one row; a group of several values gets a row of its own.
bool size_storage(const MidGraph& graph, const std::map<MidValueId, uint32_t>& copies, const ObserverHooks& hooks,
                  Workspace& w) {
  const size_t tiles = graph.tile_count;
  const bool report = hooks.value != nullptr;
  for (const MidValue& value : graph.values) {
    const uint32_t g = w.group[value.id.value];
    auto entry = copies.find(value.id);
    const uint32_t count = entry == copies.end() ? 1 : entry->second;
    const MemoryClass memory_class = value.tensor_type.format.layout.memory_class;
    w.memory_class[g] = memory_class;
    const uint64_t granule = !w.bank_aligned[g]                           ? 1
                             : memory_class == MemoryClass::Vyr21Standard ? standard_bank_bytes
                                                                          : interleaved_bank_bytes;
    std::optional<RowStats> stats;
    if (report) {
      // Every value's own shards are reported, so none is shared.
      stats = value_row(graph, value, w.extra[g], granule, count, true, w);
    } else {
      const RowKey key{&value.tensor_type, &value.owners, w.extra[g], granule, count};
      auto found = w.value_rows.find(key);
      if (found != w.value_rows.end()) {
        stats = found->second;
      } else {
        stats = kept_value_row(graph, value, key, w);
        if (stats) w.value_rows.emplace(key, *stats);
      }
    }
    if (!stats) return false;

    if (w.group_row[g] == no_row) {
      w.group_row[g] = stats->row;
    } else {
      if (!w.group_row_owned[g]) {
        const uint32_t own = w.new_row(tiles);
        std::span<const uint64_t> shared = w.row_of(w.group_row[g], tiles);
        std::copy(shared.begin(), shared.end(), w.row_of(own, tiles).begin());
        w.row_max[own] = w.row_max[w.group_row[g]];
        w.group_row[g] = own;
        w.group_row_owned[g] = 1;
      }
      std::span<uint64_t> own = w.row_of(w.group_row[g], tiles);
      std::span<const uint64_t> mine = w.row_of(stats->row, tiles);
      for (size_t t = 0; t < tiles; ++t) own[t] = std::max(own[t], mine[t]);
      w.row_max[w.group_row[g]] = std::max(w.row_max[w.group_row[g]], stats->bytes);
    }
    if (report) {
      hooks.value(hooks.self, value, g, stats->shard, stats->aligned, count, stats->bytes, w.tile_shards,
                  w.row_of(stats->row, tiles));
    }
  }
  return true;
}

// The value whose shards a step's scratch follows; absent without results.
std::optional<MidValueId> scratch_anchor(const MidGraph& graph, const MidOperation& operation) {
  if (operation.results.empty()) return std::nullopt;
  const MidValueId result = operation.results[0];
  if (operation.kind.is<MidOperationKind::Copy>() && !operation.inputs.empty() &&
      graph.values[result.index()].tensor_type.format.layout.order.is_row_major()) {
    return operation.inputs[0];
  }
  return result;
}

std::optional<OperationCost> step_cost(const MidGraph& graph, const MidOperation& operation, CopyCostCache& cache) {
  const auto* copy = operation.kind.get_if<MidOperationKind::Copy>();
  if (!copy || !operation.output_windows.empty() || operation.inputs.empty() || operation.results.empty()) {
    return operation_cost(operation, graph.values, graph.tile_count);
  }
  const MidValue& source = graph.values[operation.inputs[0].index()];
  const MidValue& destination = graph.values[operation.results[0].index()];
  CopyCostKey key{vyr_target::Target{}, graph.tile_count, source.tensor_type, source.owners, destination.tensor_type,
                  destination.owners,   copy->mapping,    copy->policy,       copy->packing};
  auto found = cache.entries.find(key);
  if (found != cache.entries.end()) return found->second;
  SharedCopyCosts* shared = cache.shared();
  const uint64_t hash = shared ? vyr_support::fixed_hash(key) : 0;
  if (shared) {
    if (const auto* hit = shared->find_stored(hash, [&](const CopyCostKey& stored) { return stored == key; })) {
      cache.entries.emplace(std::move(key), *hit);
      return *hit;
    }
  }
  std::optional<OperationCost> cost = operation_cost(operation, graph.values, graph.tile_count);
  if (shared) shared->insert(storage::memo::Hashed<CopyCostKey>(key), std::make_shared<const std::optional<OperationCost>>(cost));
  cache.entries.emplace(std::move(key), cost);
  return cost;
}

}  // namespace

bool share_scratch(const MidValue& anchor, const MemoryUsage& scratch, uint16_t tiles, std::span<MemoryUsage> share) {
  auto resolved = anchor.tensor_type.format.layout.resolve(anchor.tensor_type.shape);
  if (!resolved) return false;
  const uint64_t largest = resolved->maximum_tile_elements();
  // An anchor without elements gives no proportion to share by.
  if (largest == 0) return false;
  for (uint32_t t = 0; t < resolved->tile_count; ++t) {
    const uint64_t elements = resolved->tile_elements(static_cast<uint16_t>(t));
    std::optional<uint16_t> device = anchor.owners.tile(static_cast<uint16_t>(t), tiles);
    if (!device || *device >= share.size()) return false;
    std::optional<uint64_t> standard = checked_mul(scratch.standard, elements);
    std::optional<uint64_t> interleaved = checked_mul(scratch.interleaved, elements);
    if (!standard || !interleaved) return false;
    share[*device] =
        MemoryUsage{vyr_support::div_ceil(*standard, largest), vyr_support::div_ceil(*interleaved, largest)};
  }
  return true;
}

namespace {

// The schedule, the storage groups and the GEMM operand marks, with every
// per-value buffer reset; false when a repeat has an empty iterated sequence.
bool prepare(const MidGraph& graph, Workspace& w) {
  const size_t values = graph.values.size();
  w.steps.clear();
  flatten(graph.operations, 1, w.steps);
  w.group.resize(values);
  for (uint32_t v = 0; v < values; ++v) w.group[v] = v;
  if (!join_storage(w)) return false;

  w.bank_aligned.assign(values, 0);
  w.extra.assign(values, 0);
  w.memory_class.assign(values, MemoryClass::Vyr21Standard);
  w.shard.assign(values, 0);
  w.last.assign(values, 0);
  w.live.assign(values, 0);
  w.live_values.assign(values, false);
  w.accounted.assign(values, 0);
  w.resident.assign(values, 0);
  w.rows.clear();
  w.row_max.clear();
  w.value_rows.clear();
  w.group_row.assign(values, no_row);
  w.group_row_owned.assign(values, 0);

  for (const auto& [operation, count] : w.steps) {
    const auto* gemm = operation->kind.get_if<MidOperationKind::Gemm>();
    if (!gemm) continue;
    if (!operation->inputs.empty()) {
      const uint32_t g = w.group[operation->inputs[0].value];
      w.bank_aligned[g] = 1;
      w.extra[g] = gemm_padding_bytes(gemm->multiply);
    }
    if (!operation->results.empty()) w.bank_aligned[w.group[operation->results[0].value]] = 1;
  }
  return true;
}

// The last step at which each group is needed, and the groups in that
// order.
void mark_last_steps(const MidGraph& graph, const std::map<MidValueId, uint32_t>& copies, Workspace& w) {
  const uint64_t step_count = w.steps.size();
  for (uint64_t s = 0; s < step_count; ++s) {
    const MidOperation& operation = *w.steps[s].first;
    for (MidValueId v : operation.inputs) w.last[w.group[v.value]] = s;
    for (MidValueId v : operation.results) w.last[w.group[v.value]] = s;
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
      for (const auto& sequence : repeat->repeat.iterated_inputs) {
        for (MidValueId v : sequence) w.last[w.group[v.value]] = s;
      }
      for (MidValueId v : repeat->repeat.body.yields) w.last[w.group[v.value]] = s;
    }
  }
  for (MidValueId v : graph.outputs) w.last[w.group[v.value]] = step_count;
  for (const auto& input : graph.inputs) {
    if (input.kind == InputKind::Parameter) w.last[w.group[input.value.value]] = step_count;
  }
  for (const auto& [v, count] : copies) {
    if (count > 1) w.last[w.group[v.value]] = step_count;
  }
  w.by_last.clear();
  for (uint32_t v = 0; v < graph.values.size(); ++v) {
    if (w.group[v] == v) w.by_last.push_back(v);
  }
  std::stable_sort(w.by_last.begin(), w.by_last.end(), [&](uint32_t a, uint32_t b) { return w.last[a] < w.last[b]; });
}

// Brings the current usage up to date with the groups that became live or
// died; false when a subtraction would go below zero.
bool account_changes(Workspace& w, size_t tiles) {
  for (uint32_t g : w.changed) {
    const MemoryClass c = w.memory_class[g];
    std::span<const uint64_t> bytes = w.bytes_of(g, tiles);
    if (w.live[g]) {
      for (size_t t = 0; t < tiles; ++t) w.current[t][c] = saturating_add(w.current[t][c], bytes[t]);
    } else {
      for (size_t t = 0; t < tiles; ++t) {
        if (bytes[t] > w.current[t][c]) return false;
        w.current[t][c] -= bytes[t];
      }
    }
    w.accounted[g] = w.live[g];
  }
  w.changed.clear();
  return true;
}

// The state before the first step: parameters resident, every input live.
void start(const MidGraph& graph, const ObserverHooks& hooks, Workspace& w) {
  const size_t tiles = graph.tile_count;
  for (uint32_t v = 0; v < graph.values.size(); ++v) {
    if (w.group[v] == v) w.shard[v] = w.row_max[w.group_row[v]];
  }
  w.current.assign(tiles, MemoryUsage{});
  w.resident_usage.assign(tiles, MemoryUsage{});
  w.share.assign(tiles, MemoryUsage{});
  w.standard_heap.clear();
  w.nonresident_heap.clear();
  w.changed.clear();
  for (const auto& input : graph.inputs) {
    if (input.kind != InputKind::Parameter) continue;
    const uint32_t g = w.group[input.value.value];
    if (w.resident[g]) continue;
    std::span<const uint64_t> bytes = w.bytes_of(g, tiles);
    const MemoryClass c = w.memory_class[g];
    if (hooks.resident) hooks.resident(hooks.self, graph.values[input.value.index()].origin, c, bytes);
    for (size_t t = 0; t < tiles; ++t) w.resident_usage[t][c] = saturating_add(w.resident_usage[t][c], bytes[t]);
    w.resident[g] = 1;
  }
  for (const auto& input : graph.inputs) w.make_live(w.group[input.value.value]);
  // Nothing is accounted yet, so nothing is subtracted.
  account_changes(w, tiles);
}

}  // namespace

std::optional<MidEstimate> analyze(const MidGraph& graph, const std::map<MidValueId, uint32_t>& copies,
                                   const ObserverHooks& hooks, CopyCostCache& cache) {
  if (!cache.workspace_) cache.workspace_ = std::make_unique<Workspace>();
  Workspace& w = *cache.workspace_;
  const size_t tiles = graph.tile_count;
  if (!prepare(graph, w)) return std::nullopt;
  if (!size_storage(graph, copies, hooks, w)) return std::nullopt;
  mark_last_steps(graph, copies, w);
  start(graph, hooks, w);

  MemoryPeaks peaks;
  uint64_t total_cycles = 0;
  uint64_t total_exchange = 0;
  if (tiles > 0) {
    peaks.maximum_standard_allocation = w.largest_live(w.standard_heap);
    for (const MemoryUsage& u : w.current) {
      peaks.standard = std::max(peaks.standard, u.standard);
      peaks.interleaved = std::max(peaks.interleaved, u.interleaved);
      peaks.total = std::max(peaks.total, total(u));
    }
  }
  if (hooks.nonresident) {
    w.report.resize(tiles);
    for (size_t t = 0; t < tiles; ++t) w.report[t] = subtract(w.current[t], w.resident_usage[t]);
    hooks.nonresident(hooks.self, w.report, w.largest_live(w.nonresident_heap));
  }

  bool shared = false;  // some share is nonzero
  size_t next_death = 0;
  for (uint64_t s = 0; s < w.steps.size(); ++s) {
    const auto& [operation, count] = w.steps[s];
    for (MidValueId v : operation->inputs) w.make_live(w.group[v.value]);
    for (MidValueId v : operation->results) w.make_live(w.group[v.value]);

    std::optional<OperationCost> cost = step_cost(graph, *operation, cache);
    if (!cost) return std::nullopt;
    VYR_DEBUG(log_target, "estimated mid operation", vyr_support::log::field("index", s),
              vyr_support::log::field("source", operation->source), vyr_support::log::field("count", count),
              vyr_support::log::field("cycles", cost->cost.cycles),
              vyr_support::log::field("exchange", cost->cost.exchange));
    total_cycles = saturating_add(total_cycles, saturating_mul(cost->cost.cycles, count));
    total_exchange = saturating_add(total_exchange, saturating_mul(cost->cost.exchange, count));
    peaks.exchange_rows = saturating_add(peaks.exchange_rows, cost->exchange_rows);
    const uint64_t step_allocation = std::max(cost->scratch.standard, w.largest_live(w.standard_heap));

    if (!account_changes(w, tiles)) return std::nullopt;

    if (shared) {
      std::fill(w.share.begin(), w.share.end(), MemoryUsage{});
      shared = false;
    }
    if (cost->scratch != MemoryUsage{}) {
      std::optional<MidValueId> anchor = scratch_anchor(graph, *operation);
      if (!anchor || !share_scratch(graph.values[anchor->index()], cost->scratch, graph.tile_count, w.share)) {
        return std::nullopt;
      }
      shared = true;
    }

    // Step usage: current usage plus the scratch shares. The per-tile list
    // is only built for observers that read it.
    const bool listed = hooks.nonresident || hooks.step;
    if (listed) w.usage.resize(tiles);
    MemoryUsage step_peak;
    uint64_t step_total = 0;
    size_t busiest = 0;
    for (size_t t = 0; t < tiles; ++t) {
      const MemoryUsage u = shared ? add(w.current[t], w.share[t]) : w.current[t];
      if (listed) w.usage[t] = u;
      step_peak.standard = std::max(step_peak.standard, u.standard);
      step_peak.interleaved = std::max(step_peak.interleaved, u.interleaved);
      if (total(u) >= step_total) {
        step_total = total(u);
        busiest = t;
      }
    }
    if (hooks.nonresident) {
      w.report.resize(tiles);
      for (size_t t = 0; t < tiles; ++t) w.report[t] = subtract(w.usage[t], w.resident_usage[t]);
      hooks.nonresident(hooks.self, w.report, std::max(w.largest_live(w.nonresident_heap), cost->scratch.standard));
    }
    if (hooks.step) {
      hooks.step(hooks.self, s, *operation, count, w.live_values, cost->scratch,
                 tiles > 0 ? w.usage[busiest] : MemoryUsage{}, w.usage, w.share);
    }
    if (tiles > 0) {
      peaks.maximum_standard_allocation = std::max(peaks.maximum_standard_allocation, step_allocation);
      peaks.standard = std::max(peaks.standard, step_peak.standard);
      peaks.interleaved = std::max(peaks.interleaved, step_peak.interleaved);
      peaks.total = std::max(peaks.total, step_total);
    }
    while (next_death < w.by_last.size() && w.last[w.by_last[next_death]] <= s) w.make_dead(w.by_last[next_death++]);
  }

  return MidEstimate{ProgramCycles{total_cycles, total_exchange}, peaks};
}

}  // namespace detail

void CopyCostKey::hash_append(vyr_support::SipHasher13& h) const {
  target.hash_append(h);
  h.write_int(tiles);
  source_type.hash_append(h);
  source_owners.hash_append(h);
  destination_type.hash_append(h);
  destination_owners.hash_append(h);
  mapping.hash_append(h);
  h.write_int(static_cast<uint8_t>(policy));
  h.write_int(static_cast<uint8_t>(packing));
}

CopyCostCache::CopyCostCache() : workspace_(std::make_unique<detail::Workspace>()) {}
CopyCostCache::CopyCostCache(SharedCopyCosts* shared) : workspace_(std::make_unique<detail::Workspace>()), shared_(shared) {}
CopyCostCache::~CopyCostCache() = default;
CopyCostCache::CopyCostCache(CopyCostCache&&) noexcept = default;
CopyCostCache& CopyCostCache::operator=(CopyCostCache&&) noexcept = default;

bool refresh_estimates(MidGraph& graph) {
  if (!graph.validate()) return false;
  MemoryObserver observer;
  CopyCostCache cache;
  std::optional<MidEstimate> estimate = analyze_observed(graph, {}, observer, cache);
  if (!estimate) return false;
  graph.estimate = *estimate;
  return true;
}

}  // namespace vyr_codegen::estimate::mid

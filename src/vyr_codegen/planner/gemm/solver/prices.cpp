/*
 * Caches per-type figures and conversion costs for the GEMM solver, so each is computed once and
 * then shared by every thread. `PriceMemo::price` looks a whole type up once and returns its
 * `TypePrice` record, which carries an id. Later figures are cached in atomic slots on that
 * record. Conversions are found by the pair of ids: first among the target record's few kept
 * sources, then in `conversions_`. `Bound` lets a conversion read the figures of the two records
 * it already holds instead of looking either type up again.
 */
#include "vyr_codegen/planner/gemm/solver/prices.hpp"

#include <memory>

#include "vyr_codegen/estimate/tensor.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"

namespace vyr_codegen::planner::gemm::solver {

namespace {

// A shard figure, shared.
std::shared_ptr<const std::optional<uint64_t>> shared(std::optional<uint64_t> figure) {
  return std::make_shared<const std::optional<uint64_t>>(figure);
}

// The stored value of the pair of records' ids, or null.
template <class V>
const V* by_ids(storage::memo::Memo<std::pair<uint32_t, uint32_t>, V>& memo, const TypePrice& from,
                const TypePrice& to) {
  // The hash of the pair of ids, as `Hashed` computes it.
  const uint64_t hash = vyr_support::fixed_hash(from.id, to.id);
  // The match checks both ids in order, so (a, b) and (b, a) are separate entries: a conversion's
  // direction matters.
  return memo.find_stored(hash, [&](const std::pair<uint32_t, uint32_t>& stored) {
    return stored.first == from.id && stored.second == to.id;
  });
}

}  // namespace

// The figures of one conversion, read from the records of its two types
// instead of looking either type up again.
class PriceMemo::Bound final : public ConversionFigures {
 public:
  // Holds references only, so it must not outlive the call that builds it; both users keep it as a
  // local for one solver call.
  Bound(PriceMemo& memo, const TensorType& from, const TypePrice& from_price, const TensorType& to,
        const TypePrice& to_price)
      : memo_(memo), from_(from), to_(to), from_price_(from_price), to_price_(to_price) {}

  uint64_t shard_bytes(const TensorType& type) override { return record(type).bytes; }
  std::optional<uint64_t> unpacking(const TensorType& from) override { return memo_.unpacking(record(from)); }
  std::optional<uint64_t> gathering(const TensorType& from) override { return memo_.gathering(record(from)); }
  std::optional<uint64_t> packing(const TensorType& to) override { return memo_.packing(record(to)); }

 private:
  // The conversion asks about its own two types only; any other type is
  // looked up.
  const TypePrice& record(const TensorType& type) {
    // Compares addresses, not values. An equal type at another address still reaches the same
    // record through `memo_.price`, only with one more lookup.
    if (&type == &from_) return from_price_;
    if (&type == &to_) return to_price_;
    return memo_.price(type);
  }

  PriceMemo& memo_;
  const TensorType& from_;
  const TensorType& to_;
  const TypePrice& from_price_;
  const TypePrice& to_price_;
};

void ShardOrder::hash_append(vyr_support::SipHasher13& h) const {
  vyr_support::hash_append(h, precision);
  vyr_support::hash_append(h, order);
  vyr_support::hash_append(h, extents);
}

// `slot.state` moves from 0 to 1 (no figure) or to 2 (`value` holds it). Racing threads may both
// compute, but they store the same answer, so the slot ends up the same whichever thread wins.
std::optional<uint64_t> PriceMemo::per_shard(Memo<ShardOrder, std::optional<uint64_t>>& memo, const TypePrice& price,
                                             TypePrice::Figure& slot, ShardFigure figure) {
  // The acquire load pairs with the release store of the state below, so a reader that sees 2 also
  // sees the value stored before it.
  const uint8_t known = slot.state.load(std::memory_order_acquire);
  if (known == 1) return std::nullopt;
  if (known == 2) return slot.value.load(std::memory_order_relaxed);
  const auto found = [&]() -> std::optional<uint64_t> {
    // A type without priced extents has no figure; the caller then records state 1 so the question
    // is not asked again.
    if (!price.extents) return std::nullopt;
    const TensorType& type = price.type();
    storage::memo::Hashed<ShardOrder> key(ShardOrder{type.format.precision, type.format.layout.order, *price.extents});
    // A stored `std::nullopt` is still a hit; it is returned and becomes state 1 in the slot.
    if (const auto* hit = memo.find_stored(key.hash, [&](const ShardOrder& stored) { return stored == key.key; })) {
      return *hit;
    }
    // Computed from the key alone, so the stored figure is the same whichever
    // type of the key asks first.
    const tensor::layout::TensorFormat format{key.key.precision,
                                              Layout{key.key.order, {}, tensor::layout::MemoryClass::Vyr21Standard}};
    // The format's other fields are fixed rather than taken from the type. Two types with the same
    // precision, order and extents but different memory classes therefore get one figure.
    const std::optional<uint64_t> value = figure(format, key.key.extents);
    // `insert` returns the stored value, which is another thread's when that thread inserted
    // first.
    return *memo.insert(std::move(key), shared(value));
  }();
  if (found) slot.value.store(*found, std::memory_order_relaxed);
  slot.state.store(found ? 2 : 1, std::memory_order_release);
  return found;
}

// Every field except the cached figures is set here and never written again, so these fields are
// read without atomics.
TypePrice::TypePrice(uint32_t id, std::shared_ptr<const TensorType> type)
    : id(id),
      bytes(estimate::maximum_shard_bytes(*type)),
      memory_class(type->format.layout.memory_class),
      extents(mid::OperandWindow{}.local_extents(*type, false)),
      type_(std::move(type)) {}

// Scans the `kKeptSources` places in turn. A non-null result may point at `std::nullopt`, meaning
// the conversion is known to be impossible.
const std::optional<ConversionCost>* TypePrice::kept_source(uint32_t from) const {
  for (const KeptSource& kept : sources_) {
    if (kept.from.load(std::memory_order_acquire) == from) return kept.cost.load(std::memory_order_relaxed);
  }
  return nullptr;
}

// Claims the first place whose `cost` is still null. Once every place is taken, further sources
// are simply not kept and are found in `conversions_` instead.
void TypePrice::keep_source(uint32_t from, const std::optional<ConversionCost>* cost) const {
  for (KeptSource& kept : sources_) {
    const std::optional<ConversionCost>* taken = nullptr;
    if (kept.cost.compare_exchange_strong(taken, cost, std::memory_order_relaxed)) {
      kept.from.store(from, std::memory_order_release);
      return;
    }
    // Another thread took the place; when for the same source, it is kept.
    if (kept.from.load(std::memory_order_acquire) == from) return;
  }
}

// Lookup is by full type equality under the type's hash. Ids come from a counter starting at 0, so
// each record inserted gets a distinct id.
const TypePrice& PriceMemo::price(const TensorType& type) {
  const uint64_t hash = vyr_support::fixed_hash(type);
  if (const TypePrice* hit = prices_.find_stored(hash, [&](const SharedType& stored) { return *stored.type == type; })) {
    return *hit;
  }
  // The id of a record that loses the race to insert goes unused.
  auto shared_type = std::make_shared<const TensorType>(type);
  auto record = std::make_shared<const TypePrice>(next_id_.fetch_add(1, std::memory_order_relaxed), shared_type);
  return *prices_.insert(storage::memo::Hashed<SharedType>(SharedType{std::move(shared_type)}), std::move(record));
}

uint64_t PriceMemo::shard_bytes(const TensorType& type) { return price(type).bytes; }

std::optional<uint64_t> PriceMemo::unpacking(const TensorType& from) { return unpacking(price(from)); }
std::optional<uint64_t> PriceMemo::gathering(const TensorType& from) { return gathering(price(from)); }
std::optional<uint64_t> PriceMemo::packing(const TensorType& to) { return packing(price(to)); }

std::optional<uint64_t> PriceMemo::unpacking(const TypePrice& price) {
  return per_shard(shard_unpacking_, price, price.unpacking_, shard_unpacking_cycles);
}

std::optional<uint64_t> PriceMemo::gathering(const TypePrice& price) {
  return per_shard(shard_gathering_, price, price.gathering_, shard_gathering_cycles);
}

std::optional<uint64_t> PriceMemo::packing(const TypePrice& price) {
  return per_shard(shard_packing_, price, price.packing_, shard_packing_cycles);
}

const std::optional<std::vector<ShardExtent>>& PriceMemo::priced_extents(const TensorType& type) {
  return price(type).extents;
}

bool PriceMemo::word_aligned(const TensorType& type) { return word_aligned(type, price(type)); }

bool PriceMemo::word_aligned(const TensorType& type, const TypePrice& price) {
  // Relaxed ordering is enough here: the byte is the whole answer, and racing threads store the
  // same value.
  const uint8_t known = price.aligned_.load(std::memory_order_relaxed);
  if (known != 0) return known == 2;
  const bool aligned = word_aligned_shards(type);
  price.aligned_.store(aligned ? 2 : 1, std::memory_order_relaxed);
  return aligned;
}

bool PriceMemo::fills_every_tile(const Layout& layout, const tensor::TensorShape& shape) {
  // The hash of the pair, as `Hashed` computes it, without building the pair.
  const uint64_t hash = vyr_support::fixed_hash(layout, shape);
  const auto matches = [&](const std::pair<Layout, tensor::TensorShape>& stored) {
    return stored.first == layout && stored.second == shape;
  };
  // Keyed on layout and shape, not on record ids, because callers pass a layout and shape rather
  // than a type.
  if (const bool* hit = fills_.find_stored(hash, matches)) return *hit;
  const bool fills = gemm::fills_every_tile(layout, shape);
  return *fills_.insert(storage::memo::Hashed<std::pair<Layout, tensor::TensorShape>>({layout, shape}),
                        std::make_shared<const bool>(fills));
}

std::optional<ConversionCost> PriceMemo::conversion(const TensorType& from, const TensorType& to) {
  return conversion(from, price(from), to, price(to));
}

std::optional<ConversionCost> PriceMemo::conversion(const TensorType& from, const TypePrice& from_price,
                                                    const TensorType& to, const TypePrice& to_price) {
  // Equal ids are equal types, which convert for nothing.
  if (from_price.id == to_price.id) return ConversionCost{};
  // The kept source needs no hashing, so it is tried before `conversions_`.
  if (const auto* kept = to_price.kept_source(from_price.id)) return *kept;
  const std::optional<ConversionCost>* stored = by_ids(conversions_, from_price, to_price);
  if (!stored) {
    Bound figures(*this, from, from_price, to, to_price);
    // A `std::nullopt` cost is stored too, so an impossible conversion is not solved again.
    const auto cost = solver::conversion(from, to, tile_mapping_, figures);
    // Every entry is kept, so the stored cost lives as long as the memo.
    stored = conversions_
                 .insert(storage::memo::Hashed<std::pair<uint32_t, uint32_t>>({from_price.id, to_price.id}),
                         std::make_shared<const std::optional<ConversionCost>>(cost))
                 .get();
  }
  // The pointer stays valid because `conversions_` never drops entries.
  to_price.keep_source(from_price.id, stored);
  return *stored;
}

ConversionCost PriceMemo::conversion_floor(const TensorType& from, const TypePrice& from_price, const TensorType& to,
                                           const TypePrice& to_price) {
  if (from_price.id == to_price.id) return ConversionCost{};
  // Only a known, possible cost stands in for the floor. A kept `std::nullopt` falls through, and
  // the floor is computed instead.
  if (const auto* kept = to_price.kept_source(from_price.id); kept && *kept) return **kept;
  if (const auto* hit = by_ids(conversions_, from_price, to_price); hit && *hit) return **hit;
  // Floors live apart from full costs, so a later full `conversion` call still solves and stores
  // the real cost.
  if (const auto* hit = by_ids(floors_, from_price, to_price)) return *hit;
  Bound figures(*this, from, from_price, to, to_price);
  const ConversionCost floor = solver::conversion_floor(from, to, tile_mapping_, figures);
  return *floors_.insert(storage::memo::Hashed<std::pair<uint32_t, uint32_t>>({from_price.id, to_price.id}),
                         std::make_shared<const ConversionCost>(floor));
}

}  // namespace vyr_codegen::planner::gemm::solver

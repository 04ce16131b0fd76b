#include "vyr_codegen/planner/gemm/solver/prices.hpp"

#include <memory>

#include "vyr_codegen/estimate/tensor.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"

namespace vyr_codegen::planner::gemm::solver {

namespace {

// The stored value for the type, made by `make` (a shared pointer to it) on
// its first request; the memo keeps every entry, so the value lives as long
// as the memo. A thread that loses the race to insert gets the winner's.
template <class V, class Make>
const V& per_type(storage::memo::Memo<TensorType, V>& memo, const TensorType& type, Make make) {
  const uint64_t hash = vyr_support::fixed_hash(type);
  if (const V* hit = memo.find_stored(hash, [&](const TensorType& stored) { return stored == type; })) return *hit;
  return *memo.insert(storage::memo::Hashed<TensorType>(type), make());
}

// A shard figure, shared.
std::shared_ptr<const std::optional<uint64_t>> shared(std::optional<uint64_t> figure) {
  return std::make_shared<const std::optional<uint64_t>>(figure);
}

}  // namespace

void ShardOrder::hash_append(vyr_support::SipHasher13& h) const {
  vyr_support::hash_append(h, precision);
  vyr_support::hash_append(h, order);
  vyr_support::hash_append(h, extents);
}

std::optional<uint64_t> PriceMemo::per_shard(Memo<ShardOrder, std::optional<uint64_t>>& memo, const TensorType& type,
                                             ShardFigure figure) {
  const auto& extents = priced_extents(type);
  if (!extents) return std::nullopt;
  storage::memo::Hashed<ShardOrder> key(ShardOrder{type.format.precision, type.format.layout.order, *extents});
  if (const auto* hit = memo.find_stored(key.hash, [&](const ShardOrder& stored) { return stored == key.key; })) {
    return *hit;
  }
  // Computed from the key alone, so the stored figure is the same whichever
  // type of the key asks first.
  const tensor::layout::TensorFormat format{key.key.precision,
                                            Layout{key.key.order, {}, tensor::layout::MemoryClass::Vyr21Standard}};
  const std::optional<uint64_t> value = figure(format, key.key.extents);
  return *memo.insert(std::move(key), shared(value));
}

TypePrice::TypePrice(uint32_t id, std::shared_ptr<const TensorType> type)
    : id(id),
      bytes(estimate::maximum_shard_bytes(*type)),
      memory_class(type->format.layout.memory_class),
      extents(mid::OperandWindow{}.local_extents(*type, false)),
      type_(std::move(type)) {}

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

std::optional<uint64_t> PriceMemo::unpacking(const TensorType& from) {
  return per_type(unpacking_, from, [&] { return shared(per_shard(shard_unpacking_, from, shard_unpacking_cycles)); });
}

std::optional<uint64_t> PriceMemo::gathering(const TensorType& from) {
  return per_type(gathering_, from, [&] { return shared(per_shard(shard_gathering_, from, shard_gathering_cycles)); });
}

std::optional<uint64_t> PriceMemo::packing(const TensorType& to) {
  return per_type(packing_, to, [&] { return shared(per_shard(shard_packing_, to, shard_packing_cycles)); });
}

const std::optional<std::vector<ShardExtent>>& PriceMemo::priced_extents(const TensorType& type) {
  return price(type).extents;
}

bool PriceMemo::word_aligned(const TensorType& type) { return word_aligned(type, price(type)); }

bool PriceMemo::word_aligned(const TensorType& type, const TypePrice& price) {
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
  // The hash of the pair of ids, as `Hashed` computes it.
  const uint64_t hash = vyr_support::fixed_hash(from_price.id, to_price.id);
  const auto matches = [&](const std::pair<uint32_t, uint32_t>& stored) {
    return stored.first == from_price.id && stored.second == to_price.id;
  };
  if (const auto* hit = conversions_.find_stored(hash, matches)) return *hit;
  const auto cost = solver::conversion(from, to, tile_mapping_, *this);
  return *conversions_.insert(storage::memo::Hashed<std::pair<uint32_t, uint32_t>>({from_price.id, to_price.id}),
                              std::make_shared<const std::optional<ConversionCost>>(cost));
}

}  // namespace vyr_codegen::planner::gemm::solver

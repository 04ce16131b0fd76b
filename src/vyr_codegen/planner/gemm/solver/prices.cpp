#include "vyr_codegen/planner/gemm/solver/prices.hpp"

#include <memory>

#include "vyr_codegen/estimate/tensor.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"

namespace vyr_codegen::planner::gemm::solver {

namespace {

// The stored value for the type, computed by `make` on its first request;
// the memo keeps every entry, so the value lives as long as the memo.
template <class V, class Make>
const V& per_type(storage::memo::Memo<TensorType, V>& memo, const TensorType& type, Make make) {
  const uint64_t hash = vyr_support::fixed_hash(type);
  if (const V* hit = memo.find_stored(hash, [&](const TensorType& stored) { return stored == type; })) return *hit;
  return *memo.insert(storage::memo::Hashed<TensorType>(type), std::make_shared<const V>(make()));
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
  return *memo.insert(std::move(key), std::make_shared<const std::optional<uint64_t>>(value));
}

uint64_t PriceMemo::shard_bytes(const TensorType& type) {
  return per_type(bytes_, type, [&] { return estimate::maximum_shard_bytes(type); });
}

std::optional<uint64_t> PriceMemo::unpacking(const TensorType& from) {
  return per_type(unpacking_, from, [&] { return per_shard(shard_unpacking_, from, shard_unpacking_cycles); });
}

std::optional<uint64_t> PriceMemo::gathering(const TensorType& from) {
  return per_type(gathering_, from, [&] { return per_shard(shard_gathering_, from, shard_gathering_cycles); });
}

std::optional<uint64_t> PriceMemo::packing(const TensorType& to) {
  return per_type(packing_, to, [&] { return per_shard(shard_packing_, to, shard_packing_cycles); });
}

const std::optional<std::vector<ShardExtent>>& PriceMemo::priced_extents(const TensorType& type) {
  return per_type(extents_, type, [&] { return mid::OperandWindow{}.local_extents(type, false); });
}

bool PriceMemo::word_aligned(const TensorType& type) {
  return per_type(aligned_, type, [&] { return word_aligned_shards(type); });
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
  // The hash of the pair, as `Hashed` computes it, without building the pair.
  const uint64_t hash = vyr_support::fixed_hash(from, to);
  const auto matches = [&](const std::pair<TensorType, TensorType>& stored) {
    return stored.first == from && stored.second == to;
  };
  if (const auto* hit = conversions_.find_stored(hash, matches)) return *hit;
  const auto cost = solver::conversion(from, to, tile_mapping_, *this);
  return *conversions_.insert(storage::memo::Hashed<std::pair<TensorType, TensorType>>({from, to}),
                              std::make_shared<const std::optional<ConversionCost>>(cost));
}

}  // namespace vyr_codegen::planner::gemm::solver

// The per-type figures the solver asks for over and over: one tensor type
// recurs in the choices of many grids, staging options, tasks and layout
// triples, and each figure resolves the layout over every tile. One memo
// serves every task of a GEMM's generation from any thread; each answer is
// what the plain function returns, whichever thread computed it first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/planner/gemm/solver/conversion.hpp"
#include "vyr_codegen/storage/memo.hpp"

namespace vyr_codegen::planner::gemm::solver {

using tensor::layout::ElementOrder;
using tensor::layout::Layout;
using tensor::layout::Precision;
using tensor::layout::ShardExtent;

// What the rearrangement and gathering figures of a type read: its
// precision, element order and priced shard extents. The solver's types
// differ mostly in how tile groups are numbered and replicated, which
// leaves many of them with one shard and one order.
struct ShardOrder {
  Precision precision;
  ElementOrder order;
  std::vector<ShardExtent> extents;

  bool operator==(const ShardOrder&) const = default;
  void hash_append(vyr_support::SipHasher13& h) const;
};

// The figures of one type every choice asks for, computed once when the type
// is first met. The memo hands out one record per distinct type, so two
// records are the same type exactly when their ids are equal: the solver
// compares and pairs types by id instead of hashing and comparing them.
class TypePrice {
 public:
  TypePrice(uint32_t id, std::shared_ptr<const TensorType> type);
  TypePrice(const TypePrice&) = delete;
  TypePrice& operator=(const TypePrice&) = delete;

  // The type itself, shared with the memo's key: a record alone stands for
  // its type.
  const TensorType& type() const { return *type_; }

  uint32_t id;
  // `estimate::maximum_shard_bytes`.
  uint64_t bytes;
  tensor::layout::MemoryClass memory_class;
  // The largest shard's extents, as the cost models price a shard.
  std::optional<std::vector<ShardExtent>> extents;

  // How many conversions into the type its record keeps by source id.
  static constexpr size_t kKeptSources = 4;

 private:
  friend class PriceMemo;

  // A conversion into the type from the type of id `from`, kept in its
  // record: a type is mostly converted into from a few others (an operand's
  // stored types into a kernel layout), which then find the cost here
  // instead of looking the pair up. `cost` points into the memo's stored
  // costs; it is set before `from`, which a reader loads first.
  struct KeptSource {
    static constexpr uint32_t kNone = static_cast<uint32_t>(-1);
    std::atomic<uint32_t> from{kNone};
    std::atomic<const std::optional<ConversionCost>*> cost{nullptr};
  };

  // The kept conversion from id `from`, or null.
  const std::optional<ConversionCost>* kept_source(uint32_t from) const;
  // Keeps `cost` as the conversion from id `from` while a place is free;
  // the first thread to take a place fills it.
  void keep_source(uint32_t from, const std::optional<ConversionCost>* cost) const;

  // A per-shard figure of the type, kept in its record once computed, so a
  // conversion reads it without looking the type up again. Threads that race
  // compute the same answer; the value is written before the state.
  struct Figure {
    // 0 not yet, 1 none, 2 `value`.
    std::atomic<uint8_t> state{0};
    std::atomic<uint64_t> value{0};
  };

  std::shared_ptr<const TensorType> type_;
  // `word_aligned_shards`, computed on first request: 0 not yet, 1 no,
  // 2 yes. Threads that race compute the same answer.
  mutable std::atomic<uint8_t> aligned_{0};
  mutable Figure unpacking_;
  mutable Figure gathering_;
  mutable Figure packing_;
  mutable std::array<KeptSource, kKeptSources> sources_;
};

class PriceMemo final : public ConversionFigures {
 public:
  // `tile_mapping` is passed to every conversion, as `conversion` takes it.
  explicit PriceMemo(bool tile_mapping) : tile_mapping_(tile_mapping) {}

  // The type's record: one lookup of the whole type, after which its figures
  // and its conversions are found by id.
  const TypePrice& price(const TensorType& type);

  // `estimate::maximum_shard_bytes`.
  uint64_t shard_bytes(const TensorType& type) override;
  // `unpacking_cycles`, `gathering_cycles` and `packing_cycles`: a
  // conversion's figures of one type, shared by its conversions to and from
  // every other type.
  std::optional<uint64_t> unpacking(const TensorType& from) override;
  std::optional<uint64_t> gathering(const TensorType& from) override;
  std::optional<uint64_t> packing(const TensorType& to) override;
  // The largest shard's extents, as the cost models price a shard. The
  // reference stays valid while the memo lives.
  const std::optional<std::vector<ShardExtent>>& priced_extents(const TensorType& type);
  // `word_aligned_shards`.
  bool word_aligned(const TensorType& type);
  // The same of a type and its record.
  bool word_aligned(const TensorType& type, const TypePrice& price);
  // `fills_every_tile`.
  bool fills_every_tile(const Layout& layout, const tensor::TensorShape& shape);
  // `conversion(from, to, tile_mapping)`.
  std::optional<ConversionCost> conversion(const TensorType& from, const TensorType& to);
  // The same of two types and their records.
  std::optional<ConversionCost> conversion(const TensorType& from, const TypePrice& from_price, const TensorType& to,
                                           const TypePrice& to_price);
  // `conversion_floor(from, to, tile_mapping)` of two types and their
  // records: the cost itself when it is known already.
  ConversionCost conversion_floor(const TensorType& from, const TypePrice& from_price, const TensorType& to,
                                  const TypePrice& to_price);

 private:
  class Bound;

  // The per-shard figures of a record.
  std::optional<uint64_t> unpacking(const TypePrice& price);
  std::optional<uint64_t> gathering(const TypePrice& price);
  std::optional<uint64_t> packing(const TypePrice& price);

  // Every entry is kept (no limit), so stored values never move or go.
  static constexpr size_t kUnlimited = static_cast<size_t>(-1);
  template <class K, class V>
  using Memo = storage::memo::Memo<K, V>;

  using ShardFigure = std::optional<uint64_t> (*)(const tensor::layout::TensorFormat&, std::span<const ShardExtent>);
  // `figure` of the record's shard, kept in `slot` and shared by every type
  // of the same `ShardOrder`; nothing when the type has no priced extents.
  static std::optional<uint64_t> per_shard(Memo<ShardOrder, std::optional<uint64_t>>& memo, const TypePrice& price,
                                           TypePrice::Figure& slot, ShardFigure figure);

  // A type held by its record and its key alike.
  struct SharedType {
    std::shared_ptr<const TensorType> type;

    bool operator==(const SharedType& other) const { return *type == *other.type; }
    // As the type itself hashes, so a lookup hashes the plain type.
    void hash_append(vyr_support::SipHasher13& h) const { vyr_support::hash_append(h, *type); }
  };

  bool tile_mapping_;
  std::atomic<uint32_t> next_id_{0};
  Memo<SharedType, TypePrice> prices_{kUnlimited};
  Memo<ShardOrder, std::optional<uint64_t>> shard_unpacking_{kUnlimited};
  Memo<ShardOrder, std::optional<uint64_t>> shard_gathering_{kUnlimited};
  Memo<ShardOrder, std::optional<uint64_t>> shard_packing_{kUnlimited};
  Memo<std::pair<Layout, tensor::TensorShape>, bool> fills_{kUnlimited};
  // By the ids of the two types.
  Memo<std::pair<uint32_t, uint32_t>, std::optional<ConversionCost>> conversions_{kUnlimited};
  // The floors of conversions not priced in full, by the ids of the two
  // types: a floor resolves both layouts, and tasks ask for one many times.
  Memo<std::pair<uint32_t, uint32_t>, ConversionCost> floors_{kUnlimited};
};

}  // namespace vyr_codegen::planner::gemm::solver

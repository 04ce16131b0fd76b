// The choices of one search point in compact form. The same grid comes up in
// every task and every layout triple of a GEMM, and its choices, their types
// and the kernel's figures never depend on which: held as price records
// instead of types, they are kept for the whole generation at a fraction of
// the memory the choices themselves would take.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vyr_codegen/planner/gemm/problem.hpp"
#include "vyr_codegen/planner/gemm/solver/prices.hpp"

namespace vyr_codegen::planner::gemm::solver {

// One choice by the records of its types, with the figures of its kernel and
// casts, which depend on nothing else.
struct PricedChoice {
  std::array<const TypePrice*, 2> operands{};
  const TypePrice* output = nullptr;
  // Kernel operand k in its source value's precision: the operand itself
  // when the precisions agree.
  std::array<const TypePrice*, 2> prepared{};
  // With partial sums: the reduced result (whose layout is the reduction),
  // the partial sums in the reduction layout, and the first of them and the
  // others, as the reduction reads them.
  const TypePrice* reduced = nullptr;
  const TypePrice* stacked = nullptr;
  const TypePrice* first = nullptr;
  const TypePrice* others = nullptr;
  uint32_t inner_block = 0;
  uint32_t output_columns = 0;
  bool swapped = false;
  // The kernel's cycles; nothing when it cannot run.
  std::optional<uint64_t> kernel;
  // Whether kernel operand k is cast from its source precision, the casts'
  // cycles, and whether every needed cast can run.
  std::array<bool, 2> cast{};
  std::array<uint64_t, 2> cast_cycles{};
  bool casts_run = true;

  // The choice itself, without staging.
  GemmChoice choice() const;
  // Whether both choices share everything but the reduction.
  bool same_run(const PricedChoice& other) const;
};

// What decides the choices of a search point besides the problem.
struct GridKey {
  bool swapped = false;
  uint32_t batch = 0;
  Grid grid;
  MemoryClass right_class = MemoryClass::Vyr21Interleaved;
  uint32_t requested = 0;  // the requested type's record id
  // The source values' precisions, kernel order.
  std::array<Precision, 2> sources;

  bool operator==(const GridKey&) const = default;
  void hash_append(vyr_support::SipHasher13& h) const;
};

// The choices of every search point asked for so far, of one problem, from
// any thread. Each answer is what the choices and the plain figures give,
// whichever thread computed it first.
class GridChoices {
 public:
  GridChoices(const GemmProblem& problem, PriceMemo& prices) : problem_(problem), prices_(prices) {}
  GridChoices(const GridChoices&) = delete;
  GridChoices& operator=(const GridChoices&) = delete;

  const GemmProblem& problem() const { return problem_; }
  PriceMemo& prices() const { return prices_; }

  // `problem().assignments` of the key's search point in compact form, in
  // the same order; `requested` is the record of id `key.requested`.
  const std::vector<PricedChoice>& choices(const GridKey& key, const TypePrice& requested);

 private:
  static constexpr size_t kUnlimited = static_cast<size_t>(-1);

  std::vector<PricedChoice> make(const GridKey& key, const TypePrice& requested);

  const GemmProblem& problem_;
  PriceMemo& prices_;
  storage::memo::Memo<GridKey, std::vector<PricedChoice>> memo_{kUnlimited};
};

}  // namespace vyr_codegen::planner::gemm::solver

// The choices of one search point in compact form. The same grid comes up in
// every task and every layout triple of a GEMM, and its choices, their types
// and the kernel's figures never depend on which: held as price records
// instead of types, they are kept for the whole generation at a fraction of
// the memory the choices themselves would take.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vyr_codegen/planner/gemm/problem.hpp"
#include "vyr_codegen/planner/gemm/solver/prices.hpp"

namespace vyr_codegen::planner::gemm::solver {

// A run of choices (neighbours that differ only in the reduction) by the
// records of their types, with the figures of the kernel and the casts,
// which depend on nothing else.
struct PricedRun {
  std::array<const TypePrice*, 2> operands{};
  const TypePrice* output = nullptr;
  // Kernel operand k in its source value's precision: the operand itself
  // when the precisions agree.
  std::array<const TypePrice*, 2> prepared{};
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
  // Its choices' entries in `PricedGrid::reduced`.
  uint32_t begin = 0;
  uint32_t end = 0;

  // One of its choices, without staging, by its reduced result.
  GemmChoice choice(const TypePrice* reduced) const;
};

// Bytes per tile by memory class.
struct ClassBytes {
  uint64_t standard = 0;
  uint64_t interleaved = 0;

  bool operator==(const ClassBytes&) const = default;
};

// The figures of the steps after the kernel of one choice, the reduction of
// its partial sums and the final conversion into the requested type, which
// depend on the choice and the requested type only.
struct ResultFigures {
  bool runs = false;  // whether every step can run; nothing else is set otherwise
  uint64_t cycles = 0;
  // Per step, the bytes it holds besides the resident parameters.
  std::array<ClassBytes, 3> steps{};
  uint8_t step_count = 0;

  bool operator==(const ResultFigures&) const = default;
};

// One record per choice, made by whichever thread first needs it: the first
// record published for a choice stays, and a later one is dropped, so every
// reader sees the same record once one is there.
class ResultSlots {
 public:
  explicit ResultSlots(size_t count = 0);
  ~ResultSlots();
  ResultSlots(ResultSlots&& other) noexcept;
  ResultSlots& operator=(ResultSlots&& other) noexcept;

  // The record of choice i, or null before one is published.
  const ResultFigures* find(size_t i) const { return slots_[i].load(std::memory_order_acquire); }
  // Publishes `figures` for choice i unless a record is there; the record
  // that stays.
  const ResultFigures& publish(size_t i, const ResultFigures& figures) const;

 private:
  size_t count_ = 0;
  std::unique_ptr<std::atomic<const ResultFigures*>[]> slots_;
};

// The choices of one search point, run by run.
struct PricedGrid {
  std::vector<PricedRun> runs;
  // Per choice, the record of the reduced result (whose layout is the
  // reduction); null without partial sums.
  std::vector<const TypePrice*> reduced;
  // Per choice, its result figures once a task has needed them.
  ResultSlots results;
  // Per choice, a floor of its result figures (as `results` but with the
  // conversions priced without their on-tile rearrangements and the
  // reduction left out) once a task has needed one: every task of the search
  // point and requested type may drop the choice at the same floor.
  ResultSlots floors;

  // Every choice, in order.
  std::vector<GemmChoice> choices() const;
};

// What decides the choices of a search point besides the problem and the
// requested layout.
struct PointKey {
  bool swapped = false;
  uint32_t batch = 0;
  Grid grid;
  MemoryClass right_class = MemoryClass::Vyr21Interleaved;
  // The source values' precisions, kernel order.
  std::array<Precision, 2> sources;

  bool operator==(const PointKey&) const = default;
  void hash_append(vyr_support::SipHasher13& h) const;
};

// The choices of a search point by numbering of its tile groups, before the
// requested layout joins the reductions: one run per numbering (`begin` and
// `end` index `reduced`), also where the numbering has no reduction of its
// own.
struct PricedGroups {
  std::vector<PricedRun> groups;
  std::vector<const TypePrice*> reduced;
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
  PointKey point() const { return {swapped, batch, grid, right_class, sources}; }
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
  const PricedGrid& choices(const GridKey& key, const TypePrice& requested);
  // What the choices of every requested layout of a search point share: the
  // same point comes up under every requested layout of the GEMM, and only
  // the requested layout's own reduction depends on it.
  const PricedGroups& groups(const PointKey& key);

 private:
  static constexpr size_t kUnlimited = static_cast<size_t>(-1);

  PricedGroups make_groups(const PointKey& key);
  // The groups of `key` from those of its twin, the same point with the
  // kernel-right operand in the other memory class: that class is all the
  // choices of the two points differ in, so only the kernel-right operand
  // and the kernel's figures are priced again.
  PricedGroups with_right_class(const PointKey& key, const PricedGroups& twin);
  // Kernel operand k's records under the key's source precisions.
  void price_operand(const PointKey& key, size_t k, const TensorType& operand, PricedRun& priced);
  // The kernel's and the casts' figures of the choice, its types priced.
  void price_kernel(const PointKey& key, const GemmChoice& choice, PricedRun& priced) const;
  // The records of the group's reduced results, in order; null without
  // partial sums.
  std::vector<const TypePrice*> reduced_records(const ChoiceGroup& group);
  PricedGrid make(const GridKey& key, const TypePrice& requested);

  const GemmProblem& problem_;
  PriceMemo& prices_;
  storage::memo::Memo<PointKey, PricedGroups> groups_{kUnlimited};
  storage::memo::Memo<GridKey, PricedGrid> memo_{kUnlimited};
};

}  // namespace vyr_codegen::planner::gemm::solver

// The GEMM tiling solver: for one GEMM and one (left, right, output) layout
// triple, how the product is spread over tiles (row, column and inner
// partitions and their numbering, the transposed formulation, the batch
// tiling, compact resident weights, the kernel-right memory class and
// operand staging), modelled in cycles and per-tile memory. It returns every
// choice that no other choice beats on all six cost fields, found by a
// branch-and-bound over partition counts run as independent tasks in the
// data-parallel pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_codegen/planner/gemm/choice.hpp"
#include "vyr_codegen/planner/gemm/problem.hpp"
#include "vyr_codegen/planner/gemm/solver/grid_choices.hpp"
#include "vyr_codegen/planner/gemm/solver/prices.hpp"

namespace vyr_codegen::planner::gemm::solver {

// The modelled cost of a choice; every field saturates.
struct Cost {
  uint64_t resident_standard = 0;     // parameter operand bytes per tile, by class
  uint64_t resident_interleaved = 0;
  uint64_t cycles = 0;
  uint64_t standard_peak = 0;  // largest per-tile bytes over the modelled steps
  uint64_t interleaved_peak = 0;
  uint64_t total_peak = 0;

  // No field larger than `other`'s.
  bool dominates(const Cost& other) const;

  bool operator==(const Cost&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct FrontierEntry {
  GemmChoice choice;
  Cost cost;
  bool native = false;  // parameter operands taken in their compact layouts

  bool operator==(const FrontierEntry&) const = default;
};

// Adds `entry` unless a kept entry dominates it, removing the kept entries it
// dominates; of two equal costs the first kept stays.
void insert(std::vector<FrontierEntry>& frontier, FrontierEntry entry);

// The operands as the inputs candidate holds them, graph order.
struct Operands {
  TensorType left;
  TensorType right;
  std::span<const ParameterFlag> flags;  // one per graph operand
};

// One search task of the solver.
struct Task {
  bool swapped = false;
  size_t batch = 0;
  bool native = false;
  MemoryClass right_class = MemoryClass::Vyr21Interleaved;  // of a non-parameter kernel-right operand

  bool operator==(const Task&) const = default;
};

// The tasks of a problem, in the order their frontiers are merged.
std::vector<Task> tasks(const GemmProblem& problem, std::span<const ParameterFlag> flags);

// The staging options of a task whose graph operands are stored as `types`:
// none, and for each row-major, non-FP32 kernel operand whose compact layout
// under `swapped` is BlockMajor Matrix, Amp Left or Amp TransposedRight, that
// layout, combined with every option before it.
std::vector<std::array<std::optional<Layout>, 2>> staging_options(const GemmProblem& problem,
                                                                  const std::array<TensorType, 2>& types,
                                                                  bool swapped);

// Counters of one task's search.
struct SearchCounts {
  uint32_t visited = 0;   // boxes taken off the stack
  uint32_t expanded = 0;  // single grids evaluated
  uint32_t floored = 0;   // choices dropped by the floor of their result steps
};

// The local frontier of one task, in the order found. `prices` may be
// shared with other tasks of the same compile configuration, on any thread.
std::vector<FrontierEntry> run_task(const GemmProblem& problem, const Operands& operands, const Task& task,
                                    const TensorType& requested, const config::PipelineConfig& config,
                                    PriceMemo& prices, SearchCounts* counts = nullptr);
// The same with the choices of the problem's search points shared with other
// tasks and layout triples of the problem, on any thread.
// With `result_floors` off, every choice that survives until its result
// steps has them priced in full, which gives the same frontier slower.
std::vector<FrontierEntry> run_task(const Operands& operands, const Task& task, const TensorType& requested,
                                    const config::PipelineConfig& config, GridChoices& grids,
                                    SearchCounts* counts = nullptr, bool result_floors = true);
// The same with a memo of its own.
std::vector<FrontierEntry> run_task(const GemmProblem& problem, const Operands& operands, const Task& task,
                                    const TensorType& requested, const config::PipelineConfig& config,
                                    SearchCounts* counts = nullptr);

// The merged frontier over every task: (choice, native) pairs.
std::vector<std::pair<GemmChoice, bool>> solve(const GemmProblem& problem, const Operands& operands,
                                               const TensorType& requested, const config::PipelineConfig& config,
                                               PriceMemo& prices);
// The same with the choices of the problem's search points shared with other
// layout triples of the problem.
std::vector<std::pair<GemmChoice, bool>> solve(const Operands& operands, const TensorType& requested,
                                               const config::PipelineConfig& config, GridChoices& grids);
// The same with a memo of its own.
std::vector<std::pair<GemmChoice, bool>> solve(const GemmProblem& problem, const Operands& operands,
                                               const TensorType& requested, const config::PipelineConfig& config);

}  // namespace vyr_codegen::planner::gemm::solver

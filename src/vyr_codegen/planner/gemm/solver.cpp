#include "vyr_codegen/planner/gemm/solver.hpp"

#include <algorithm>
#include <array>

#include "vyr_codegen/estimate/tensor.hpp"
#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"
#include "vyr_codegen/planner/budget.hpp"
#include "vyr_codegen/planner/gemm/partitions.hpp"
#include "vyr_codegen/planner/gemm/solver/conversion.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/parallel.hpp"

namespace vyr_codegen::planner::gemm::solver {

using vyr_support::div_ceil;

using mid::MidOperationKind;
using tensor::layout::AmpOrder;
using tensor::layout::BlockMajorOrder;
using tensor::layout::ShardExtent;
using vyr_support::saturating_add;
using vyr_support::saturating_mul;

namespace {

constexpr std::string_view kTarget = "vyr_codegen::planner::gemm::solver";


// Bytes per tile by memory class.
struct Bytes {
  uint64_t standard = 0;
  uint64_t interleaved = 0;

  void add(uint64_t bytes, MemoryClass c) {
    uint64_t& field = c == MemoryClass::Vyr21Interleaved ? interleaved : standard;
    field = saturating_add(field, bytes);
  }
};

// Peaks over the modelled steps of one choice.
struct Peaks {
  uint64_t standard = 0;
  uint64_t interleaved = 0;
  uint64_t total = 0;

  void raise(const Bytes& b) {
    standard = std::max(standard, b.standard);
    interleaved = std::max(interleaved, b.interleaved);
    total = std::max(total, saturating_add(b.standard, b.interleaved));
  }
};

Cost cost_of(const Bytes& residents, uint64_t cycles, const Peaks& peaks) {
  return Cost{residents.standard, residents.interleaved, cycles, peaks.standard, peaks.interleaved, peaks.total};
}

bool dominated(const std::vector<FrontierEntry>& frontier, const Cost& cost) {
  return std::any_of(frontier.begin(), frontier.end(), [&](const FrontierEntry& e) { return e.cost.dominates(cost); });
}

// A compact layout worth staging a row-major operand in: one the kernel
// layouts are cheap to reach from.
bool stages_well(const Layout& layout) {
  if (const BlockMajorOrder* b = layout.order.block_major()) return b->kind == BlockMajorOrder::Kind::Matrix;
  const auto amp = layout.order.amp();
  return amp && (*amp == AmpOrder::Left || *amp == AmpOrder::TransposedRight);
}

// What one task searches with: its operand types, which graph operand each
// kernel operand is, and the resident parameters.
struct TaskContext {
  const GemmProblem& problem;
  const Operands& operands;
  const Task& task;
  const TensorType& requested;
  const config::PipelineConfig& config;
  std::array<TensorType, 2> types;      // graph order, as the task stores them
  std::array<bool, 2> parameter{};      // graph order
  std::array<size_t, 2> graph_operand;  // of kernel operand k
  Bytes residents;
  uint64_t capacity = 0;  // min(tile budget, cap)
  PriceMemo& prices;

  void add(Bytes& bytes, const TensorType& type) const {
    bytes.add(prices.shard_bytes(type), type.format.layout.memory_class);
  }

  bool same_value() const { return operands.flags.size() >= 2 && operands.flags[0].value == operands.flags[1].value; }
};

// Cycles and memory peaks of some steps of a choice; parts add up (cycles
// sum, peaks take the larger).
struct Part {
  uint64_t cycles = 0;
  Peaks peaks;

  Part& operator+=(const Part& other) {
    cycles = saturating_add(cycles, other.cycles);
    peaks.standard = std::max(peaks.standard, other.peaks.standard);
    peaks.interleaved = std::max(peaks.interleaved, other.peaks.interleaved);
    peaks.total = std::max(peaks.total, other.peaks.total);
    return *this;
  }
};

// Whether kernel operand k is a resident parameter already stored as the
// kernel reads it.
std::array<bool, 2> ready_operands(const TaskContext& t, const GemmChoice& choice) {
  std::array<bool, 2> ready{};
  for (size_t k = 0; k < 2; ++k) {
    const size_t g = t.graph_operand[k];
    ready[k] = t.parameter[g] && t.types[g] == choice.operands[k];
  }
  return ready;
}

// The kernel step: its cycles, and residents plus every kernel operand that
// must be materialised plus the output. The same for every choice of a run
// and every staging option.
std::optional<Part> kernel_part(const TaskContext& t, const GemmChoice& choice) {
  const auto& left = t.prices.priced_extents(choice.operands[0]);
  const auto& right = t.prices.priced_extents(choice.operands[1]);
  const auto& out = t.prices.priced_extents(choice.output);
  if (!left || !right || !out) return std::nullopt;
  const MidOperationKind kind = gemm_kind(choice, t.problem.transpose_left, t.problem.transpose_right);
  const auto kernel = kernel::gemm::estimate(kind, {choice.operands[0].format, *left},
                                             {choice.operands[1].format, *right}, {choice.output.format, *out});
  if (!kernel) return std::nullopt;
  const std::array<bool, 2> ready = ready_operands(t, choice);
  Bytes step = t.residents;
  for (size_t k = 0; k < 2; ++k) {
    if (!ready[k]) t.add(step, choice.operands[k]);
  }
  t.add(step, choice.output);
  Part part{*kernel, {}};
  part.peaks.raise(step);
  return part;
}

// Preparing both kernel operands under the choice's staging option: the
// conversion chain of each, then a cast into the GEMM precision.
std::optional<Part> preparation_part(const TaskContext& t, const GemmChoice& choice) {
  const std::array<bool, 2> ready = ready_operands(t, choice);
  Part part;
  for (size_t k = 0; k < 2; ++k) {
    const size_t g = t.graph_operand[k];
    const TensorType& current = t.types[g];
    const TensorType& other = choice.operands[1 - k];
    const Precision precision = current.format.precision;
    TensorType from = current;
    for (const TensorType& to : choice.preparation(k, precision)) {
      const auto& converted = t.prices.conversion(from, to);
      if (!converted) return std::nullopt;
      part.cycles = saturating_add(part.cycles, converted->cycles);
      Bytes live = t.residents;
      live.standard = saturating_add(live.standard, converted->staging_bytes);
      if (!t.parameter[g]) t.add(live, current);
      if (from != current) t.add(live, from);
      if (to != from) t.add(live, to);
      if (!ready[1 - k]) t.add(live, other);
      part.peaks.raise(live);
      from = to;
    }
    const TensorType& target = choice.operands[k];
    if (precision != target.format.precision) {
      const auto& extents = t.prices.priced_extents(target);
      if (!extents) return std::nullopt;
      const storage::TensorStorage input{from.format, *extents};
      const storage::TensorStorage output{target.format, *extents};
      const auto cast = kernel::binding::KernelCall::select(
          MidOperationKind{MidOperationKind::Cast{precision, target.format.precision}}, std::span(&input, 1),
          std::span(&output, 1), nullptr);
      if (!cast) return std::nullopt;
      part.cycles = saturating_add(part.cycles, cast->cycles);
      Bytes live = t.residents;
      t.add(live, from);
      t.add(live, target);
      t.add(live, other);
      part.peaks.raise(live);
    }
  }
  return part;
}

// The steps after the kernel: size limits, the reduction of partial sums and
// the final conversion into the requested type. They do not depend on the
// staging option.
std::optional<Part> result_part(const TaskContext& t, const GemmChoice& choice) {
  const auto fits = [&](const TensorType& type) {
    const uint64_t limit = std::min(t.capacity, type.format.layout.memory_class == MemoryClass::Vyr21Interleaved
                                                    ? budget::interleaved_limit
                                                    : budget::tile_memory_cap);
    return t.prices.shard_bytes(type) <= limit;
  };
  if (!fits(choice.operands[0]) || !fits(choice.operands[1]) || !fits(choice.output)) return std::nullopt;
  if (!t.prices.word_aligned(choice.output)) return std::nullopt;
  Part part;
  const auto peak_with = [&](uint64_t staging, std::initializer_list<const TensorType*> types) {
    Bytes live = t.residents;
    live.standard = saturating_add(live.standard, staging);
    for (const TensorType* type : types) t.add(live, *type);
    part.peaks.raise(live);
  };

  TensorType result = choice.output;
  if (choice.reduction) {
    const Layout& layout = *choice.reduction;
    const Precision precision = choice.output.format.precision;
    const std::vector<uint32_t>& dims = choice.output.shape.dims;
    const uint32_t partials = dims.front();
    const std::vector<uint32_t> rest(dims.begin() + 1, dims.end());
    const auto stacked_type = [&](uint32_t first) {
      std::vector<uint32_t> d{first};
      d.insert(d.end(), rest.begin(), rest.end());
      return TensorType{TensorShape(std::move(d)), {precision, layout}};
    };
    const TensorType reduced{TensorShape(rest), {precision, layout}};
    if (!t.prices.word_aligned(reduced)) return std::nullopt;
    const TensorType stacked = stacked_type(partials);
    const auto& restacked = t.prices.conversion(choice.output, stacked);
    if (!restacked) return std::nullopt;
    part.cycles = saturating_add(part.cycles, restacked->cycles);
    peak_with(restacked->staging_bytes, {&choice.output, &stacked});

    const TensorType first = stacked_type(1);
    const TensorType others = stacked_type(partials - 1);
    const auto& first_extents = t.prices.priced_extents(first);
    const auto& others_extents = t.prices.priced_extents(others);
    const auto& reduced_extents = t.prices.priced_extents(reduced);
    if (!first_extents || !others_extents || !reduced_extents) return std::nullopt;
    const storage::TensorStorage inputs[] = {{first.format, *first_extents}, {others.format, *others_extents}};
    const storage::TensorStorage output{reduced.format, *reduced_extents};
    const auto sum = kernel::binding::KernelCall::select(
        MidOperationKind{MidOperationKind::ReductionSum{static_cast<uint16_t>(partials)}}, inputs,
        std::span(&output, 1), nullptr);
    if (!sum) return std::nullopt;
    part.cycles = saturating_add(part.cycles, sum->cycles);
    peak_with(0, {&first, &others, &reduced});
    result = reduced;
  }

  const auto& final_conversion = t.prices.conversion(result, t.requested);
  if (!final_conversion) return std::nullopt;
  part.cycles = saturating_add(part.cycles, final_conversion->cycles);
  peak_with(final_conversion->staging_bytes, {&result, &t.requested});
  return part;
}

void evaluate_grid(const TaskContext& t, Grid grid, const std::vector<std::array<std::optional<Layout>, 2>>& staging,
                   std::vector<FrontierEntry>& frontier) {
  const std::vector<GemmChoice> choices =
      t.problem.assignments(t.task.swapped, t.task.batch, grid, t.requested.format.layout, t.task.right_class,
                            [&](const Layout& layout, const TensorShape& shape) {
                              return t.prices.fills_every_tile(layout, shape);
                            });
  size_t begin = 0;
  while (begin < choices.size()) {
    // A run differs only in the reduction layout.
    size_t end = begin + 1;
    const GemmChoice& head = choices[begin];
    while (end < choices.size() && choices[end].operands == head.operands && choices[end].output == head.output &&
           choices[end].inner_block == head.inner_block && choices[end].output_columns == head.output_columns &&
           choices[end].swapped == head.swapped) {
      ++end;
    }
    // The kernel and each choice's result steps are priced once for all
    // staging options; only the preparation depends on the option.
    const auto kernel = kernel_part(t, head);
    std::vector<std::optional<std::optional<Part>>> results(end - begin);
    for (const auto& option : staging) {
      if (!kernel) break;
      GemmChoice first = head;
      first.staging = option;
      const auto preparation = preparation_part(t, first);
      if (!preparation) continue;
      Part shared = *kernel;
      shared += *preparation;
      if (dominated(frontier, cost_of(t.residents, shared.cycles, shared.peaks))) continue;
      for (size_t i = begin; i < end; ++i) {
        auto& result = results[i - begin];
        if (!result) result = result_part(t, choices[i]);
        if (!*result) continue;
        Part total = shared;
        total += **result;
        GemmChoice choice = choices[i];
        choice.staging = option;
        insert(frontier, FrontierEntry{std::move(choice), cost_of(t.residents, total.cycles, total.peaks), t.task.native});
      }
    }
    begin = end;
  }
}

struct Box {
  std::array<size_t, 3> lo{};
  std::array<size_t, 3> hi{};
};

}  // namespace

bool Cost::dominates(const Cost& o) const {
  return resident_standard <= o.resident_standard && resident_interleaved <= o.resident_interleaved &&
         cycles <= o.cycles && standard_peak <= o.standard_peak && interleaved_peak <= o.interleaved_peak &&
         total_peak <= o.total_peak;
}

void Cost::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Cost")
      .field("resident_standard", resident_standard)
      .field("resident_interleaved", resident_interleaved)
      .field("cycles", cycles)
      .field("standard_peak", standard_peak)
      .field("interleaved_peak", interleaved_peak)
      .field("total_peak", total_peak)
      .finish();
}

void insert(std::vector<FrontierEntry>& frontier, FrontierEntry entry) {
  if (dominated(frontier, entry.cost)) return;
  std::erase_if(frontier, [&](const FrontierEntry& e) { return entry.cost.dominates(e.cost); });
  frontier.push_back(std::move(entry));
}

std::vector<Task> tasks(const GemmProblem& problem, std::span<const ParameterFlag> flags) {
  const bool any_parameter = std::any_of(flags.begin(), flags.end(), [](const ParameterFlag& f) { return f.parameter; });
  std::vector<Task> out;
  for (bool swapped : {false, true}) {
    for (size_t batch = 0; batch < problem.batch_tilings.size(); ++batch) {
      for (bool native : {false, true}) {
        if (native && !any_parameter) continue;
        out.push_back(Task{swapped, batch, native, MemoryClass::Vyr21Interleaved});
        out.push_back(Task{swapped, batch, native, MemoryClass::Vyr21Standard});
      }
    }
  }
  return out;
}

std::vector<std::array<std::optional<Layout>, 2>> staging_options(const GemmProblem& problem,
                                                                  const std::array<TensorType, 2>& types,
                                                                  bool swapped) {
  std::vector<std::array<std::optional<Layout>, 2>> options{{std::nullopt, std::nullopt}};
  const size_t role = swapped ? 2 : 0;
  for (size_t k = 0; k < 2; ++k) {
    const size_t g = swapped ? 1 - k : k;
    const Layout& compact = problem.compact_layouts[role + g];
    const TensorType& current = types[g];
    if (!current.format.layout.order.is_row_major() || current.format.precision.kind == Precision::Kind::F32 ||
        !stages_well(compact)) {
      continue;
    }
    const size_t existing = options.size();
    for (size_t o = 0; o < existing; ++o) {
      auto option = options[o];
      option[k] = compact;
      options.push_back(option);
    }
  }
  return options;
}

std::vector<FrontierEntry> run_task(const GemmProblem& problem, const Operands& operands, const Task& task,
                                    const TensorType& requested, const config::PipelineConfig& config,
                                    SearchCounts* counts) {
  PriceMemo prices(config.tile_mapping.has_value());
  return run_task(problem, operands, task, requested, config, prices, counts);
}

std::vector<FrontierEntry> run_task(const GemmProblem& problem, const Operands& operands, const Task& task,
                                    const TensorType& requested, const config::PipelineConfig& config,
                                    PriceMemo& prices, SearchCounts* counts) {
  TaskContext t{problem, operands, task, requested, config, {operands.left, operands.right}, {}, {}, {}, 0, prices};
  t.parameter = {operands.flags.size() > 0 && operands.flags[0].parameter,
                 operands.flags.size() > 1 && operands.flags[1].parameter};
  t.graph_operand = task.swapped ? std::array<size_t, 2>{1, 0} : std::array<size_t, 2>{0, 1};
  t.capacity = std::min(config.tile_memory_budget, budget::tile_memory_cap);
  const size_t role = task.swapped ? 2 : 0;
  if (task.native) {
    for (size_t g = 0; g < 2; ++g) {
      if (g == 1 && t.same_value()) continue;
      if (t.parameter[g]) t.types[g].format.layout = problem.compact_layouts[role + g];
    }
  }
  for (size_t g = 0; g < 2; ++g) {
    if (t.parameter[g] && !(g == 1 && t.same_value())) t.add(t.residents, t.types[g]);
  }

  const auto staging = staging_options(problem, t.types, task.swapped);

  const BatchTiling& batching = problem.batch_tilings.at(task.batch);
  if (batching.tile_count == 0) vyr_support::fatal("GEMM batch tiling without tiles");
  const uint64_t group_tiles = problem.tiles / batching.tile_count;
  const std::vector<uint32_t>& out = problem.output_shape.dims;
  const size_t rank = out.size();
  const bool swapped = task.swapped;
  const uint64_t row_extent = out[rank - 2 + (swapped ? 1 : 0)];
  const uint64_t column_extent = out[rank - 1 - (swapped ? 1 : 0)];
  const bool fp8 = problem.precision.kind == Precision::Kind::F8F143;
  const uint64_t block = fp8 ? 32 : 16;
  const uint64_t row_units = swapped ? div_ceil<uint64_t>(row_extent, 2) : row_extent;
  const uint64_t column_blocks = div_ceil<uint64_t>(column_extent, 16);
  const uint64_t inner_blocks = div_ceil<uint64_t>(problem.inner, block);
  const std::array<std::vector<uint32_t>, 3> lists{distinct_partition_counts(row_units, group_tiles),
                                                   distinct_partition_counts(column_blocks, group_tiles),
                                                   distinct_partition_counts(inner_blocks, group_tiles)};

  // Batch entries per tile under the batch tiling.
  uint64_t batch_entries = 1;
  for (const AxisTiling& a : batching.axes) {
    const uint64_t extent = out[rank - a.axis.index];
    batch_entries = saturating_mul(batch_entries,
                                   saturating_mul(div_ceil<uint64_t>(div_ceil<uint64_t>(extent, a.block_size), a.partitions), uint64_t{a.block_size}));
  }
  uint64_t output_elements = 1;
  for (uint32_t d : out) output_elements = saturating_mul<uint64_t>(output_elements, d);
  const uint64_t compute =
      div_ceil<uint64_t>(div_ceil<uint64_t>(saturating_mul<uint64_t>(output_elements, problem.inner), problem.tiles), fp8 ? 128 : 64);
  const uint64_t element = problem.precision.bytes();
  const bool left_resident = t.parameter[t.graph_operand[0]];
  const bool right_resident = t.parameter[t.graph_operand[1]];

  std::vector<FrontierEntry> frontier;
  SearchCounts local;
  std::vector<Box> stack;
  if (!lists[0].empty() && !lists[1].empty() && !lists[2].empty()) {
    stack.push_back(Box{{0, 0, 0}, {lists[0].size(), lists[1].size(), lists[2].size()}});
  }
  while (!stack.empty()) {
    Box box = stack.back();
    stack.pop_back();
    ++local.visited;
    const uint64_t pr = lists[0][box.lo[0]];
    const uint64_t pc = lists[1][box.lo[1]];
    const uint64_t pk = lists[2][box.lo[2]];
    if (pr * pc * pk > group_tiles) continue;
    // No dimension may take more tiles than the others leave it.
    const uint64_t room[3] = {group_tiles / pc / pk, group_tiles / pk / pr, group_tiles / pr / pc};
    for (size_t d = 0; d < 3; ++d) {
      const auto fitting = static_cast<size_t>(std::upper_bound(lists[d].begin(), lists[d].end(), room[d]) - lists[d].begin());
      box.hi[d] = std::min(box.hi[d], fitting);
    }

    // The best any grid of the box can do.
    const uint64_t rows = div_ceil<uint64_t>(row_units, lists[0][box.hi[0] - 1]);
    const uint64_t columns = 16 * div_ceil<uint64_t>(column_blocks, lists[1][box.hi[1] - 1]);
    const uint64_t inner = block * div_ceil<uint64_t>(inner_blocks, lists[2][box.hi[2] - 1]);
    const uint64_t kernel_rows = swapped ? rows << 1 : rows;
    const uint64_t kernel = saturating_mul(
        batch_entries,
        saturating_add<uint64_t>(294, saturating_mul(saturating_mul(columns / 16, inner / block),
                                                     saturating_add<uint64_t>(160, saturating_mul<uint64_t>(4, kernel_rows)))));
    const uint64_t cycles = std::max(kernel, compute);
    const uint64_t left_bytes = saturating_mul(saturating_mul(inner, kernel_rows), element);
    const uint64_t right_bytes = saturating_mul(saturating_mul(inner, columns), element);
    const uint64_t output_bytes = saturating_mul(saturating_mul(saturating_mul<uint64_t>(2, columns), kernel_rows), batch_entries);
    const uint64_t accumulator = inner > block ? output_bytes : 0;
    if (std::max({output_bytes, left_bytes, right_bytes}) > t.capacity) continue;
    const uint64_t interleaved_figure =
        task.right_class == MemoryClass::Vyr21Interleaved ? std::max(accumulator, right_bytes) : accumulator;
    if (interleaved_figure > budget::interleaved_limit) continue;
    Bytes placed = t.residents;
    if (!left_resident) placed.add(left_bytes, MemoryClass::Vyr21Standard);
    if (!right_resident) placed.add(right_bytes, task.right_class);
    const Cost bound{t.residents.standard,
                     t.residents.interleaved,
                     cycles,
                     placed.standard,
                     saturating_add(placed.interleaved, accumulator),
                     saturating_add(saturating_add(placed.standard, placed.interleaved), output_bytes)};
    if (dominated(frontier, bound)) continue;

    // Split the widest range, the later dimension on ties; the upper half
    // (more tiles) is searched first.
    size_t widest = 3;
    size_t width = 1;
    for (size_t d = 0; d < 3; ++d) {
      const size_t w = box.hi[d] - box.lo[d];
      if (w > 1 && w >= width) {
        widest = d;
        width = w;
      }
    }
    if (widest < 3) {
      const size_t mid = (box.lo[widest] + box.hi[widest]) / 2;
      Box lower = box;
      lower.hi[widest] = mid;
      Box upper = box;
      upper.lo[widest] = mid;
      stack.push_back(lower);
      stack.push_back(upper);
      continue;
    }
    ++local.expanded;
    evaluate_grid(t, Grid{static_cast<uint16_t>(pr), static_cast<uint16_t>(pc), static_cast<uint16_t>(pk)}, staging,
                  frontier);
  }

  VYR_DEBUG(kTarget, "GEMM partition search", vyr_support::log::field("swapped", task.swapped),
            vyr_support::log::field("batch", task.batch), vyr_support::log::field("native", task.native),
            vyr_support::log::field("class", task.right_class), vyr_support::log::field("visited", local.visited),
            vyr_support::log::field("expanded", local.expanded), vyr_support::log::field("retained", frontier.size()));
  if (counts) *counts = local;
  return frontier;
}

std::vector<std::pair<GemmChoice, bool>> solve(const GemmProblem& problem, const Operands& operands,
                                               const TensorType& requested, const config::PipelineConfig& config) {
  PriceMemo prices(config.tile_mapping.has_value());
  return solve(problem, operands, requested, config, prices);
}

std::vector<std::pair<GemmChoice, bool>> solve(const GemmProblem& problem, const Operands& operands,
                                               const TensorType& requested, const config::PipelineConfig& config,
                                               PriceMemo& prices) {
  const std::vector<Task> list = tasks(problem, operands.flags);
  const auto frontiers = vyr_support::parallel_map(
      list.size(), [&](size_t i) { return run_task(problem, operands, list[i], requested, config, prices); });
  std::vector<FrontierEntry> merged;
  for (const auto& frontier : frontiers) {
    for (const FrontierEntry& entry : frontier) insert(merged, entry);
  }
  VYR_DEBUG(kTarget, "GEMM model frontier", vyr_support::log::field("retained", merged.size()));
  std::vector<std::pair<GemmChoice, bool>> out;
  out.reserve(merged.size());
  for (FrontierEntry& e : merged) out.emplace_back(std::move(e.choice), e.native);
  return out;
}

}  // namespace vyr_codegen::planner::gemm::solver

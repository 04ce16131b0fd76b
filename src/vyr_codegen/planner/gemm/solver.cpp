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

// A type with its record in the price memo.
struct Priced {
  const TensorType* type = nullptr;
  const TypePrice* price = nullptr;

  uint32_t id() const { return price->id; }
};

// A staging layout of one kernel operand, in the source value's precision,
// made on first use.
struct StagedType {
  std::optional<TensorType> type;
  const TypePrice* price = nullptr;
};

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
  GridChoices& grids;
  std::array<const TypePrice*, 2> type_prices{};  // of `types`
  const TypePrice* requested_price = nullptr;
  // Per kernel operand.
  std::array<StagedType, 2> staged;
  // Whether a choice may be dropped at the floor of its result steps, and
  // how many were.
  bool result_floors = true;
  uint32_t floored = 0;

  Priced priced(const TensorType& type) const { return {&type, &prices.price(type)}; }
  static Priced priced(const TypePrice* price) { return {&price->type(), price}; }
  Priced current(size_t g) const { return {&types[g], type_prices[g]}; }

  void add(Bytes& bytes, const TypePrice& price) const { bytes.add(price.bytes, price.memory_class); }
  void add(Bytes& bytes, const Priced& type) const { add(bytes, *type.price); }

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

// The priced types of a run of choices (choices that differ only in the
// reduction layout).
struct Run {
  std::array<Priced, 2> operands;
  Priced output;
  // Kernel operand k in the source value's precision: the last layout step
  // of its preparation.
  std::array<Priced, 2> prepared;
  // Whether kernel operand k is a resident parameter already stored as the
  // kernel reads it.
  std::array<bool, 2> ready{};
};

Run price_run(const TaskContext& t, const PricedRun& head) {
  Run run;
  for (size_t k = 0; k < 2; ++k) {
    run.operands[k] = TaskContext::priced(head.operands[k]);
    run.prepared[k] = TaskContext::priced(head.prepared[k]);
    const size_t g = t.graph_operand[k];
    run.ready[k] = t.parameter[g] && t.type_prices[g]->id == run.operands[k].id();
  }
  run.output = TaskContext::priced(head.output);
  return run;
}

// The kernel step: its cycles, and residents plus every kernel operand that
// must be materialised plus the output. The same for every choice of a run
// and every staging option.
std::optional<Part> kernel_part(const TaskContext& t, const PricedRun& head, const Run& run) {
  if (!head.kernel) return std::nullopt;
  Bytes step = t.residents;
  for (size_t k = 0; k < 2; ++k) {
    if (!run.ready[k]) t.add(step, run.operands[k]);
  }
  t.add(step, run.output);
  Part part{*head.kernel, {}};
  part.peaks.raise(step);
  return part;
}

// The casts of both kernel operands from the source values' precision into
// the GEMM precision, where they differ. They follow the conversion chains
// and do not depend on the staging option.
std::optional<Part> cast_part(const TaskContext& t, const PricedRun& head, const Run& run) {
  if (!head.casts_run) return std::nullopt;
  Part part;
  for (size_t k = 0; k < 2; ++k) {
    if (!head.cast[k]) continue;
    part.cycles = saturating_add(part.cycles, head.cast_cycles[k]);
    Bytes live = t.residents;
    t.add(live, run.prepared[k]);
    t.add(live, run.operands[k]);
    t.add(live, run.operands[1 - k]);
    part.peaks.raise(live);
  }
  return part;
}

// The staging layout of kernel operand k, in the source value's precision.
// A task stages operand k in one layout only.
Priced staged_type(TaskContext& t, size_t k, const Layout& layout, const TensorType& operand) {
  StagedType& staged = t.staged[k];
  if (!staged.type || staged.type->shape != operand.shape || staged.type->format.layout != layout) {
    staged.type.emplace(TensorType{operand.shape, {t.types[t.graph_operand[k]].format.precision, layout}});
    staged.price = &t.prices.price(*staged.type);
  }
  return {&*staged.type, staged.price};
}

// The conversion chain of kernel operand k: the staging layout when set,
// then the kernel layout, in the source value's precision. The casts into
// the GEMM precision are `cast_part`.
std::optional<Part> chain_of(TaskContext& t, const Run& run, size_t k, const std::optional<Layout>& staging) {
  Part part;
  const size_t g = t.graph_operand[k];
  const Priced current = t.current(g);
  std::array<Priced, 2> steps;
  size_t count = 0;
  if (staging) steps[count++] = staged_type(t, k, *staging, *run.operands[k].type);
  steps[count++] = run.prepared[k];
  Priced from = current;
  for (size_t s = 0; s < count; ++s) {
    const Priced& to = steps[s];
    const auto& converted = t.prices.conversion(*from.type, *from.price, *to.type, *to.price);
    if (!converted) return std::nullopt;
    part.cycles = saturating_add(part.cycles, converted->cycles);
    Bytes live = t.residents;
    live.standard = saturating_add(live.standard, converted->staging_bytes);
    if (!t.parameter[g]) t.add(live, current);
    if (from.id() != current.id()) t.add(live, from);
    if (to.id() != from.id()) t.add(live, to);
    if (!run.ready[1 - k]) t.add(live, run.operands[1 - k]);
    part.peaks.raise(live);
    from = to;
  }
  return part;
}

// The chains of one run, per kernel operand without and with its staging
// layout, each made on first use: a chain depends on its own operand's
// staging only, and staging options share them.
using RunChains = std::array<std::array<std::optional<std::optional<Part>>, 2>, 2>;

// The conversion chains of both kernel operands under one staging option.
std::optional<Part> chain_part(TaskContext& t, const Run& run, const std::array<std::optional<Layout>, 2>& option,
                               RunChains& chains) {
  Part part;
  for (size_t k = 0; k < 2; ++k) {
    std::optional<std::optional<Part>>& chain = chains[k][option[k] ? 1 : 0];
    if (!chain) chain = chain_of(t, run, k, option[k]);
    if (!*chain) return std::nullopt;
    part += **chain;
  }
  return part;
}

// The size limits every choice of a run must meet.
bool run_fits(const TaskContext& t, const Run& run) {
  const auto fits = [&](const Priced& type) {
    const uint64_t limit = std::min(t.capacity, type.price->memory_class == MemoryClass::Vyr21Interleaved
                                                    ? budget::interleaved_limit
                                                    : budget::tile_memory_cap);
    return type.price->bytes <= limit;
  };
  return fits(run.operands[0]) && fits(run.operands[1]) && fits(run.output) &&
         t.prices.word_aligned(*run.output.type, *run.output.price);
}

// The figures of the steps after the kernel of a choice of a run that meets
// the size limits: the reduction of partial sums and the final conversion
// into the requested type. They depend on neither the staging option nor
// the task beyond its requested type.
//
// As a `Floor`, figures no larger than those in every field: the
// conversions are priced without their on-tile rearrangements and the
// reduction is left out, and a choice is said not to run only when the
// full figures say so too.
template <bool Floor>
ResultFigures result_figures(const TaskContext& t, const TypePrice* reduced_price, const Run& run) {
  const auto convert = [&](const Priced& from, const TensorType& to, const TypePrice& to_price) {
    if constexpr (Floor) {
      return std::optional<ConversionCost>(t.prices.conversion_floor(*from.type, *from.price, to, to_price));
    } else {
      return t.prices.conversion(*from.type, *from.price, to, to_price);
    }
  };
  ResultFigures figures;
  const auto step_with = [&](uint64_t staging, std::initializer_list<const Priced*> types) {
    Bytes live;
    live.standard = staging;
    for (const Priced* type : types) t.add(live, *type);
    figures.steps[figures.step_count++] = ClassBytes{live.standard, live.interleaved};
  };

  Priced result = run.output;
  if (reduced_price) {
    const Priced reduced = TaskContext::priced(reduced_price);
    if (!t.prices.word_aligned(*reduced.type, *reduced.price)) return {};
    const TensorType& output_type = *run.output.type;
    const uint32_t partials = output_type.shape.dims.front();
    const auto stacked_type = [&](uint32_t first) {
      std::vector<uint32_t> d{first};
      d.insert(d.end(), reduced.type->shape.dims.begin(), reduced.type->shape.dims.end());
      return TensorType{TensorShape(std::move(d)), reduced.type->format};
    };
    const TensorType stacked_value = stacked_type(partials);
    const Priced stacked = t.priced(stacked_value);
    const auto restacked = convert(run.output, *stacked.type, *stacked.price);
    if (!restacked) return {};
    figures.cycles = saturating_add(figures.cycles, restacked->cycles);
    step_with(restacked->staging_bytes, {&run.output, &stacked});

    if constexpr (!Floor) {
      const TensorType first_value = stacked_type(1);
      const TensorType others_value = stacked_type(partials - 1);
      const Priced first = t.priced(first_value);
      const Priced others = t.priced(others_value);
      const auto& first_extents = first.price->extents;
      const auto& others_extents = others.price->extents;
      const auto& reduced_extents = reduced.price->extents;
      if (!first_extents || !others_extents || !reduced_extents) return {};
      const storage::TensorStorage inputs[] = {{first.type->format, *first_extents},
                                               {others.type->format, *others_extents}};
      const storage::TensorStorage output{reduced.type->format, *reduced_extents};
      const auto sum = kernel::binding::KernelCall::select(
          MidOperationKind{MidOperationKind::ReductionSum{static_cast<uint16_t>(partials)}}, inputs,
          std::span(&output, 1), nullptr);
      if (!sum) return {};
      figures.cycles = saturating_add(figures.cycles, sum->cycles);
      step_with(0, {&first, &others, &reduced});
    }
    result = reduced;
  }

  const Priced requested{&t.requested, t.requested_price};
  const auto final_conversion = convert(result, t.requested, *t.requested_price);
  if (!final_conversion) return {};
  figures.cycles = saturating_add(figures.cycles, final_conversion->cycles);
  step_with(final_conversion->staging_bytes, {&result, &requested});
  figures.runs = true;
  return figures;
}

// Result steps of these figures over the task's residents. Bytes only add
// up (saturating), so the residents may come last.
std::optional<Part> part_of(const TaskContext& t, const ResultFigures& figures) {
  if (!figures.runs) return std::nullopt;
  Part part;
  part.cycles = figures.cycles;
  for (uint8_t s = 0; s < figures.step_count; ++s) {
    Bytes live = t.residents;
    live.standard = saturating_add(live.standard, figures.steps[s].standard);
    live.interleaved = saturating_add(live.interleaved, figures.steps[s].interleaved);
    part.peaks.raise(live);
  }
  return part;
}

// The result steps of choice i of the grid: its figures, shared by every
// task of the search point and requested type.
std::optional<Part> result_part(const TaskContext& t, const PricedGrid& grid, uint32_t i, const Run& run) {
  const ResultFigures* found = grid.results.find(i);
  return part_of(t, found ? *found : grid.results.publish(i, result_figures<false>(t, grid.reduced[i], run)));
}

// Whether choice i's result steps, not yet priced by any task, cannot save
// it: even their floor added to `shared` is beaten. The full figures only
// add cycles and raise peaks, so such a choice would be beaten too, and
// the rearrangements of its types need not be walked for it. The floor is
// kept with the search point: any floor bounds the full figures, so every
// task of the point and requested type may test against the first one made.
bool beaten_at_floor(TaskContext& t, const PricedGrid& grid, uint32_t i, const Run& run, const Part& shared,
                     const std::vector<FrontierEntry>& frontier) {
  if (!t.result_floors || grid.results.find(i)) return false;
  const ResultFigures* found = grid.floors.find(i);
  const auto floor =
      part_of(t, found ? *found : grid.floors.publish(i, result_figures<true>(t, grid.reduced[i], run)));
  bool beaten = !floor;
  if (floor) {
    Part total = shared;
    total += *floor;
    beaten = dominated(frontier, cost_of(t.residents, total.cycles, total.peaks));
  }
  if (beaten) ++t.floored;
  return beaten;
}

void evaluate_grid(TaskContext& t, Grid grid, const std::vector<std::array<std::optional<Layout>, 2>>& staging,
                   std::vector<FrontierEntry>& frontier) {
  const GridKey key{t.task.swapped,
                    static_cast<uint32_t>(t.task.batch),
                    grid,
                    t.task.right_class,
                    t.requested_price->id,
                    {t.types[t.graph_operand[0]].format.precision, t.types[t.graph_operand[1]].format.precision}};
  const PricedGrid& grid_choices = t.grids.choices(key, *t.requested_price);
  for (const PricedRun& head : grid_choices.runs) {
    // The kernel, the casts and each choice's result steps are priced once
    // for all staging options; only the conversion chains depend on the
    // option.
    const Run run = price_run(t, head);
    const auto kernel = kernel_part(t, head, run);
    const auto cast = kernel ? cast_part(t, head, run) : std::nullopt;
    if (!kernel || !cast) continue;
    Part fixed = *kernel;
    fixed += *cast;
    // Conversion chains only add cycles and raise peaks: when the kernel and
    // the casts alone are beaten, so is every staging option.
    if (dominated(frontier, cost_of(t.residents, fixed.cycles, fixed.peaks))) continue;
    std::optional<bool> fits;
    std::vector<std::optional<std::optional<Part>>> results(head.end - head.begin);
    RunChains run_chains{};
    for (const auto& option : staging) {
      const auto chains = chain_part(t, run, option, run_chains);
      if (!chains) continue;
      Part shared = fixed;
      shared += *chains;
      if (dominated(frontier, cost_of(t.residents, shared.cycles, shared.peaks))) continue;
      if (!fits) fits = run_fits(t, run);
      if (!*fits) continue;
      for (uint32_t i = head.begin; i < head.end; ++i) {
        auto& result = results[i - head.begin];
        const TypePrice* reduced = grid_choices.reduced[i];
        if (!result) {
          if (beaten_at_floor(t, grid_choices, i, run, shared, frontier)) continue;
          result = result_part(t, grid_choices, i, run);
        }
        if (!*result) continue;
        Part total = shared;
        total += **result;
        GemmChoice choice = head.choice(reduced);
        choice.staging = option;
        insert(frontier, FrontierEntry{std::move(choice), cost_of(t.residents, total.cycles, total.peaks), t.task.native});
      }
    }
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
  GridChoices grids(problem, prices);
  return run_task(operands, task, requested, config, grids, counts);
}

std::vector<FrontierEntry> run_task(const Operands& operands, const Task& task, const TensorType& requested,
                                    const config::PipelineConfig& config, GridChoices& grids, SearchCounts* counts,
                                    bool result_floors) {
  const GemmProblem& problem = grids.problem();
  PriceMemo& prices = grids.prices();
  TaskContext t{problem, operands, task,    requested, config,        {operands.left, operands.right}, {}, {}, {}, 0,
                prices,  grids,    {},      nullptr,   {},            result_floors,                  0};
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
  for (size_t g = 0; g < 2; ++g) t.type_prices[g] = &prices.price(t.types[g]);
  t.requested_price = &prices.price(requested);
  for (size_t g = 0; g < 2; ++g) {
    if (t.parameter[g] && !(g == 1 && t.same_value())) t.add(t.residents, *t.type_prices[g]);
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
    // A grid's evaluation is the search's costly step: one that failed
    // elsewhere in the compile (memory ran out) gives the search up here.
    vyr_support::stop_if_map_cancelled();
    ++local.expanded;
    evaluate_grid(t, Grid{static_cast<uint16_t>(pr), static_cast<uint16_t>(pc), static_cast<uint16_t>(pk)}, staging,
                  frontier);
  }

  VYR_DEBUG(kTarget, "GEMM partition search", vyr_support::log::field("swapped", task.swapped),
            vyr_support::log::field("batch", task.batch), vyr_support::log::field("native", task.native),
            vyr_support::log::field("class", task.right_class), vyr_support::log::field("visited", local.visited),
            vyr_support::log::field("expanded", local.expanded), vyr_support::log::field("retained", frontier.size()));
  local.floored = t.floored;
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
  GridChoices grids(problem, prices);
  return solve(operands, requested, config, grids);
}

std::vector<std::pair<GemmChoice, bool>> solve(const Operands& operands, const TensorType& requested,
                                               const config::PipelineConfig& config, GridChoices& grids) {
  const std::vector<Task> list = tasks(grids.problem(), operands.flags);
  const auto frontiers = vyr_support::parallel_map(
      list.size(), [&](size_t i) { return run_task(operands, list[i], requested, config, grids); });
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

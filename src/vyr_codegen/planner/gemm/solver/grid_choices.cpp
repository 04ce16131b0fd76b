/*
 * Builds and memoizes, for each search point of one GEMM problem, its choices as pointers to
 * shared price records. `groups` prices the kernel and casts of each tile-group numbering once per
 * `PointKey`; when the point differs from an already stored one only in the right operand's memory
 * class, it reprices just that operand from the stored one. `choices` then joins the requested
 * layout as an extra reduced result and merges neighbouring groups into runs that differ only in
 * the reduction. `ResultSlots` lets concurrent tasks publish one record per choice, where the
 * first publish wins.
 */
#include "vyr_codegen/planner/gemm/solver/grid_choices.hpp"

#include <memory>
#include <utility>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"

namespace vyr_codegen::planner::gemm::solver {

using mid::MidOperationKind;

namespace {

// The kernel's cycles for the choice, its types priced.
std::optional<uint64_t> kernel_cycles(const GemmProblem& problem, const GemmChoice& choice, const PricedRun& priced) {
  const auto& left = priced.operands[0]->extents;
  const auto& right = priced.operands[1]->extents;
  const auto& out = priced.output->extents;
  // A record without extents gives no kernel figure, and the choice counts as not runnable.
  if (!left || !right || !out) return std::nullopt;
  // The kernel kind comes from the choice together with the problem's transpose flags.
  const MidOperationKind kind = gemm_kind(choice, problem.transpose_left, problem.transpose_right);
  const auto kernel = kernel::gemm::estimate(kind, {choice.operands[0].format, *left},
                                             {choice.operands[1].format, *right}, {choice.output.format, *out});
  if (!kernel) return std::nullopt;
  return *kernel;
}

// The casts of both kernel operands from their source precisions into the
// GEMM precision, where they differ.
void price_casts(const GemmChoice& choice, const std::array<Precision, 2>& sources, PricedRun& priced) {
  for (size_t k = 0; k < 2; ++k) {
    const TensorType& target = choice.operands[k];
    // An operand already in its source precision needs no cast and keeps its zeroed cast fields.
    if (sources[k] == target.format.precision) continue;
    // The cast is marked before the checks below, so a failed cast still shows which operand
    // needed one.
    priced.cast[k] = true;
    const auto& extents = priced.operands[k]->extents;
    // A missing or unselectable cast clears `casts_run` and stops. A later operand is then left
    // unmarked and unpriced.
    if (!extents) {
      priced.casts_run = false;
      return;
    }
    // The cast reads the prepared record's format, which is in the source precision, and writes
    // the kernel operand's format over the same extents.
    const storage::TensorStorage input{priced.prepared[k]->type().format, *extents};
    const storage::TensorStorage output{target.format, *extents};
    const auto cast = kernel::binding::KernelCall::select(
        MidOperationKind{MidOperationKind::Cast{sources[k], target.format.precision}}, std::span(&input, 1),
        std::span(&output, 1), nullptr);
    if (!cast) {
      priced.casts_run = false;
      return;
    }
    priced.cast_cycles[k] = cast->cycles;
  }
}

}  // namespace

// `make_unique` of an array value-initializes each atomic, so every slot starts null.
ResultSlots::ResultSlots(size_t count)
    : count_(count), slots_(std::make_unique<std::atomic<const ResultFigures*>[]>(count)) {}

ResultSlots::~ResultSlots() {
  // Each slot owns the record published into it. A relaxed load suffices because nothing can
  // publish while the slots are destroyed.
  for (size_t i = 0; i < count_; ++i) delete slots_[i].load(std::memory_order_relaxed);
}

ResultSlots::ResultSlots(ResultSlots&& other) noexcept
    : count_(std::exchange(other.count_, 0)), slots_(std::move(other.slots_)) {}

ResultSlots& ResultSlots::operator=(ResultSlots&& other) noexcept {
  if (this != &other) {
    // Frees this object's own records before taking the other's array.
    for (size_t i = 0; i < count_; ++i) delete slots_[i].load(std::memory_order_relaxed);
    count_ = std::exchange(other.count_, 0);
    slots_ = std::move(other.slots_);
  }
  return *this;
}

const ResultFigures& ResultSlots::publish(size_t i, const ResultFigures& figures) const {
  auto made = std::make_unique<const ResultFigures>(figures);
  const ResultFigures* expected = nullptr;
  // The compare-and-swap succeeds only on a null slot, and the slot then takes ownership. On
  // failure, `expected` holds the winning pointer, read with acquire order, and `made` frees the
  // losing copy.
  if (slots_[i].compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

GemmChoice PricedRun::choice(const TypePrice* reduced) const {
  // Both staging entries stay empty. The reduction layout is the reduced record's layout, or
  // nothing when `reduced` is null.
  return GemmChoice{{operands[0]->type(), operands[1]->type()},
                    output->type(),
                    {std::nullopt, std::nullopt},
                    reduced ? std::optional(reduced->type().format.layout) : std::nullopt,
                    inner_block,
                    output_columns,
                    swapped};
}

std::vector<GemmChoice> PricedGrid::choices() const {
  std::vector<GemmChoice> out;
  for (const PricedRun& run : runs) {
    // The flattened order matches `reduced`, so entry i of the result pairs with `reduced[i]`.
    for (uint32_t i = run.begin; i < run.end; ++i) out.push_back(run.choice(reduced[i]));
  }
  return out;
}

void GridKey::hash_append(vyr_support::SipHasher13& h) const {
  // Hashes the point's fields, then the requested record's id, so keys that differ only in the
  // request stay apart.
  point().hash_append(h);
  vyr_support::hash_append(h, requested);
}

const PricedGrid& GridChoices::choices(const GridKey& key, const TypePrice& requested) {
  const uint64_t hash = vyr_support::fixed_hash(key);
  // The lookup compares the full key, so a hash collision cannot return another point's grid.
  if (const auto* hit = memo_.find_stored(hash, [&](const GridKey& stored) { return stored == key; })) return *hit;
  // On a miss, the grid is built and then inserted; the reference returned is whatever `insert`
  // gives back.
  return *memo_.insert(storage::memo::Hashed<GridKey>(key), std::make_shared<const PricedGrid>(make(key, requested)));
}

void PointKey::hash_append(vyr_support::SipHasher13& h) const {
  // Every field of the key is hashed, with `swapped` widened to one byte.
  vyr_support::hash_append(h, uint8_t{swapped});
  vyr_support::hash_append(h, batch);
  vyr_support::hash_append(h, grid.rows);
  vyr_support::hash_append(h, grid.columns);
  vyr_support::hash_append(h, grid.inner);
  vyr_support::hash_append(h, right_class);
  vyr_support::hash_append(h, sources[0]);
  vyr_support::hash_append(h, sources[1]);
}

const PricedGroups& GridChoices::groups(const PointKey& key) {
  const uint64_t hash = vyr_support::fixed_hash(key);
  // The same lookup-or-build pattern as `choices`, keyed by the point alone.
  if (const auto* hit = groups_.find_stored(hash, [&](const PointKey& stored) { return stored == key; })) return *hit;
  return *groups_.insert(storage::memo::Hashed<PointKey>(key), std::make_shared<const PricedGroups>(make_groups(key)));
}

std::vector<const TypePrice*> GridChoices::reduced_records(const ChoiceGroup& group) {
  std::vector<const TypePrice*> out;
  for (const std::optional<Layout>& reduction : group.reductions) {
    const TypePrice* reduced = nullptr;
    if (reduction) {
      const TensorType& output = group.choice.output;
      const std::vector<uint32_t>& dims = output.shape.dims;
      // The reduced result drops the output's leading dimension: an output of {2, 32, 48} reduces
      // to {32, 48}. It keeps the output's precision and takes the reduction's layout.
      reduced = &prices_.price(TensorType{TensorShape(std::vector<uint32_t>(dims.begin() + 1, dims.end())),
                                          {output.format.precision, *reduction}});
    }
    out.push_back(reduced);
  }
  return out;
}

void GridChoices::price_operand(const PointKey& key, size_t k, const TensorType& operand, PricedRun& priced) {
  priced.operands[k] = &prices_.price(operand);
  // The prepared record is the operand's own record when the precisions match; otherwise it is the
  // record of the same shape and layout in the source precision.
  priced.prepared[k] = key.sources[k] == operand.format.precision
                           ? priced.operands[k]
                           : &prices_.price(TensorType{operand.shape, {key.sources[k], operand.format.layout}});
}

void GridChoices::price_kernel(const PointKey& key, const GemmChoice& choice, PricedRun& priced) const {
  priced.kernel = kernel_cycles(problem_, choice, priced);
  // Cast fields are reset first, because `with_right_class` reprices copied runs that still hold
  // the twin's values.
  priced.cast = {};
  priced.cast_cycles = {};
  priced.casts_run = true;
  // Casts are priced only when the kernel can run.
  if (priced.kernel) price_casts(choice, key.sources, priced);
}

PricedGroups GridChoices::make_groups(const PointKey& key) {
  PointKey twin = key;
  // The twin is the same point with the right operand in the other memory class.
  twin.right_class =
      key.right_class == MemoryClass::Vyr21Interleaved ? MemoryClass::Vyr21Standard : MemoryClass::Vyr21Interleaved;
  const uint64_t twin_hash = vyr_support::fixed_hash(twin);
  if (const auto* found = groups_.find_stored(twin_hash, [&](const PointKey& stored) { return stored == twin; })) {
    // A stored twin is reused instead of enumerating the groups again.
    return with_right_class(key, *found);
  }
  const std::vector<ChoiceGroup> groups =
      problem_.assignment_groups(key.swapped, key.batch, key.grid, key.right_class,
                                 [&](const Layout& layout, const TensorShape& shape) {
                                   // Assignment groups are enumerated only over layouts that fill
                                   // every tile.
                                   return prices_.fills_every_tile(layout, shape);
                                 });
  PricedGroups out;
  out.groups.reserve(groups.size());
  // The records of each reduction list, made for its first group: every
  // group of the point has the same output shape and precision, so a list's
  // reduced results are the same records in each of its groups.
  std::array<std::optional<std::vector<const TypePrice*>>, 2> reduced_lists;
  for (const ChoiceGroup& group : groups) {
    const GemmChoice& choice = group.choice;
    // The reference is used only before the next `emplace_back`, so growth of the vector cannot
    // leave it dangling.
    PricedRun& priced = out.groups.emplace_back();
    priced.inner_block = choice.inner_block;
    priced.output_columns = choice.output_columns;
    priced.swapped = choice.swapped;
    for (size_t k = 0; k < 2; ++k) price_operand(key, k, choice.operands[k], priced);
    priced.output = &prices_.price(choice.output);
    price_kernel(key, choice, priced);
    priced.begin = static_cast<uint32_t>(out.reduced.size());
    // `at` throws on a list index other than 0 or 1.
    std::optional<std::vector<const TypePrice*>>& reduced = reduced_lists.at(group.reduction_list);
    // Each list's records are computed once, from the first group that uses it.
    if (!reduced) reduced = reduced_records(group);
    out.reduced.insert(out.reduced.end(), reduced->begin(), reduced->end());
    // An empty span (begin == end) marks a numbering with no reduction of its own.
    priced.end = static_cast<uint32_t>(out.reduced.size());
  }
  return out;
}

PricedGroups GridChoices::with_right_class(const PointKey& key, const PricedGroups& twin) {
  // The copy keeps the twin's reduced records and output, which do not depend on the right
  // operand's class.
  PricedGroups out = twin;
  for (PricedRun& priced : out.groups) {
    TensorType right = priced.operands[1]->type();
    right.format.layout.memory_class = key.right_class;
    price_operand(key, 1, right, priced);
    // `choice(nullptr)` is enough here, because the kernel figures do not read the reduction.
    price_kernel(key, priced.choice(nullptr), priced);
  }
  return out;
}

PricedGrid GridChoices::make(const GridKey& key, const TypePrice& requested) {
  const PricedGroups& groups = this->groups(key.point());
  const Layout& layout = requested.type().format.layout;
  // The record of the requested layout as a reduced result, once it is known
  // to fill every tile; null when it does not.
  std::optional<const TypePrice*> joining;
  PricedGrid out;
  for (const PricedRun& group : groups.groups) {
    // Entries for this group start at `before` in the grid's own `reduced` list.
    const auto before = static_cast<uint32_t>(out.reduced.size());
    out.reduced.insert(out.reduced.end(), groups.reduced.begin() + group.begin, groups.reduced.begin() + group.end);
    const TensorType& output = group.output->type();
    // Whether the requested layout can take this output's order as a reduced result under the
    // grid's inner split.
    if (GemmProblem::may_reduce_into(layout, output.format.layout.order, key.grid.inner)) {
      if (!joining) {
        // The requested record is computed lazily, at most once per grid, in the problem's output
        // shape and the output's precision.
        joining = prices_.fills_every_tile(layout, problem_.output_shape)
                      ? &prices_.price(TensorType{problem_.output_shape, {output.format.precision, layout}})
                      : nullptr;
      }
      // Records are equal exactly when their types are.
      if (*joining && std::find(out.reduced.begin() + before, out.reduced.end(), *joining) == out.reduced.end()) {
        out.reduced.push_back(*joining);
      }
    }
    const auto after = static_cast<uint32_t>(out.reduced.size());
    // A group left with no reduced result yields no choices and is dropped.
    if (after == before) continue;
    // Neighbouring numberings whose choices differ only in the reduction
    // make one run, as neighbouring choices do.
    PricedRun* last = out.runs.empty() ? nullptr : &out.runs.back();
    // Every field except the reduced span is compared, so a merged run's choices differ only in
    // their reduction.
    if (last && last->operands == group.operands && last->output == group.output &&
        last->inner_block == group.inner_block && last->output_columns == group.output_columns &&
        last->swapped == group.swapped) {
      last->end = after;
      continue;
    }
    // The new run copies the group's figures and re-indexes its span into the grid's list.
    PricedRun& run = out.runs.emplace_back(group);
    run.begin = before;
    run.end = after;
  }
  // One empty result slot and one empty floor slot per choice, sized after all joins.
  out.results = ResultSlots(out.reduced.size());
  out.floors = ResultSlots(out.reduced.size());
  return out;
}

}  // namespace vyr_codegen::planner::gemm::solver

#include "vyr_codegen/planner/gemm/solver/grid_choices.hpp"

#include <memory>

#include "vyr_codegen/kernel/binding.hpp"
#include "vyr_codegen/kernel/gemm_kernels.hpp"

namespace vyr_codegen::planner::gemm::solver {

using mid::MidOperationKind;

namespace {

// The kernel's cycles for the choice, its types priced.
std::optional<uint64_t> kernel_cycles(const GemmProblem& problem, const GemmChoice& choice, const PricedChoice& priced) {
  const auto& left = priced.operands[0]->extents;
  const auto& right = priced.operands[1]->extents;
  const auto& out = priced.output->extents;
  if (!left || !right || !out) return std::nullopt;
  const MidOperationKind kind = gemm_kind(choice, problem.transpose_left, problem.transpose_right);
  const auto kernel = kernel::gemm::estimate(kind, {choice.operands[0].format, *left},
                                             {choice.operands[1].format, *right}, {choice.output.format, *out});
  if (!kernel) return std::nullopt;
  return *kernel;
}

// The casts of both kernel operands from their source precisions into the
// GEMM precision, where they differ.
void price_casts(const GemmChoice& choice, const std::array<Precision, 2>& sources, PricedChoice& priced) {
  for (size_t k = 0; k < 2; ++k) {
    const TensorType& target = choice.operands[k];
    if (sources[k] == target.format.precision) continue;
    priced.cast[k] = true;
    const auto& extents = priced.operands[k]->extents;
    if (!extents) {
      priced.casts_run = false;
      return;
    }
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

GemmChoice PricedChoice::choice() const {
  return GemmChoice{{operands[0]->type(), operands[1]->type()},
                    output->type(),
                    {std::nullopt, std::nullopt},
                    reduced ? std::optional(reduced->type().format.layout) : std::nullopt,
                    inner_block,
                    output_columns,
                    swapped};
}

bool PricedChoice::same_run(const PricedChoice& other) const {
  return operands[0]->id == other.operands[0]->id && operands[1]->id == other.operands[1]->id &&
         output->id == other.output->id && inner_block == other.inner_block &&
         output_columns == other.output_columns && swapped == other.swapped;
}

void GridKey::hash_append(vyr_support::SipHasher13& h) const {
  vyr_support::hash_append(h, uint8_t{swapped});
  vyr_support::hash_append(h, batch);
  vyr_support::hash_append(h, grid.rows);
  vyr_support::hash_append(h, grid.columns);
  vyr_support::hash_append(h, grid.inner);
  vyr_support::hash_append(h, right_class);
  vyr_support::hash_append(h, requested);
  vyr_support::hash_append(h, sources[0]);
  vyr_support::hash_append(h, sources[1]);
}

const std::vector<PricedChoice>& GridChoices::choices(const GridKey& key, const TypePrice& requested) {
  const uint64_t hash = vyr_support::fixed_hash(key);
  if (const auto* hit = memo_.find_stored(hash, [&](const GridKey& stored) { return stored == key; })) return *hit;
  return *memo_.insert(storage::memo::Hashed<GridKey>(key),
                       std::make_shared<const std::vector<PricedChoice>>(make(key, requested)));
}

std::vector<PricedChoice> GridChoices::make(const GridKey& key, const TypePrice& requested) {
  const std::vector<GemmChoice> choices =
      problem_.assignments(key.swapped, key.batch, key.grid, requested.type().format.layout, key.right_class,
                           [&](const Layout& layout, const TensorShape& shape) {
                             return prices_.fills_every_tile(layout, shape);
                           });
  std::vector<PricedChoice> out;
  out.reserve(choices.size());
  for (size_t i = 0; i < choices.size(); ++i) {
    const GemmChoice& choice = choices[i];
    PricedChoice priced;
    priced.inner_block = choice.inner_block;
    priced.output_columns = choice.output_columns;
    priced.swapped = choice.swapped;
    const bool follows = i > 0 && choices[i - 1].operands == choice.operands && choices[i - 1].output == choice.output;
    if (follows) {
      // The kernel side of the previous choice, which differs only in the
      // reduction.
      const PricedChoice& previous = out.back();
      priced.operands = previous.operands;
      priced.output = previous.output;
      priced.prepared = previous.prepared;
      priced.kernel = previous.kernel;
      priced.cast = previous.cast;
      priced.cast_cycles = previous.cast_cycles;
      priced.casts_run = previous.casts_run;
    } else {
      for (size_t k = 0; k < 2; ++k) {
        const TensorType& operand = choice.operands[k];
        priced.operands[k] = &prices_.price(operand);
        priced.prepared[k] = key.sources[k] == operand.format.precision
                                 ? priced.operands[k]
                                 : &prices_.price(TensorType{operand.shape, {key.sources[k], operand.format.layout}});
      }
      priced.output = &prices_.price(choice.output);
      priced.kernel = kernel_cycles(problem_, choice, priced);
      if (priced.kernel) price_casts(choice, key.sources, priced);
    }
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
      priced.reduced = &prices_.price(TensorType{TensorShape(rest), {precision, layout}});
      priced.stacked = &prices_.price(stacked_type(partials));
      priced.first = &prices_.price(stacked_type(1));
      priced.others = &prices_.price(stacked_type(partials - 1));
    }
    out.push_back(priced);
  }
  return out;
}

}  // namespace vyr_codegen::planner::gemm::solver

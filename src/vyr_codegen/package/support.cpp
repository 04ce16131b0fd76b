#include "vyr_codegen/package/support.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace vyr_codegen::package::support {

PackageResult<std::vector<uint16_t>> physical_to_logical(const vyr_target::vyr21::fabric::Topology& board) {
  if (board.size() > std::numeric_limits<uint16_t>::max()) return std::unexpected(PackageBuildError::integer());
  std::vector<std::optional<uint16_t>> entries(board.size());
  for (size_t logical = 0; logical < board.size(); ++logical) {
    const uint16_t physical = board.physical()[logical];
    // Ids are unique, so an id past the board leaves some entry unset.
    if (physical < entries.size()) entries[physical] = static_cast<uint16_t>(logical);
  }
  std::vector<uint16_t> table;
  table.reserve(entries.size());
  for (const std::optional<uint16_t>& entry : entries) {
    if (!entry) return std::unexpected(invalid("execution topology does not cover every physical tile"));
    table.push_back(*entry);
  }
  return table;
}

namespace {

// Whether the words step by one wrapping amount, with at least three words.
bool arithmetic(const std::vector<uint32_t>& values) {
  if (values.size() < 3) return false;
  const uint32_t step = values[1] - values[0];
  for (size_t i = 2; i < values.size(); ++i) {
    if (values[i] - values[i - 1] != step) return false;
  }
  return true;
}

}  // namespace

RepeatPatchStorage repeat_patch_storage(const std::vector<exchange::PhysicalExchangePhase>& phases,
                                        uint16_t graph_tiles) {
  std::vector<RepeatPatchStorage> tiles(graph_tiles);
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    const size_t count = std::min<size_t>(phase.row_patches.size(), graph_tiles);
    for (size_t tile = 0; tile < count; ++tile) {
      for (const exchange::ExchangeRowPatch& patch : phase.row_patches[tile]) {
        const uint64_t bytes = 4 * uint64_t{patch.values.size()};
        tiles[tile].uncompressed += bytes;
        if (arithmetic(patch.values)) tiles[tile].elided_arithmetic += bytes;
      }
    }
  }
  RepeatPatchStorage largest;
  for (const RepeatPatchStorage& tile : tiles) {
    largest.uncompressed = std::max(largest.uncompressed, tile.uncompressed);
    largest.elided_arithmetic = std::max(largest.elided_arithmetic, tile.elided_arithmetic);
  }
  return largest;
}

PackageResult<void> check_exchange_budget(uint64_t table_bytes, uint64_t budget) {
  if (budget < table_bytes) return std::unexpected(PackageBuildError::exchange_budget_exceeded(table_bytes, budget));
  return {};
}

PackageResult<uint32_t> cycle_sample_bytes(uint64_t profile_steps) {
  if (profile_steps >= std::numeric_limits<uint32_t>::max()) return std::unexpected(PackageBuildError::integer());
  const uint64_t words = profile_steps + 1;
  if (words > 0x3FFFFFFF) return std::unexpected(invalid("profile storage size overflow"));
  return static_cast<uint32_t>(4 * words);
}

}  // namespace vyr_codegen::package::support

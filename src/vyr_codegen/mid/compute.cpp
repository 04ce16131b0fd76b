/*
 * Narrows a shard's per-axis extents to an operand window. select_axis applies each window entry
 * for the extent's axis, either as absolute positions that must fit inside the extent or as
 * offsets from its start clipped to its physical end; select does this for a list and fails as a
 * whole. local_extents resolves the tensor's layout: with no window it returns the layout's
 * maximum extents, for a linear block it windows one axis-0 extent spanning the largest tile, and
 * otherwise it picks the largest windowed extent of each resolved axis.
 */
#include <algorithm>

#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/tensor/resolved.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_codegen::mid {

std::optional<ShardExtent> OperandWindow::select_axis(ShardExtent extent, bool relative) const {
  for (const WindowEntry& entry : entries) {
    if (entry.axis != extent.axis) continue;
    const uint32_t b = entry.start;
    const uint32_t e = entry.end;
    // An empty or inverted entry rejects the extent.
    if (b >= e) return std::nullopt;
    if (!relative) {
      // Example: start 4, physical end 16, logical end 10 with entry [8, 12) gives start 8,
      // physical end 12, logical end 10; entry [2, 6) fails since 2 is below 4.
      if (b < extent.start || e > extent.physical_end) return std::nullopt;
      extent.start = b;
      extent.physical_end = e;
      extent.logical_end = std::max(std::min(extent.logical_end, e), b);
    } else {
      // Example: start 8, physical end 16, logical end 12 with entry [6, 20) gives start 14 and
      // physical end 16 (28 clipped), and logical end rises to 14, leaving no logical elements;
      // saturating adds clip huge offsets instead of wrapping.
      const uint32_t p = extent.physical_end;
      const uint32_t clipped_start = std::min(vyr_support::saturating_add(extent.start, b), p);
      const uint32_t clipped_end = std::min(vyr_support::saturating_add(extent.start, e), p);
      extent.start = clipped_start;
      extent.physical_end = std::max(clipped_end, clipped_start);
      extent.logical_end = std::max(std::min(extent.logical_end, extent.physical_end), extent.start);
    }
  }
  // With no entry for this axis the extent comes back unchanged.
  return extent;
}

std::optional<std::vector<ShardExtent>> OperandWindow::select(std::span<const ShardExtent> extents,
                                                              bool relative) const {
  std::vector<ShardExtent> selected;
  selected.reserve(extents.size());
  for (const ShardExtent& extent : extents) {
    auto s = select_axis(extent, relative);
    if (!s) return std::nullopt;
    selected.push_back(*s);
  }
  return selected;
}

namespace {

// Whether `candidate` is at least as large a piece as `best`: physical width,
// then logical width, then the smaller start; on a full tie the later
// partition wins.
bool not_smaller(const ShardExtent& candidate, const ShardExtent& best) {
  const uint32_t cp = candidate.physical_end - candidate.start;
  const uint32_t bp = best.physical_end - best.start;
  if (cp != bp) return cp > bp;
  const uint32_t cl = candidate.logical_end - candidate.start;
  const uint32_t bl = best.logical_end - best.start;
  if (cl != bl) return cl > bl;
  return candidate.start <= best.start;
}

}  // namespace

std::optional<std::vector<ShardExtent>> OperandWindow::local_extents(const TensorType& type, bool relative) const {
  const Layout& layout = type.format.layout;
  if (entries.empty()) {
    auto extents = layout.maximum_extents(type.shape);
    if (!extents) return std::nullopt;
    return std::move(*extents);
  }
  auto resolved = layout.resolve(type.shape);
  if (!resolved) return std::nullopt;

  if (resolved->linear_block) {
    // A linear block is windowed as one flat axis 0 sized to the largest tile's element count, so
    // entries on any other axis cannot apply.
    const uint64_t m = resolved->maximum_tile_elements();
    if (m > UINT32_MAX) return std::nullopt;
    for (const WindowEntry& e : entries) {
      if (e.axis != 0) return std::nullopt;
    }
    const uint32_t n = static_cast<uint32_t>(m);
    const ShardExtent whole{0, 0, n, n};
    return select(std::span(&whole, 1), relative);
  }

  for (const WindowEntry& e : entries) {
    // An entry naming an axis the layout lacks rejects the whole window.
    if (e.axis >= resolved->axes.size()) return std::nullopt;
  }
  std::vector<ShardExtent> largest;
  largest.reserve(resolved->axes.size());
  for (const auto& axis : resolved->axes) {
    std::optional<ShardExtent> best;
    for (const ShardExtent& extent : axis.extents) {
      auto selected = select_axis(extent, relative);
      // Extents the window rejects are skipped; among the rest the largest by not_smaller wins,
      // later ones winning ties.
      if (selected && (!best || not_smaller(*selected, *best))) best = selected;
    }
    // If every extent of some axis is rejected, the operand has no local extents.
    if (!best) return std::nullopt;
    largest.push_back(*best);
  }
  return largest;
}

}  // namespace vyr_codegen::mid

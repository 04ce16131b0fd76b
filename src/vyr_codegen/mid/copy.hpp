// Copy composition: chains of staged copies fuse into single copies with
// composed coordinate mappings and combined policies; and the two small
// helpers on copies that the cost model and tile lowering use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vyr_codegen/mid/program.hpp"

namespace vyr_codegen::mid {

// Fuses, in place, every staged copy whose input only it reads and an earlier
// staged copy of the same run produced, recursing into repeat bodies first.
// Fused producers are deleted; their result values stay in `values`, defined
// by no operation. `yields` are the region's yields (they count as reads).
void compose_region(std::vector<MidOperation>& operations, std::span<const MidValue> values,
                    std::span<const MidValueId> yields);

// Whether the destination box of `destination` extents, placed at the
// mapping's offsets, lies inside the source as seen through the mapping's
// view.
bool fits(const CoordinateMapping& mapping, const TensorShape& source, std::span<const uint32_t> destination);

// DirectRetile when the two element orders are equal, else
// StageLogicalThenTransform.
CopyPolicy default_copy_policy(const Layout& source, const Layout& destination);

// The number of leading operations that form one batch of independent copies:
// copies (with `same_source`, of the first operation's source) that read no
// key written by an earlier copy of the batch and write no key it reads or
// writes. `keys` is indexed by value identifier; an identifier beyond it is a
// broken invariant.
size_t independent_copy_prefix(std::span<const MidOperation> operations, bool same_source,
                               std::span<const uint32_t> keys);

}  // namespace vyr_codegen::mid

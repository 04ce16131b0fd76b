// The last view traversal one walk over many views asked of the geometry
// cache, kept by the walk itself: the destinations of one multicast, and
// neighbouring transfers, mostly repeat the previous view's geometry, and
// comparing that geometry costs less than hashing it for the shared cache.
#pragma once

#include <memory>
#include <span>

#include "vyr_codegen/storage/geometry.hpp"

namespace vyr_codegen::storage::recent {

using geometry::GeometryCache;
using geometry::GeometryView;
using geometry::ViewGeometry;
using movement::CopyOrder;

// Not shared between threads.
class RecentView {
 public:
  // As `cache.view(storage, view, order)`: the traversal is the cache's
  // answer for the view's geometry, the last one again when the geometry
  // and order are the last successful question's.
  StorageResult<std::shared_ptr<const GeometryView>> view(GeometryCache& cache, const TensorStorage& storage,
                                                          std::span<const ShardExtent> view, CopyOrder order);

 private:
  std::shared_ptr<const GeometryView> last_;
  CopyOrder order_ = CopyOrder::Semantic;
  ViewGeometry key_;
  // The current question, built in place.
  ViewGeometry asked_;
};

}  // namespace vyr_codegen::storage::recent

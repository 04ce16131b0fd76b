#include "vyr_codegen/storage/recent.hpp"

#include <utility>

namespace vyr_codegen::storage::recent {

StorageResult<std::shared_ptr<const GeometryView>> RecentView::view(GeometryCache& cache,
                                                                    const TensorStorage& storage,
                                                                    std::span<const ShardExtent> view,
                                                                    CopyOrder order) {
  // Only a view inside its shard has a geometry key; the cache reports the
  // others.
  if (!view_fits(storage, view)) return cache.view(storage, view, order);
  asked_.assign(storage, view);
  if (last_ != nullptr && order == order_ && asked_ == key_) return last_;
  auto answer = cache.view(storage, view, order);
  if (!answer) return answer;
  last_ = *answer;
  order_ = order;
  std::swap(key_, asked_);
  return answer;
}

}  // namespace vyr_codegen::storage::recent

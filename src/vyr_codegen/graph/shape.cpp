/*
 * Infers the result shape of one operation from the shapes of its operands. infer_shape dispatches
 * on the operation kind through std::visit to an overload of Rule, which reads operand shapes from
 * a ShapeMap by position and returns the output shape or an invalid_shape error with a message.
 * Leading batch dimensions of matrix-like operands combine by tensor broadcasting, while the last
 * two axes follow each kind's own rule. Repeat is always rejected, since its result shapes come
 * from its carried values.
 */
#include "vyr_codegen/graph/shape.hpp"

#include <bit>
#include <cmath>

#include "vyr_support/checked.hpp"

namespace vyr_codegen::graph {
namespace {

using Result = std::expected<TensorShape, GraphError>;
using Dims = std::span<const uint32_t>;

std::unexpected<GraphError> invalid(std::string message) {
  return std::unexpected(GraphError::invalid_shape(std::move(message)));
}

// All but the last two dimensions (rank at least 2).
Dims batch_of(const TensorShape& s) { return Dims(s.dims).first(s.rank() - 2); }

// Turns a broadcast failure into an invalid_shape error naming the two dimensions that clashed.
std::expected<TensorShape, GraphError> broadcast(Dims left, Dims right) {
  auto shape = tensor::broadcast_shape(left, right);
  if (!shape) {
    return invalid(fmt::format("dimensions {} and {} cannot be broadcast", shape.error().left, shape.error().right));
  }
  return std::move(*shape);
}

class Rule {
 public:
  Rule(std::span<const ValueId> operands, const ShapeMap& shapes) : operands_(operands), shapes_(shapes) {}

  // The shape of operand `index`, or the arity error.
  std::expected<const TensorShape*, GraphError> fetch(size_t index) const {
    // An index past the operand list and an operand missing from the map give the same arity
    // error.
    if (index < operands_.size()) {
      auto it = shapes_.find(operands_[index]);
      if (it != shapes_.end()) return &it->second;
    }
    return invalid("wrong input arity");
  }

  Result operator()(const OperationKind::Gemm& k) const {
    auto left = fetch(0);
    if (!left) return std::unexpected(left.error());
    auto right = fetch(1);
    if (!right) return std::unexpected(right.error());
    const TensorShape& l = **left;
    const TensorShape& r = **right;
    if (l.rank() < 2 || r.rank() < 2) return invalid("GEMM inputs must have rank at least two");
    // A transpose flag swaps which of the last two axes is used: with no transposes the inner
    // dimension is the left's last and the right's second-to-last, e.g. [2,8,12] and [12,36] give
    // [2,8,36]; with transpose_left the left's second-to-last becomes inner and its last becomes
    // rows.
    const size_t tl = k.transpose_left ? 1 : 0;
    const size_t tr = k.transpose_right ? 1 : 0;
    const size_t lr = l.rank();
    const size_t rr = r.rank();
    if (l.dims[lr - 1 - tl] != r.dims[rr - 2 + tr]) return invalid("GEMM inner dimensions do not match");
    const uint32_t rows = l.dims[lr - 2 + tl];
    const uint32_t columns = r.dims[rr - 1 - tr];
    // batch_of needs rank two, which the check above ensures; the leading dimensions broadcast,
    // then rows and columns are appended.
    Result result = broadcast(batch_of(l), batch_of(r));
    if (!result) return result;
    result->dims.push_back(rows);
    result->dims.push_back(columns);
    return result;
  }

  Result operator()(const OperationKind::Gelu&) const {
    auto x = fetch(0);
    if (!x) return std::unexpected(x.error());
    return **x;
  }

  Result operator()(const OperationKind::LayerNorm&) const {
    auto x = fetch(0);
    if (!x) return std::unexpected(x.error());
    if ((*x)->rank() == 0) return invalid("layernorm needs an axis");
    const uint32_t width = (*x)->dims.back();
    // [D], [1, D], [1, 1, D], ...: the product is saturating, so it can only
    // equal D when nothing overflowed.
    auto last_axis_vector = [width](const TensorShape& v) {
      // E.g. with width 8, [8] and [1,8] pass, while [2,8] fails because it has 16 elements.
      return v.rank() >= 1 && v.dims.back() == width && v.elements() == width;
    };
    // Scale is checked before bias, and the first missing or non-vector operand is reported.
    for (size_t operand : {1, 2}) {
      auto vector = fetch(operand);
      if (!vector) return std::unexpected(vector.error());
      if (!last_axis_vector(**vector)) return invalid("layernorm scale/bias must be last-axis vectors");
    }
    return **x;
  }

  Result operator()(const OperationKind::Add&) const {
    auto a = fetch(0);
    if (!a) return std::unexpected(a.error());
    auto b = fetch(1);
    if (!b) return std::unexpected(b.error());
    return broadcast((*a)->dims, (*b)->dims);
  }

  Result operator()(const OperationKind::View& k) const {
    auto x = fetch(0);
    if (!x) return std::unexpected(x.error());
    std::optional<TensorShape> out = k.view.output_shape(**x);
    // The view's own rule decides validity, and every rejection gets this single message.
    if (!out) return invalid("view axes, factor, or output dimensions are invalid");
    return std::move(*out);
  }

  Result operator()(const OperationKind::Slice& k) const {
    auto x = fetch(0);
    if (!x) return std::unexpected(x.error());
    const TensorShape& s = **x;
    // checked_add fails when start+len overflows uint32; e.g. on [2,8,36] along axis 2, start 24
    // with len 12 ends at 36 and passes, while start 30 ends at 42 and fails.
    std::optional<uint32_t> end = vyr_support::checked_add(k.start, k.len);
    // Zero length and an axis past the rank are rejected too; the axis test comes before
    // dims[k.axis] is read.
    if (k.len == 0 || !end || k.axis >= s.rank() || *end > s.dims[k.axis]) {
      return invalid("slice lies outside its input");
    }
    TensorShape out = s;
    out.dims[k.axis] = k.len;
    return out;
  }

  Result operator()(const OperationKind::FlashAttention& k) const {
    auto q = fetch(0);
    if (!q) return std::unexpected(q.error());
    auto key = fetch(1);
    if (!key) return std::unexpected(key.error());
    auto v = fetch(2);
    if (!v) return std::unexpected(v.error());
    const TensorShape& Q = **q;
    const TensorShape& K = **key;
    const TensorShape& V = **v;
    if (Q.rank() < 2 || K.rank() < 2 || V.rank() < 2) {
      return invalid("FlashAttention inputs must have rank at least two");
    }
    const size_t qr = Q.rank(), kr = K.rank(), vr = V.rank();
    // Query and key share the last axis, key and value the second-to-last; the result is the
    // broadcast batch followed by [query rows, value columns], e.g. Q, K and V all [8,8,3] give
    // [8,8,3].
    if (Q.dims[qr - 1] != K.dims[kr - 1] || K.dims[kr - 2] != V.dims[vr - 2]) {
      return invalid("FlashAttention head or sequence dimensions do not match");
    }
    if (k.options.scale.kind == AttentionScale::Kind::ValueBits) {
      // Only a scale stored as float bits is checked; other scale kinds are not examined.
      const float scale = std::bit_cast<float>(k.options.scale.bits);
      // NaN fails the comparison too.
      if (!(std::isfinite(scale) && scale > 0.0f)) return invalid("attention scale must be finite and positive");
    }
    // Key and value batches broadcast first, and the result then broadcasts with the query's
    // batch.
    Result kv = broadcast(batch_of(K), batch_of(V));
    if (!kv) return kv;
    Result result = broadcast(batch_of(Q), kv->dims);
    if (!result) return result;
    result->dims.push_back(Q.dims[qr - 2]);
    result->dims.push_back(V.dims[vr - 1]);
    return result;
  }

  Result operator()(const OperationKind::Repeat&) const {
    return invalid("repeat result shapes are defined by carried values");
  }

 private:
  std::span<const ValueId> operands_;
  const ShapeMap& shapes_;
};

}  // namespace

std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind, std::span<const ValueId> operands,
                                                   const ShapeMap& shapes) {
  // Each rule reads only the operand positions it needs, so extra operands are ignored.
  return std::visit(Rule(operands, shapes), kind.value);
}

}  // namespace vyr_codegen::graph

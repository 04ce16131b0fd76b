/*
 * Evaluates a graph's operations on the host in float to produce reference tensors.
 * evaluate_operations walks the operations in order and dispatches each on its kind through
 * evaluate. It rounds each output to any precision recorded for its value and stores it in the
 * shared TensorMap under its output id, so later operations read earlier results. Gemm operands
 * are first rounded to the operation's multiply precision, and Repeat reruns its body against a
 * local map. An operand missing from the map is fatal, while rank, shape and view problems come
 * back as DiagnosticError.
 */
#include "vyr_e2e_test/diagnostic/evaluate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "vyr_codegen/tensor.hpp"
#include "vyr_e2e_test/diagnostic/blas.hpp"
#include "vyr_e2e_test/diagnostic/numbers.hpp"
#include "vyr_support/fatal.hpp"

namespace vyr_e2e_test::diagnostic {
namespace {

using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::Operation;
using vyr_codegen::graph::OperationKind;
using vyr_support::AnyError;
using K = DiagnosticError::Kind;
using Results = std::expected<std::vector<HostTensor>, AnyError>;

std::unexpected<AnyError> fail(K kind) { return std::unexpected(AnyError(DiagnosticError::plain(kind))); }

// Row-major index of `coords` over `dims`.
uint64_t flat_index(std::span<const uint64_t> coords, std::span<const uint32_t> dims) {
  uint64_t index = 0;
  // Example: dims [2, 3] and coords (1, 2) give (0 * 2 + 1) * 3 + 2 = 5; decode_index is the
  // inverse.
  for (size_t j = 0; j < dims.size(); ++j) index = index * dims[j] + coords[j];
  return index;
}

// Index into an operand of shape `dims` broadcast against output coordinates
// `coords` (right-aligned; size-1 axes read coordinate 0).
uint64_t broadcast_index(std::span<const uint64_t> coords, std::span<const uint32_t> dims) {
  // coords must have at least as many axes as dims. Example: output [2, 3, 4], coords (1, 2, 3)
  // and operand [3, 1] give offset 1 and index 2 * 1 + 0 = 2.
  const size_t offset = coords.size() - dims.size();
  uint64_t index = 0;
  for (size_t j = 0; j < dims.size(); ++j) index = index * dims[j] + (dims[j] == 1 ? 0 : coords[j + offset]);
  return index;
}

const HostTensor& operand(const TensorMap& tensors, ValueId id) {
  // An id with no tensor stops the process through fatal rather than returning an error.
  auto it = tensors.find(id);
  if (it == tensors.end()) vyr_support::fatal(fmt::format("host reference operand {} has no tensor", id.value));
  return it->second;
}

HostTensor rounded_copy(const HostTensor& t, Precision p) {
  // Leaves the original untouched; only the copy's values are rounded.
  HostTensor copy = t;
  for (float& v : copy.values) v = round_to_precision(v, p);
  return copy;
}

Results gemm(const Operation& op, const OperationKind::Gemm& kind, const TensorMap& tensors,
             const MultiplyPrecisions& multiply_precisions) {
  const HostTensor* left = &operand(tensors, op.inputs.at(0));
  const HostTensor* right = &operand(tensors, op.inputs.at(1));
  HostTensor left_rounded;
  HostTensor right_rounded;
  // The rounded copies live in this frame, so rebinding left and right to them keeps the pointers
  // valid until gemm returns.
  if (auto p = multiply_precisions.find(op.id); p != multiply_precisions.end()) {
    left_rounded = rounded_copy(*left, p->second);
    right_rounded = rounded_copy(*right, p->second);
    left = &left_rounded;
    right = &right_rounded;
  }
  const auto& L = left->shape.dims;
  const auto& R = right->shape.dims;
  if (L.size() < 2 || R.size() < 2) return fail(K::GemmRank);
  const size_t r = L.size();
  const size_t s = R.size();
  // The transpose flags decide which of the last two axes are rows and which are inner. An
  // untransposed left [.., 3, 4] has 3 rows and inner 4; transposed, it has 4 rows and inner 3.
  const uint32_t rows = kind.transpose_left ? L[r - 1] : L[r - 2];
  const uint32_t left_inner = kind.transpose_left ? L[r - 2] : L[r - 1];
  const uint32_t right_inner = kind.transpose_right ? R[s - 1] : R[s - 2];
  const uint32_t columns = kind.transpose_right ? R[s - 2] : R[s - 1];
  if (left_inner != right_inner) return fail(K::GemmInner);
  // Leading axes are batch axes and broadcast as in add. Example: left [5, 1, 3, 4] with right [2,
  // 4, 6] gives batch [5, 2], ten products and an output of [5, 2, 3, 6].
  const std::span<const uint32_t> left_batch(L.data(), r - 2);
  const std::span<const uint32_t> right_batch(R.data(), s - 2);
  auto batch = broadcast_shape(left_batch, right_batch);
  if (!batch) return std::unexpected(AnyError(batch.error()));
  const uint64_t batches = element_count(*batch);
  const uint64_t matrix = static_cast<uint64_t>(rows) * columns;
  std::vector<float> out(batches * matrix, 0.0f);
  // The stride between stored matrices is their stored size whatever the transpose. L[r - 1] and
  // R[s - 1] are passed as the stored row lengths.
  const uint64_t left_matrix = static_cast<uint64_t>(L[r - 2]) * L[r - 1];
  const uint64_t right_matrix = static_cast<uint64_t>(R[s - 2]) * R[s - 1];
  for (uint64_t b = 0; b < batches; ++b) {
    const std::vector<uint64_t> c = decode_index(b, *batch);
    // Each output batch reads the operand matrix its broadcast coordinates select; a size-1 batch
    // axis reuses matrix 0 along that axis.
    const uint64_t li = broadcast_index(c, left_batch);
    const uint64_t ri = broadcast_index(c, right_batch);
    auto done = host_sgemm(left->values.data() + li * left_matrix, right->values.data() + ri * right_matrix,
                           out.data() + b * matrix, matrix, rows, columns, left_inner, L[r - 1], R[s - 1],
                           kind.transpose_left, kind.transpose_right);
    if (!done) return std::unexpected(AnyError(done.error()));
  }
  std::vector<uint32_t> shape = *batch;
  shape.push_back(rows);
  shape.push_back(columns);
  std::vector<HostTensor> results;
  results.push_back({TensorShape(std::move(shape)), std::move(out)});
  return results;
}

// Applies the tanh form of GELU elementwise and keeps the input's shape.
HostTensor gelu(const HostTensor& x) {
  HostTensor out = x;
  for (float& v : out.values) {
    v = 0.5f * v * (1.0f + std::tanh(0.7978846f * (v + 0.044715f * v * (v * v))));
  }
  return out;
}

// Normalises each run of w consecutive elements along the last axis by its mean and its population
// variance plus 1e-6, then applies scale and bias per column. Example: a row [1, 3] has mean 2 and
// variance 1, so it becomes about [-1, 1] before scale and bias. A rank-0 input or an empty last
// axis is returned unchanged.
HostTensor layer_norm(const HostTensor& x, const HostTensor& scale, const HostTensor& bias) {
  HostTensor out = x;
  const uint64_t w = x.shape.dims.empty() ? 0 : x.shape.dims.back();
  if (w == 0) return out;
  for (uint64_t row = 0; row + w <= out.values.size(); row += w) {
    float* v = out.values.data() + row;
    float sum = 0.0f;
    for (uint64_t i = 0; i < w; ++i) sum += v[i];
    const float mean = sum / static_cast<float>(w);
    float squares = 0.0f;
    for (uint64_t i = 0; i < w; ++i) squares += (v[i] - mean) * (v[i] - mean);
    const float var = squares / static_cast<float>(w);
    const float inv = 1.0f / std::sqrt(var + 1e-6f);
    // at() throws if scale or bias is shorter than w.
    for (uint64_t i = 0; i < w; ++i) v[i] = (inv * (v[i] - mean)) * scale.values.at(i) + bias.values.at(i);
  }
  return out;
}

std::expected<HostTensor, DiagnosticError> view(const HostTensor& x, const vyr_codegen::tensor::view::AxisFactorView& v) {
  auto shape = v.output_shape(x.shape);
  // output_shape validates the view; a rejected view becomes InvalidView.
  if (!shape) return std::unexpected(DiagnosticError::plain(K::InvalidView));
  const auto& in = x.shape.dims;
  const auto& out = shape->dims;
  const size_t s = v.split_axis;
  const size_t m = v.merge_axis;
  const uint64_t f = v.factor;
  std::vector<float> values(x.values.size(), 0.0f);
  // Scatters each input element to its output position, so values keeps the input's element count.
  // Forward, c[s] is split by out[s]: the remainder stays, and the quotient q joins the merge axis
  // as c[m] * f + q. Reversed, c[m] is split by f, and the remainder r moves back onto the split
  // axis as r * in[s].
  for (uint64_t i = 0; i < x.values.size(); ++i) {
    std::vector<uint64_t> c = decode_index(i, in);
    if (!v.reversed) {
      const uint64_t q = c[s] / out[s];
      c[s] %= out[s];
      c[m] = c[m] * f + q;
    } else {
      const uint64_t q = c[m] / f;
      const uint64_t r = c[m] % f;
      c[m] = q;
      c[s] += r * in[s];
    }
    values[flat_index(c, out)] = x.values[i];
  }
  return HostTensor{std::move(*shape), std::move(values)};
}

HostTensor slice(const HostTensor& x, const OperationKind::Slice& kind) {
  const auto& dims = x.shape.dims;
  // Copies, from each outer block of dims[axis] * inner elements, the run from start * inner to
  // (start + len) * inner. Example: dims [2, 4, 3], axis 1, start 1 and len 2 give inner 3 and
  // chunk 12. That copies elements 3 to 8 and 15 to 20, with shape [2, 2, 3].
  const uint64_t inner = element_count(std::span<const uint32_t>(dims).subspan(kind.axis + 1));
  const uint64_t chunk = dims[kind.axis] * inner;
  std::vector<float> values;
  // max(…, 1) stops the reserve dividing by zero on an empty axis; there chunk is 0 and the loop
  // copies nothing.
  values.reserve(x.values.size() / std::max<uint64_t>(dims[kind.axis], 1) * kind.len);
  for (uint64_t base = 0; chunk != 0 && base + chunk <= x.values.size(); base += chunk) {
    values.insert(values.end(), x.values.begin() + base + kind.start * inner,
                  x.values.begin() + base + (kind.start + kind.len) * inner);
  }
  std::vector<uint32_t> shape = dims;
  shape[kind.axis] = kind.len;
  return {TensorShape(std::move(shape)), std::move(values)};
}

Results attention(const OperationKind::FlashAttention& kind, const HostTensor& q, const HostTensor& k,
                  const HostTensor& v) {
  // Shapes must be q [B, Rq, D], k [B, Rk, D] and v [B, Rk, Dv]. For each batch, scores = q · kᵀ
  // of shape [Rq, Rk]. Each row then goes through a max-shifted softmax, and scores · v is written
  // into [Rq, Dv].
  if (q.shape.rank() != 3) return fail(K::AttentionQueryRank);
  if (k.shape.rank() != 3) return fail(K::AttentionKeyRank);
  if (v.shape.rank() != 3) return fail(K::AttentionValueRank);
  const uint32_t B = q.shape.dims[0], Rq = q.shape.dims[1], D = q.shape.dims[2];
  const uint32_t Rk = k.shape.dims[1], Dv = v.shape.dims[2];
  if (k.shape.dims[0] != B || v.shape.dims[0] != B || k.shape.dims[2] != D || v.shape.dims[1] != Rk) {
    return fail(K::AttentionShapes);
  }
  // A ValueBits scale is used as the float whose bits it holds; otherwise the scale is 1 /
  // sqrt(D), e.g. 0.125 for D = 64.
  const float scale = kind.options.scale.kind == vyr_codegen::graph::AttentionScale::Kind::ValueBits
                          ? std::bit_cast<float>(kind.options.scale.bits)
                          : 1.0f / std::sqrt(static_cast<float>(D));
  const uint64_t score_len = static_cast<uint64_t>(Rq) * Rk;
  const uint64_t out_len = static_cast<uint64_t>(Rq) * Dv;
  // One scores buffer of Rq * Rk elements is reused for every batch.
  std::vector<float> scores(score_len);
  std::vector<float> out(B * out_len, 0.0f);
  for (uint64_t b = 0; b < B; ++b) {
    auto s = host_sgemm(q.values.data() + b * Rq * D, k.values.data() + b * Rk * D, scores.data(), score_len, Rq,
                        Rk, D, D, D, false, true);
    if (!s) return std::unexpected(AnyError(s.error()));
    for (uint64_t i = 0; i < Rq; ++i) {
      float* row = scores.data() + i * Rk;
      // A causal row i sees only keys 0 to i, capped at Rk: row 0 keeps one score and row 2 keeps
      // three.
      const uint64_t n = kind.options.causal ? std::min<uint64_t>(i + 1, Rk) : Rk;
      float maximum = -std::numeric_limits<float>::infinity();
      for (uint64_t j = 0; j < n; ++j) {
        row[j] *= scale;
        // NaN scores are left out of the maximum. The maximum is subtracted before exp, so no
        // non-NaN term exceeds 1.
        if (!std::isnan(row[j])) maximum = std::max(maximum, row[j]);
      }
      float sum = 0.0f;
      for (uint64_t j = 0; j < n; ++j) {
        row[j] = std::exp(row[j] - maximum);
        sum += row[j];
      }
      for (uint64_t j = 0; j < n; ++j) row[j] /= sum;
      // Masked keys get weight zero, so the second product ignores them.
      for (uint64_t j = n; j < Rk; ++j) row[j] = 0.0f;
    }
    auto o = host_sgemm(scores.data(), v.values.data() + b * Rk * Dv, out.data() + b * out_len, out_len, Rq, Dv, Rk,
                        Rk, Dv, false, false);
    if (!o) return std::unexpected(AnyError(o.error()));
  }
  std::vector<HostTensor> results;
  results.push_back({TensorShape{B, Rq, Dv}, std::move(out)});
  return results;
}

Results repeat(const Operation& op, const OperationKind::Repeat& kind, const HighGraph& graph,
               const TensorMap& tensors, const ValuePrecisions& value_precisions,
               const MultiplyPrecisions& multiply_precisions) {
  // Inputs are laid out as carried values, then invariants. Parameters bind in that same order,
  // followed by one per sequence, which receives that sequence's entry t from the outer map. Each
  // iteration evaluates the body in a fresh local map holding only those bindings, then replaces
  // carried with the body's yields. With count 0, the copies of the carried inputs are returned.
  const std::span<const ValueId> inputs(op.inputs);
  std::vector<HostTensor> carried = repeat_values(inputs.subspan(0, kind.carried_count), tensors);
  const std::vector<HostTensor> invariants =
      repeat_values(inputs.subspan(kind.carried_count, kind.invariant_count), tensors);
  const auto& parameters = kind.body.parameters;
  for (uint32_t t = 0; t < kind.count; ++t) {
    TensorMap local;
    size_t p = 0;
    // Binding stops when parameters run out, so any extra values are left unbound.
    for (size_t i = 0; i < carried.size() && p < parameters.size(); ++i) local.insert_or_assign(parameters[p++], carried[i]);
    for (size_t i = 0; i < invariants.size() && p < parameters.size(); ++i) {
      local.insert_or_assign(parameters[p++], invariants[i]);
    }
    for (size_t j = 0; j < kind.sequences.size() && p < parameters.size(); ++j) {
      const auto& sequence = graph.sequences.at(kind.sequences[j].index());
      local.insert_or_assign(parameters[p++], operand(tensors, sequence.entries.at(t)));
    }
    auto body = evaluate_operations(kind.body.operations, graph, local, value_precisions, multiply_precisions);
    if (!body) return std::unexpected(std::move(body.error()));
    carried = repeat_values(kind.body.yields, local);
  }
  return carried;
}

Results evaluate(const Operation& op, const HighGraph& graph, const TensorMap& tensors,
                 const ValuePrecisions& value_precisions, const MultiplyPrecisions& multiply_precisions) {
  auto in = [&](size_t i) -> const HostTensor& { return operand(tensors, op.inputs.at(i)); };
  // Lifts a single-tensor result into the one-element vector that evaluate returns.
  auto one = [](std::expected<HostTensor, DiagnosticError> t) -> Results {
    if (!t) return std::unexpected(AnyError(t.error()));
    std::vector<HostTensor> results;
    results.push_back(std::move(*t));
    return results;
  };
  // The final branch takes whatever kind remains. Because repeat takes an OperationKind::Repeat,
  // this only compiles while Repeat is the sole kind left.
  return std::visit(
      [&](const auto& kind) -> Results {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, OperationKind::Gemm>) {
          return gemm(op, kind, tensors, multiply_precisions);
        } else if constexpr (std::is_same_v<T, OperationKind::Gelu>) {
          return one(gelu(in(0)));
        } else if constexpr (std::is_same_v<T, OperationKind::LayerNorm>) {
          return one(layer_norm(in(0), in(1), in(2)));
        } else if constexpr (std::is_same_v<T, OperationKind::Add>) {
          return one(add(in(0), in(1)));
        } else if constexpr (std::is_same_v<T, OperationKind::View>) {
          return one(view(in(0), kind.view));
        } else if constexpr (std::is_same_v<T, OperationKind::Slice>) {
          return one(slice(in(0), kind));
        } else if constexpr (std::is_same_v<T, OperationKind::FlashAttention>) {
          return attention(kind, in(0), in(1), in(2));
        } else {
          return repeat(op, kind, graph, tensors, value_precisions, multiply_precisions);
        }
      },
      op.kind.value);
}

}  // namespace

std::expected<void, AnyError> evaluate_operations(std::span<const Operation> operations, const HighGraph& graph,
                                                  TensorMap& tensors, const ValuePrecisions& value_precisions,
                                                  const MultiplyPrecisions& multiply_precisions) {
  // The first failing operation returns its error, and tensors keeps the outputs of the operations
  // before it. Outputs pair with results by position; those past the shorter of the two are not
  // stored, and insert_or_assign replaces any existing entry.
  for (const Operation& op : operations) {
    auto results = evaluate(op, graph, tensors, value_precisions, multiply_precisions);
    if (!results) return std::unexpected(std::move(results.error()));
    for (size_t i = 0; i < op.outputs.size() && i < results->size(); ++i) {
      HostTensor& tensor = (*results)[i];
      if (auto p = value_precisions.find(op.outputs[i]); p != value_precisions.end() && !tensor.values.empty()) {
        for (float& v : tensor.values) v = round_to_precision(v, p->second);
      }
      tensors.insert_or_assign(op.outputs[i], std::move(tensor));
    }
  }
  return {};
}

bool multiplies_matrices(std::span<const Operation> operations) {
  // Recurses into Repeat bodies, so a Gemm or FlashAttention nested at any depth counts.
  return std::ranges::any_of(operations, [](const Operation& op) {
    if (const auto* repeat = op.kind.get<OperationKind::Repeat>()) return multiplies_matrices(repeat->body.operations);
    return op.kind.get<OperationKind::Gemm>() != nullptr || op.kind.get<OperationKind::FlashAttention>() != nullptr;
  });
}

std::expected<std::vector<uint32_t>, DiagnosticError> broadcast_shape(std::span<const uint32_t> a,
                                                                      std::span<const uint32_t> b) {
  // Any failure from the codegen broadcast becomes the payload-free Broadcast kind.
  auto shape = vyr_codegen::tensor::broadcast_shape(a, b);
  if (!shape) return std::unexpected(DiagnosticError::plain(K::Broadcast));
  return std::move(shape->dims);
}

std::vector<uint64_t> decode_index(uint64_t index, std::span<const uint32_t> dims) {
  std::vector<uint64_t> coords(dims.size(), 0);
  // Peels axes from the last one. Example: dims [2, 3] and index 5 give 5 % 3 = 2, then 1 % 2 = 1,
  // so (1, 2).
  for (size_t j = dims.size(); j-- > 0;) {
    coords[j] = index % dims[j];
    index /= dims[j];
  }
  return coords;
}

std::expected<HostTensor, DiagnosticError> add(const HostTensor& a, const HostTensor& b) {
  auto shape = broadcast_shape(a.shape.dims, b.shape.dims);
  if (!shape) return std::unexpected(shape.error());
  const uint64_t n = element_count(*shape);
  std::vector<float> values(n);
  // Equal shapes take a direct elementwise path; otherwise each output index is decoded and mapped
  // into both operands. Example: with a [2, 3] and b [3], output element 4 is (1, 1) and reads
  // a[4] and b[1].
  if (a.shape.dims == *shape && b.shape.dims == *shape) {
    for (uint64_t i = 0; i < n; ++i) values[i] = a.values[i] + b.values[i];
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      const std::vector<uint64_t> c = decode_index(i, *shape);
      values[i] = a.values[broadcast_index(c, a.shape.dims)] + b.values[broadcast_index(c, b.shape.dims)];
    }
  }
  return HostTensor{TensorShape(std::move(*shape)), std::move(values)};
}

std::vector<HostTensor> repeat_values(std::span<const ValueId> ids, const TensorMap& tensors) {
  std::vector<HostTensor> out;
  out.reserve(ids.size());
  // push_back copies each tensor, so a Repeat's carried and invariant values are separate from the
  // map they came from.
  for (ValueId id : ids) out.push_back(operand(tensors, id));
  return out;
}

}  // namespace vyr_e2e_test::diagnostic

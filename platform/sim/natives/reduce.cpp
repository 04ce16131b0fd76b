// reduce_sum_f16: sums half-precision partials into one.
//
// $m2 output, $m3 seed (the first partial), $m4 the other partials; scalars
// $m5 further partials P - 1, $m6 elements E, $m7 partial stride s (elements),
// $m8 seed stride (bytes). The elements come in E / s chunks of s: chunk q of
// the seed starts q x seed stride bytes after $m3, chunk q of further partial
// p (1 <= p < P) at element (q (P - 1) + p - 1) s of $m4, and the output is E
// elements back to back. Each output element adds the seed and then the
// partials in ascending order in single precision, rounded once.
#include <fmt/format.h>

#include "sim/natives/operands.hpp"
#include "sim/numbers.hpp"

namespace vyr_sim {

namespace {

constexpr std::string_view routine = "reduce_sum_f16";

NativeOutcome reduce_sum_f16(NativeCall& call) {
  const uint32_t out = call.reg(2), seed = call.reg(3), others = call.reg(4);
  const uint64_t further = call.reg(5), elements = call.reg(6), stride = call.reg(7), seed_stride = call.reg(8);
  if (stride == 0 || elements % stride != 0) {
    return bad_shape(routine, fmt::format("partial stride {} does not divide {} elements", stride, elements));
  }
  const uint64_t chunks = elements / stride;
  const uint64_t seed_bytes = chunks == 0 ? 0 : (chunks - 1) * seed_stride + 2 * stride;
  if (auto fault = check_operands(call, routine,
                                  {{"output", out, 2 * elements, 2},
                                   {"seed", seed, seed_bytes, 2},
                                   {"partials", others, 2 * elements * further, 2}})) {
    return *fault;
  }
  const TileMemory& memory = call.memory();
  const std::vector<float> rest = load_elements(memory, others, elements * further, ElementType::F16);
  std::vector<float> sum(elements);
  for (uint64_t q = 0; q < chunks; ++q) {
    const std::vector<float> first =
        load_elements(memory, static_cast<uint32_t>(seed + q * seed_stride), stride, ElementType::F16);
    for (uint64_t j = 0; j < stride; ++j) {
      float value = first[j];
      for (uint64_t p = 1; p <= further; ++p) value += rest[(q * further + p - 1) * stride + j];
      sum[q * stride + j] = value;
    }
  }
  store_elements(call.memory(), out, sum, ElementType::F16);
  return NativeOutcome::returns(kernel_cycles(100, elements * (further + 1), 4));
}

constexpr NativeEntry entries[] = {{"reduce_sum_f16", reduce_sum_f16}};

}  // namespace

std::span<const NativeEntry> reduce_natives() { return entries; }

}  // namespace vyr_sim

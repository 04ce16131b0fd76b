#include "vyr_e2e_test/diagnostic/blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "vyr_support/log.hpp"

namespace vyr_e2e_test::diagnostic {
namespace {

constexpr int maximum_blas_threads = 4;

std::once_flag THREADS;

void configure_threads() {
  const bool environment = std::getenv("OPENBLAS_NUM_THREADS") != nullptr || std::getenv("OMP_NUM_THREADS") != nullptr;
  const std::optional<int> threads = blas_thread_setting(environment, std::thread::hardware_concurrency());
  if (!threads) return;
  openblas_set_num_threads(*threads);
  VYR_INFO("vyr_e2e_test::diagnostic", "configured host reference BLAS", vyr_support::log::field("threads", *threads));
}

}  // namespace

std::optional<int> blas_thread_setting(bool environment_sets_threads, unsigned hardware_threads) {
  if (environment_sets_threads) return std::nullopt;
  if (hardware_threads == 0) return 1;
  return static_cast<int>(std::min<unsigned>(hardware_threads, maximum_blas_threads));
}

std::expected<void, DiagnosticError> host_sgemm(const float* a, const float* b, float* c, uint64_t c_len, uint32_t m,
                                                 uint32_t n, uint32_t k, uint32_t lda, uint32_t ldb, bool transpose_a,
                                                 bool transpose_b) {
  std::call_once(THREADS, configure_threads);
  for (uint32_t v : {m, n, k, lda, ldb}) {
    if (!std::in_range<int>(v)) return std::unexpected(DiagnosticError::plain(DiagnosticError::Kind::IntegerConversion));
  }
  if (c_len != static_cast<uint64_t>(m) * n) {
    return std::unexpected(DiagnosticError::plain(DiagnosticError::Kind::GemmOutput));
  }
  // BLAS rejects zero leading dimensions; an empty product has nothing to
  // compute and a product over an empty inner axis is all zeros.
  if (m == 0 || n == 0) return {};
  if (k == 0) {
    std::fill(c, c + c_len, 0.0f);
    return {};
  }
  cblas_sgemm(CblasRowMajor, transpose_a ? CblasTrans : CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans,
              static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b,
              static_cast<int>(ldb), 0.0f, c, static_cast<int>(n));
  return {};
}

}  // namespace vyr_e2e_test::diagnostic

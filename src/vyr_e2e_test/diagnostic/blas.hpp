// Host matrix products on OpenBLAS. The BLAS thread count is set once per
// process, before the library starts its threads: at most 4 threads (the
// products are small and the machine is shared), unless OPENBLAS_NUM_THREADS
// or OMP_NUM_THREADS already says how many. OpenBLAS is loaded on the first
// product, or earlier by ready_host_products, so a run that multiplies no
// matrices never starts its threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vyr_e2e_test/diagnostic/error.hpp"

namespace vyr_e2e_test::diagnostic {

// Row-major C (m x n, row stride n) = op(A) x op(B), op(A) m x k and op(B)
// k x n; a transposed A is stored k x m, a transposed B n x k; lda and ldb
// are the stored row strides.
std::expected<void, DiagnosticError> host_sgemm(const float* a, const float* b, float* c, uint64_t c_len, uint32_t m,
                                                 uint32_t n, uint32_t k, uint32_t lda, uint32_t ldb, bool transpose_a,
                                                 bool transpose_b);

// The BLAS thread count to set: nothing when the environment chooses it,
// else the hardware thread count capped at 4 (1 when it is unknown, 0).
std::optional<int> blas_thread_setting(bool environment_sets_threads, unsigned hardware_threads);

// The most threads the host products will run on in this process: the
// setting, or the count the environment gives (the hardware thread count
// when it gives none that reads as a positive number).
int host_product_threads();

// Loads OpenBLAS, which then runs on no thread of its own yet unless the
// environment chose its thread count; the error is the loader's. Does it once
// per process; the calls after the first give the first one's answer.
std::expected<void, std::string> load_host_products();

// The address space OpenBLAS takes, once loaded, to run on `threads`
// threads: per thread the buffer it maps for good on its first product
// (OpenBLAS retries a buffer it cannot map forever) and a stack.
uint64_t host_products_address_space(int threads);

// Sets OpenBLAS's thread count and makes one product on every thread, so
// that each holds its buffer before anything else takes the memory. Loads
// OpenBLAS first if need be, and does it all once per process; host_sgemm
// calls it itself.
void ready_host_products();

}  // namespace vyr_e2e_test::diagnostic

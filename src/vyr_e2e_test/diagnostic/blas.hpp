// Host matrix products on OpenBLAS. The BLAS thread count is set once per
// process, after the library has loaded on the calling thread alone. When
// OPENBLAS_NUM_THREADS or OMP_NUM_THREADS is set, to anything, the count is
// the one OpenBLAS would have taken from its variables had it loaded with
// them (the count they tell, else one per CPU) and nothing is logged.
// Otherwise it is the CPUs available, at most 4 (the products are small and
// the machine is shared), and the "configured host reference BLAS" event
// says so. OpenBLAS is loaded, by its runtime name, on the first product or
// earlier by load_host_products, so a run that multiplies no matrices never
// starts its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyr_e2e_test/diagnostic/error.hpp"

namespace vyr_e2e_test::diagnostic {

// Row-major C (m x n, row stride n) = op(A) x op(B), op(A) m x k and op(B)
// k x n; a transposed A is stored k x m, a transposed B n x k; lda and ldb
// are the stored row strides.
std::expected<void, DiagnosticError> host_sgemm(const float* a, const float* b, float* c, uint64_t c_len, uint32_t m,
                                                 uint32_t n, uint32_t k, uint32_t lda, uint32_t ldb, bool transpose_a,
                                                 bool transpose_b);

// The thread count OpenBLAS's variables tell it, read as OpenBLAS reads them
// as it loads: the first of OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS and
// OMP_NUM_THREADS (each null when unset) whose value is a positive count as
// strtol reads it (leading blanks and a sign, then digits up to the first
// other character, narrowed to int); nothing when none is, and OpenBLAS
// then takes every CPU.
std::optional<int> told_blas_threads(const char* openblas, const char* goto_threads, const char* omp);

// The BLAS thread count the set-up gives OpenBLAS, and whether it logs it
// as the "configured host reference BLAS" event.
struct BlasThreads {
  int count = 1;
  bool logged = false;
};

// The BLAS threads for OpenBLAS's variables (each null when unset), the CPUs
// available (0 when unknown) and the library's cap (nothing when unknown).
// With OPENBLAS_NUM_THREADS or OMP_NUM_THREADS set, whatever its value, the
// count is OpenBLAS's own, not logged: the told count, else one per CPU, no
// more than the CPUs when they are known (1 when nothing is told and they
// are not). With neither set (GOTO_NUM_THREADS alone tells nothing) it is
// the CPUs, at most 4, 1 when they are unknown, logged. Either is no more
// than the cap (host_product_threads).
BlasThreads blas_threads(const char* openblas, const char* goto_threads, const char* omp, unsigned available_cpus,
                         std::optional<int> cap);

// The CPUs this process may run on (its affinity mask); 0 when unknown.
unsigned available_cpus();

// The most threads OpenBLAS runs a product on, as it was built: the
// MAX_THREADS field of its configuration text (openblas_get_config);
// nothing when the text has none.
std::optional<int> blas_thread_cap(std::string_view configuration);

// The threads the host products run on: the setting, as the library's cap
// allows. The set-up starts them all: OpenBLAS's own, one fewer, when the
// setting is made, and the one the first product runs on.
int host_product_threads(int setting, std::optional<int> cap);

// The BLAS threads for this process, once OpenBLAS is loaded: blas_threads
// for its environment, CPUs and library.
BlasThreads host_blas_threads();

// The address space a new thread's stack takes (its guard page included):
// glibc's default stack size, which follows the stack limit (`ulimit -s`)
// the process started with, 2 MiB when that is unlimited.
uint64_t new_thread_stack();

// The address space the host products map to run on `threads` threads, all
// started by the set-up: per thread its stack (`thread_stack` bytes) and the
// buffer it maps for good as it starts or on its first product (OpenBLAS
// retries a buffer it cannot map forever), and once the heap of the arena
// the allocator makes for the first of them to allocate.
uint64_t host_products_address_space(int threads, uint64_t thread_stack);

// Why the host products could not be set up: memory or a thread ran out, or
// the library could not be loaded for another reason; `why` says what.
struct SetUpFailure {
  enum class Kind : uint8_t { NoMemory, NoThread, Unloadable };
  Kind kind = Kind::Unloadable;
  std::string why;
  bool operator==(const SetUpFailure&) const = default;
};

// Whether the loader's reason for a library it could not load is a mapping
// that found no room (the loader says nothing of why a mapping failed, so
// any failed mapping counts).
bool loader_lacked_memory(std::string_view reason);

// Loads OpenBLAS with OPENBLAS_NUM_THREADS set to 1 for the load (the
// caller's value, or none, is put back after it), so that it starts no
// thread of its own yet. Does it once per process; the calls after the first
// give the first one's answer.
std::expected<void, SetUpFailure> load_host_products();

// Runs `work` on a thread of its own and waits for it at most `deadline`:
// whether it ended in time. A thread whose work has not ended is left
// running, for the process to end with; one that cannot start throws
// std::system_error.
bool ended_within(std::chrono::milliseconds deadline, std::function<void()> work);

// How long the set-up's first product may take: it runs on every thread,
// and a thread that OpenBLAS could not start would keep it waiting for ever.
inline constexpr std::chrono::milliseconds first_product_deadline{5000};

// Loads OpenBLAS if need be, sets its thread count (host_blas_threads),
// which starts its threads, logs it when that says to, and makes one
// product on every thread, so that each holds its buffer before anything
// else takes the memory. The product
// runs on a thread of its own: one that has not ended within `deadline`
// fails the set-up as NoThread and is left to the process's end. Does it
// all once per process; host_sgemm calls it itself.
std::expected<void, SetUpFailure> ready_host_products(std::chrono::milliseconds deadline = first_product_deadline);

}  // namespace vyr_e2e_test::diagnostic

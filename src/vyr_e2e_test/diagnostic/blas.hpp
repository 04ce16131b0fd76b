// Host matrix products on OpenBLAS. The BLAS thread count is set once per
// process, before the library starts its threads: at most 4 threads (the
// products are small and the machine is shared), unless OPENBLAS_NUM_THREADS
// or OMP_NUM_THREADS already says how many. OpenBLAS is loaded, by its
// runtime name, on the first product or earlier by load_host_products, so a
// run that multiplies no matrices never starts its threads.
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

// The BLAS thread count to set: nothing when the environment chooses it,
// else the CPUs available capped at 4 (1 when their count is unknown, 0).
std::optional<int> blas_thread_setting(bool environment_sets_threads, unsigned available_cpus);

// The CPUs this process may run on (its affinity mask); 0 when unknown.
unsigned available_cpus();

// The most threads OpenBLAS runs a product on, as it was built: the
// MAX_THREADS field of its configuration text (openblas_get_config);
// nothing when the text has none.
std::optional<int> blas_thread_cap(std::string_view configuration);

// The threads of the host products, once OpenBLAS is loaded: those a
// product runs on, and those the set-up still starts, each with a stack and
// a buffer: the one the first product runs on, and OpenBLAS's own that it
// has not started yet (it starts them as it loads when the environment
// chose their count, else when the setting is made).
struct HostProductThreads {
  int running = 1;
  int to_start = 1;
  bool operator==(const HostProductThreads&) const = default;
};

// With a setting, the threads it gives as the library's cap allows, all
// still to start beside the calling one; without one (the environment
// chose), the `loaded` threads OpenBLAS runs, started as it loaded.
HostProductThreads host_product_threads(std::optional<int> setting, std::optional<int> cap, int loaded);

// host_product_threads for this process: its environment, CPUs and library.
HostProductThreads host_product_threads();

// The address space a new thread's stack takes (its guard page included):
// glibc's default stack size, which follows the stack limit (`ulimit -s`)
// the process started with, 2 MiB when that is unlimited.
uint64_t new_thread_stack();

// The address space the host products still map to run: per thread to
// start its stack (`thread_stack` bytes) and the buffer it maps for good on
// its first product (OpenBLAS retries a buffer it cannot map forever), and
// once the heap of the arena the allocator makes for the first of them to
// allocate.
uint64_t host_products_address_space(int threads_to_start, uint64_t thread_stack);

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

// Loads OpenBLAS, which then runs on no thread of its own yet unless the
// environment chose their count; a thread it could not start then fails the
// load as NoThread. Does it once per process; the calls after the first give
// the first one's answer.
std::expected<void, SetUpFailure> load_host_products();

// Runs `work` on a thread of its own and waits for it at most `deadline`:
// whether it ended in time. A thread whose work has not ended is left
// running, for the process to end with; one that cannot start throws
// std::system_error.
bool ended_within(std::chrono::milliseconds deadline, std::function<void()> work);

// How long the set-up's first product may take: it runs on every thread,
// and a thread that OpenBLAS could not start would keep it waiting for ever.
inline constexpr std::chrono::milliseconds first_product_deadline{5000};

// Loads OpenBLAS if need be, sets its thread count and makes one product on
// every thread, so that each holds its buffer before anything else takes
// the memory. The product runs on a thread of its own: one that has not
// ended within `deadline` fails the set-up as NoThread and is left to the
// process's end. Does it all once per process; host_sgemm calls it itself.
std::expected<void, SetUpFailure> ready_host_products(std::chrono::milliseconds deadline = first_product_deadline);

}  // namespace vyr_e2e_test::diagnostic

#include "vyr_e2e_test/diagnostic/blas.hpp"

#include <cblas.h>
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_e2e_test::diagnostic {
namespace {

constexpr int maximum_blas_threads = 4;

// What OpenBLAS, as built here, maps per thread: a 128 MiB buffer and an
// 8 MiB stack, rounded up.
constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t thread_address_space = 140 * MiB;

// A square product large enough that OpenBLAS shares it among all its
// threads (up to 4), each of which maps its buffer for it.
constexpr int first_product_side = 256;

struct Library {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&openblas_set_num_threads) set_threads = nullptr;
};

std::once_flag LOADED;
std::once_flag READIED;
std::expected<Library, std::string> BLAS = std::unexpected(std::string("not loaded"));

bool environment_sets_threads() {
  return std::getenv("OPENBLAS_NUM_THREADS") != nullptr || std::getenv("OMP_NUM_THREADS") != nullptr;
}

// The thread count this process sets: blas_thread_setting for its
// environment and hardware.
std::optional<int> thread_setting() {
  return blas_thread_setting(environment_sets_threads(), std::thread::hardware_concurrency());
}

template <class F>
F symbol(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (address == nullptr) vyr_support::fatal(std::string("OpenBLAS lacks ") + name);
  return reinterpret_cast<F>(address);
}

// OpenBLAS starts its threads as it loads, each mapping its buffer at once:
// unless the environment chose their count, it loads on the calling thread
// alone, and ready_host_products gives it its threads.
std::expected<Library, std::string> load() {
  const bool environment = environment_sets_threads();
  if (!environment) setenv("OPENBLAS_NUM_THREADS", "1", 1);
  void* library = dlopen(VYR_OPENBLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!environment) unsetenv("OPENBLAS_NUM_THREADS");
  if (library == nullptr) return std::unexpected(std::string(dlerror()));
  return Library{symbol<decltype(&cblas_sgemm)>(library, "cblas_sgemm"),
                 symbol<decltype(&openblas_set_num_threads)>(library, "openblas_set_num_threads")};
}

}  // namespace

std::optional<int> blas_thread_setting(bool environment_sets_threads, unsigned hardware_threads) {
  if (environment_sets_threads) return std::nullopt;
  if (hardware_threads == 0) return 1;
  return static_cast<int>(std::min<unsigned>(hardware_threads, maximum_blas_threads));
}

int host_product_threads() {
  if (auto threads = thread_setting()) return *threads;
  for (const char* variable : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"}) {
    const char* text = std::getenv(variable);
    if (text == nullptr) continue;
    const std::string_view value(text);
    int threads = 0;
    if (auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threads);
        ec == std::errc() && end == value.data() + value.size() && threads > 0) {
      return threads;
    }
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::expected<void, std::string> load_host_products() {
  std::call_once(LOADED, [] { BLAS = load(); });
  if (!BLAS) return std::unexpected(BLAS.error());
  return {};
}

uint64_t host_products_address_space(int threads) {
  return static_cast<uint64_t>(std::max(threads, 1)) * thread_address_space;
}

void ready_host_products() {
  std::call_once(READIED, [] {
    if (auto loaded = load_host_products(); !loaded) vyr_support::fatal("cannot load OpenBLAS: " + loaded.error());
    if (const std::optional<int> threads = thread_setting()) {
      BLAS->set_threads(*threads);
      VYR_INFO("vyr_e2e_test::diagnostic", "configured host reference BLAS",
               vyr_support::log::field("threads", *threads));
    }
    const std::vector<float> a(first_product_side * first_product_side, 1.0f);
    std::vector<float> c(a.size());
    BLAS->sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, first_product_side, first_product_side, first_product_side,
                1.0f, a.data(), first_product_side, a.data(), first_product_side, 0.0f, c.data(), first_product_side);
  });
}

std::expected<void, DiagnosticError> host_sgemm(const float* a, const float* b, float* c, uint64_t c_len, uint32_t m,
                                                 uint32_t n, uint32_t k, uint32_t lda, uint32_t ldb, bool transpose_a,
                                                 bool transpose_b) {
  ready_host_products();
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
  BLAS->sgemm(CblasRowMajor, transpose_a ? CblasTrans : CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans,
              static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b,
              static_cast<int>(ldb), 0.0f, c, static_cast<int>(n));
  return {};
}

}  // namespace vyr_e2e_test::diagnostic

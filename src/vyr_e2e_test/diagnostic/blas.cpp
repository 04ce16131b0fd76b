#include "vyr_e2e_test/diagnostic/blas.hpp"

#include <cblas.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyr_support/fatal.hpp"
#include "vyr_support/log.hpp"

namespace vyr_e2e_test::diagnostic {
namespace {

constexpr int maximum_blas_threads = 4;

// What OpenBLAS, as built here, maps per thread beside its stack: a 128 MiB
// buffer, rounded up.
constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t thread_buffer = 132 * MiB;

// The heap of the arena that the first of those threads to allocate makes
// beside the main one. Under a limit the allocator makes one such arena in
// all, its heap reserved as 128 MiB and cut to 64 MiB at once: the buffer
// comes after the cut, so 64 MiB stay for good.
constexpr uint64_t thread_arena = 64 * MiB;

// A square product large enough that OpenBLAS shares it among all its
// threads (up to 4), each of which maps its buffer for it.
constexpr int first_product_side = 256;

struct Library {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&openblas_set_num_threads) set_threads = nullptr;
  decltype(&openblas_get_num_threads) threads = nullptr;
  decltype(&openblas_get_config) configuration = nullptr;
};

std::once_flag LOADED;
std::once_flag READIED;
std::expected<Library, SetUpFailure> BLAS = std::unexpected(SetUpFailure{});
std::expected<void, SetUpFailure> READY;

SetUpFailure set_up_failure(SetUpFailure::Kind kind, std::string why) { return SetUpFailure{kind, std::move(why)}; }

// OpenBLAS starts its threads as it loads, as many as its variables tell it
// or one per CPU, each mapping its buffer at once and on its own time, so
// that what is left of the address space after the load would depend on how
// far they got. It loads on the calling thread alone, and
// ready_host_products starts its threads once their room is counted.
std::expected<Library, SetUpFailure> load_blas() {
  const char* caller = std::getenv("OPENBLAS_NUM_THREADS");
  const std::optional<std::string> told = caller != nullptr ? std::optional<std::string>(caller) : std::nullopt;
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  void* library = dlopen(VYR_OPENBLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (told) {
    setenv("OPENBLAS_NUM_THREADS", told->c_str(), 1);
  } else {
    unsetenv("OPENBLAS_NUM_THREADS");
  }
  if (library == nullptr) {
    const std::string reason = dlerror();
    return std::unexpected(
        set_up_failure(loader_lacked_memory(reason) ? SetUpFailure::Kind::NoMemory : SetUpFailure::Kind::Unloadable, reason));
  }
  Library found;
  const char* lacking = nullptr;
  const auto find = [&](const char* name, auto& into) {
    void* address = lacking == nullptr ? dlsym(library, name) : nullptr;
    if (address == nullptr && lacking == nullptr) lacking = name;
    into = reinterpret_cast<std::remove_reference_t<decltype(into)>>(address);
  };
  find("cblas_sgemm", found.sgemm);
  find("openblas_set_num_threads", found.set_threads);
  find("openblas_get_num_threads", found.threads);
  find("openblas_get_config", found.configuration);
  if (lacking != nullptr) {
    return std::unexpected(
        set_up_failure(SetUpFailure::Kind::Unloadable, std::string(VYR_OPENBLAS_LIBRARY " lacks ") + lacking));
  }
  return found;
}

std::expected<void, SetUpFailure> ready_blas(std::chrono::milliseconds deadline) {
  if (auto loaded = load_host_products(); !loaded) return loaded;
  const BlasThreads threads = host_blas_threads();
  BLAS->set_threads(threads.count);
  if (threads.logged) {
    VYR_INFO("vyr_e2e_test::diagnostic", "configured host reference BLAS",
             vyr_support::log::field("threads", BLAS->threads()));
  }
  // On a thread of its own, so that a product that never ends (OpenBLAS
  // waits for a thread it could not start) can be left behind.
  const auto product = [sgemm = BLAS->sgemm] {
    const std::vector<float> a(first_product_side * first_product_side, 1.0f);
    std::vector<float> c(a.size());
    sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, first_product_side, first_product_side, first_product_side, 1.0f,
          a.data(), first_product_side, a.data(), first_product_side, 0.0f, c.data(), first_product_side);
  };
  try {
    if (ended_within(deadline, product)) return {};
  } catch (const std::system_error& error) {
    return std::unexpected(
        set_up_failure(SetUpFailure::Kind::NoThread, std::string("the thread of OpenBLAS's first product: ") + error.what()));
  }
  return std::unexpected(set_up_failure(SetUpFailure::Kind::NoThread,
                                 fmt::format("OpenBLAS's first product did not end within {} ms: a thread it waits "
                                             "for did not start",
                                             deadline.count())));
}

}  // namespace

bool ended_within(std::chrono::milliseconds deadline, std::function<void()> work) {
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  // Shared with the thread, which may outlive this call.
  auto state = std::make_shared<Ended>();
  std::thread worker([state, work = std::move(work)] {
    work();
    const std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  });
  std::unique_lock lock(state->mutex);
  const bool ended = state->changed.wait_for(lock, deadline, [&] { return state->ended; });
  lock.unlock();
  if (ended) {
    worker.join();
  } else {
    worker.detach();
  }
  return ended;
}

std::optional<int> told_blas_threads(const char* openblas, const char* goto_threads, const char* omp) {
  for (const char* value : {openblas, goto_threads, omp}) {
    if (value == nullptr) continue;
    // Narrowed as OpenBLAS narrows it: a count past int's range wraps.
    const int count = static_cast<int>(std::strtol(value, nullptr, 10));
    if (count > 0) return count;
  }
  return std::nullopt;
}

BlasThreads blas_threads(const char* openblas, const char* goto_threads, const char* omp, unsigned available_cpus,
                         std::optional<int> cap) {
  const int cpus = static_cast<int>(std::min<unsigned>(available_cpus, INT_MAX));
  if (openblas == nullptr && omp == nullptr) {
    return BlasThreads{host_product_threads(cpus == 0 ? 1 : std::min(cpus, maximum_blas_threads), cap), true};
  }
  // OpenBLAS's own count: the told one, else one per CPU, no more than the
  // CPUs.
  const std::optional<int> told = told_blas_threads(openblas, goto_threads, omp);
  const int own = cpus == 0 ? told.value_or(1) : std::min(told.value_or(cpus), cpus);
  return BlasThreads{host_product_threads(own, cap), false};
}

unsigned available_cpus() {
  // A mask wide enough for any machine this runs on; CPU_COUNT_S counts it.
  constexpr int most_cpus = 1 << 14;
  cpu_set_t* mask = CPU_ALLOC(most_cpus);
  if (mask == nullptr) return 0;
  const size_t size = CPU_ALLOC_SIZE(most_cpus);
  const int count = sched_getaffinity(0, size, mask) == 0 ? CPU_COUNT_S(size, mask) : 0;
  CPU_FREE(mask);
  return static_cast<unsigned>(count);
}

std::optional<int> blas_thread_cap(std::string_view configuration) {
  constexpr std::string_view field = "MAX_THREADS=";
  for (size_t at = configuration.find(field); at != std::string_view::npos; at = configuration.find(field, at + 1)) {
    if (at != 0 && !std::isspace(static_cast<unsigned char>(configuration[at - 1]))) continue;
    const std::string_view digits = configuration.substr(at + field.size());
    int cap = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cap);
    const bool whole = end == digits.data() + digits.size() || std::isspace(static_cast<unsigned char>(*end));
    if (ec == std::errc() && whole && cap > 0) return cap;
    return std::nullopt;
  }
  return std::nullopt;
}

int host_product_threads(int setting, std::optional<int> cap) { return cap ? std::min(setting, *cap) : setting; }

BlasThreads host_blas_threads() {
  if (!BLAS) vyr_support::fatal("the host products' threads asked before OpenBLAS loaded");
  return blas_threads(std::getenv("OPENBLAS_NUM_THREADS"), std::getenv("GOTO_NUM_THREADS"),
                      std::getenv("OMP_NUM_THREADS"), available_cpus(), blas_thread_cap(BLAS->configuration()));
}

uint64_t new_thread_stack() {
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) != 0) vyr_support::fatal("cannot read the default thread attributes");
  size_t stack = 0, guard = 0;
  pthread_attr_getstacksize(&defaults, &stack);
  pthread_attr_getguardsize(&defaults, &guard);
  pthread_attr_destroy(&defaults);
  return static_cast<uint64_t>(stack) + guard;
}

uint64_t host_products_address_space(int threads, uint64_t thread_stack) {
  if (threads <= 0) return 0;
  return static_cast<uint64_t>(threads) * (thread_buffer + thread_stack) + thread_arena;
}

bool loader_lacked_memory(std::string_view reason) {
  std::string lower(reason);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("failed to map segment") != std::string::npos ||
         lower.find("cannot allocate memory") != std::string::npos;
}

std::expected<void, SetUpFailure> load_host_products() {
  std::call_once(LOADED, [] { BLAS = load_blas(); });
  if (!BLAS) return std::unexpected(BLAS.error());
  return {};
}

std::expected<void, SetUpFailure> ready_host_products(std::chrono::milliseconds deadline) {
  std::call_once(READIED, [deadline] { READY = ready_blas(deadline); });
  return READY;
}

std::expected<void, DiagnosticError> host_sgemm(const float* a, const float* b, float* c, uint64_t c_len, uint32_t m,
                                                 uint32_t n, uint32_t k, uint32_t lda, uint32_t ldb, bool transpose_a,
                                                 bool transpose_b) {
  if (auto readied = ready_host_products(); !readied) {
    vyr_support::fatal("the host products are not set up: " + readied.error().why);
  }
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

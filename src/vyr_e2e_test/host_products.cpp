#include "vyr_e2e_test/host_products.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vyr_e2e_test/diagnostic/evaluate.hpp"
#include "vyr_e2e_test/dispatch.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/out_of_memory.hpp"

namespace vyr_e2e_test {

using vyr_support::AnyError;

bool multiplies_on_host(const Arguments& a, const vyr_codegen::graph::HighGraph& graph) {
  if (a.exchange_replay_phase || a.inspect_exchanges || a.reuse_package) return false;
  return evaluates_on_host(run_row(a, a.diagnostic_run)) && diagnostic::multiplies_matrices(graph.operations);
}

AnyError host_products_error(diagnostic::SetUpFailure failure) {
  switch (failure.kind) {
    case diagnostic::SetUpFailure::Kind::NoMemory:
      return out_of_memory(host_products_step, AnyError(RunError(std::move(failure.why))));
    case diagnostic::SetUpFailure::Kind::NoThread:
      return thread_not_started(host_products_step, AnyError(RunError(std::move(failure.why))));
    case diagnostic::SetUpFailure::Kind::Unloadable:
      break;
  }
  return AnyError(RunError("cannot load OpenBLAS: " + failure.why));
}

std::expected<void, AnyError> ready_host_products() {
  if (auto loaded = diagnostic::load_host_products(); !loaded) {
    return std::unexpected(host_products_error(std::move(loaded.error())));
  }
  const int threads = diagnostic::host_blas_threads().count;
  const uint64_t needed = diagnostic::host_products_address_space(threads, diagnostic::new_thread_stack());
  if (const auto left = address_space_left(); left && *left < needed) {
    constexpr uint64_t MiB = uint64_t{1} << 20;
    return std::unexpected(out_of_memory(
        host_products_step,
        AnyError(RunError(fmt::format("the address-space limit leaves room for {} MiB; the host matrix products on "
                                      "{} thread{} need room for {} MiB",
                                      *left / MiB, threads, threads == 1 ? "" : "s", needed / MiB)))));
  }
  if (auto readied = diagnostic::ready_host_products(); !readied) {
    return std::unexpected(host_products_error(std::move(readied.error())));
  }
  return {};
}

}  // namespace vyr_e2e_test

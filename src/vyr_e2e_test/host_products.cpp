/*
 * Decides whether a run computes its matrix products on the host, and prepares the host library
 * for them. Preparation is ordered: load the library, check that the process's memory limit leaves
 * room for the products on the configured thread count, then ready the library. Set-up failures
 * are mapped to out-of-memory, thread-not-started or load errors under the host-products step.
 */
#include "vyr_e2e_test/host_products.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vyr_e2e_test/diagnostic/evaluate.hpp"
#include "vyr_e2e_test/dispatch.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/memory_room.hpp"
#include "vyr_e2e_test/out_of_memory.hpp"

namespace vyr_e2e_test {

using vyr_support::AnyError;

bool multiplies_on_host(const Arguments& a, const vyr_codegen::graph::HighGraph& graph) {
  // Any of these three modes rules out host products, whatever the run row says.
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
      // Unloadable falls out of the switch to the generic load error below.
      break;
  }
  return AnyError(RunError("cannot load OpenBLAS: " + failure.why));
}

std::expected<void, AnyError> room_for_host_products(std::optional<MemoryRoom> room, int threads, uint64_t needed) {
  // With no known limit there is nothing to check, and room equal to the need is enough.
  if (!room || room->bytes >= needed) return {};
  constexpr uint64_t KiB = 1024;
  constexpr uint64_t MiB = KiB * KiB;
  // Both in whole MiB, rounded down, unless the room would then read as
  // large as the need: then both in KiB, the unit `ulimit` takes, the room
  // rounded down and the need up, so the figures always show the shortfall.
  const bool in_mib = room->bytes / MiB < needed / MiB;
  const uint64_t unit = in_mib ? MiB : KiB;
  const char* unit_name = in_mib ? "MiB" : "KiB";
  const uint64_t need = needed / unit + (!in_mib && needed % unit != 0 ? 1 : 0);
  const char* limit = room->limit == MemoryLimit::AddressSpace ? "address-space" : "data-segment";
  return std::unexpected(out_of_memory(
      host_products_step,
      AnyError(RunError(fmt::format("the {} limit leaves room for {} {}; the host matrix products on {} thread{} "
                                    "need room for {} {}, their share alone: the whole run needs more",
                                    limit, room->bytes / unit, unit_name, threads, threads == 1 ? "" : "s", need,
                                    unit_name)))));
}

std::expected<void, AnyError> ready_host_products() {
  if (auto loaded = diagnostic::load_host_products(); !loaded) {
    return std::unexpected(host_products_error(std::move(loaded.error())));
  }
  // The thread count used to size the need is the same one printed in the shortfall message.
  const int threads = diagnostic::host_blas_threads().count;
  const uint64_t needed = diagnostic::host_products_address_space(threads, diagnostic::new_thread_stack());
  if (auto room = room_for_host_products(memory_left(), threads, needed); !room) return room;
  // The library is readied only after the memory check passes, so a run without enough room never
  // readies it.
  if (auto readied = diagnostic::ready_host_products(); !readied) {
    return std::unexpected(host_products_error(std::move(readied.error())));
  }
  return {};
}

}  // namespace vyr_e2e_test

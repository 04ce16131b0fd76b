// The host products' set-up: a run whose check multiplies matrices on the
// host loads OpenBLAS and gives it its threads and their buffers before the
// compile, while the memory is there (OpenBLAS retries a buffer it cannot
// map forever, and waits for ever on a thread it could not start).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/diagnostic/blas.hpp"
#include "vyr_e2e_test/memory_room.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

inline constexpr std::string_view host_products_step = "the host products' set-up";

// Whether the run multiplies matrices on the host: its check evaluates the
// graph there (a replay, an inspection or a reused package checks nothing
// there) and the graph has a product to compute.
bool multiplies_on_host(const Arguments& a, const vyr_codegen::graph::HighGraph& graph);

// The run's error for a set-up that failed: a shortage of memory or of
// threads over the set-up, with why; a library that could not be loaded for
// another reason, with the loader's words.
vyr_support::AnyError host_products_error(diagnostic::SetUpFailure failure);

// Refuses the run when `room` (nothing: no limit) is less than the
// `needed` bytes the host products on `threads` threads take: out of memory
// over the set-up, with the room the limit that leaves it leaves and what
// the products need, in whole MiB rounded down, or in KiB (the room rounded
// down, the need up) when the MiB would read the same. The products' need
// is only their share: the words say the whole run needs more, or a user
// would raise the limit to that figure and still run short.
std::expected<void, vyr_support::AnyError> room_for_host_products(std::optional<MemoryRoom> room, int threads,
                                                                  uint64_t needed);

// Loads OpenBLAS, refuses the run when the memory limits leave too little
// room for its threads, their stacks and their buffers (memory_left), then
// readies the products (diagnostic::ready_host_products).
std::expected<void, vyr_support::AnyError> ready_host_products();

}  // namespace vyr_e2e_test

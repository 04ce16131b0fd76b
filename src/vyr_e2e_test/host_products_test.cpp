#include "vyr_e2e_test/host_products.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vyr_codegen/config.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_e2e_test/memory_room.hpp"
#include "vyr_e2e_test/out_of_memory.hpp"
#include "vyr_e2e_test/recipes.hpp"
#include "vyr_support/error.hpp"

namespace {

using namespace vyr_e2e_test;
using diagnostic::SetUpFailure;

// Whether a run with these options, its workload's graph built at 64 tiles,
// sets up the host products.
bool sets_up(Workload workload, const std::function<void(Arguments&)>& change) {
  Arguments a;
  a.configuration = "c";
  a.sdk = "/sdk";
  a.workload = workload;
  change(a);
  Derived d;
  d.tiles = 64;
  d.mlp_hidden_dim = a.mlp_hidden_dim.value_or(4304);
  vyr_codegen::graph::HighGraph graph;
  vyr_codegen::config::PipelineConfig pipeline;
  if (auto built = build_workload_graph(a, d, graph, pipeline); !built) {
    ADD_FAILURE() << built.error().message();
    return false;
  }
  return multiplies_on_host(a, graph);
}

// Only a run whose check evaluates a graph with a product on the host sets
// the products up: not the closed-form GEMM checks, the element-wise graph,
// the attention smoke test's own check, a fixture, a reused package, a
// replay or an inspection.
TEST(HostProducts, SetUpOnlyWhereTheEvaluatorMultiplies) {
  const auto as_is = [](Arguments&) {};
  const struct {
    const char* name;
    Workload workload;
    std::function<void(Arguments&)> change;
    bool expected;
  } cases[] = {
      {"diagnostic", Workload::Diagnostic, as_is, false},
      {"diagnostic run of the empty graph", Workload::Diagnostic, [](Arguments& a) { a.diagnostic_run = true; },
       false},
      {"gemm-smoke", Workload::GemmSmoke, as_is, false},
      {"batched-gemm-smoke", Workload::BatchedGemmSmoke, as_is, false},
      {"gemm-benchmark", Workload::GemmBenchmark, as_is, false},
      {"attention-smoke", Workload::AttentionSmoke, as_is, false},
      {"elementwise-smoke", Workload::ElementwiseSmoke, as_is, false},
      {"transposed-gemm-smoke", Workload::TransposedGemmSmoke, as_is, true},
      {"mlp-smoke", Workload::MlpSmoke, as_is, true},
      {"siglip-attention-benchmark", Workload::SiglipAttentionBenchmark, as_is, true},
      {"siglip-mlp-benchmark", Workload::SiglipMlpBenchmark, as_is, true},
      {"gemm-smoke with a reference run", Workload::GemmSmoke, [](Arguments& a) { a.reference_run = true; }, true},
      {"mlp-smoke's diagnostic run", Workload::MlpSmoke, [](Arguments& a) { a.diagnostic_run = true; }, true},
      {"mlp-smoke against a fixture", Workload::MlpSmoke, [](Arguments& a) { a.reference_fixture = "fixture"; },
       false},
      {"mlp-smoke reusing its package", Workload::MlpSmoke, [](Arguments& a) { a.reuse_package = true; }, false},
      {"mlp-smoke's phase replay", Workload::MlpSmoke, [](Arguments& a) { a.exchange_replay_phase = 0; }, false},
      {"mlp-smoke's inspection", Workload::MlpSmoke, [](Arguments& a) { a.inspect_exchanges = true; }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sets_up(c.workload, c.change), c.expected) << c.name;
}

// A shortage of memory or threads is reported over the set-up with why; a
// library that cannot be loaded otherwise is a plain error in the loader's
// words.
TEST(HostProducts, FailuresReadAsTheirKind) {
  const struct {
    SetUpFailure failure;
    bool shortage;
    const char* report;
  } cases[] = {
      {{SetUpFailure::Kind::NoMemory, "libopenblas.so.0: failed to map segment from shared object"}, true,
       "Error: out of memory\n\nCaused by:\n    0: during the host products' set-up\n    1: libopenblas.so.0: failed "
       "to map segment from shared object"},
      {{SetUpFailure::Kind::NoThread,
        "OpenBLAS's first product did not end within 5000 ms: a thread it waits for did not start"},
       true,
       "Error: cannot start a thread\n\nCaused by:\n    0: during the host products' set-up\n    1: OpenBLAS's "
       "first product did not end within 5000 ms: a thread it waits for did not start"},
      {{SetUpFailure::Kind::Unloadable, "/usr/lib/libopenblas.so.0: file too short"}, false,
       "Error: cannot load OpenBLAS: /usr/lib/libopenblas.so.0: file too short"},
  };
  for (const auto& c : cases) {
    const vyr_support::AnyError error = host_products_error(c.failure);
    EXPECT_EQ(is_out_of_memory(error), c.shortage) << c.report;
    EXPECT_EQ(vyr_support::error_report(error), c.report);
  }
}

// The room is enough from the very byte the products need; a byte less
// refuses the run, naming the limit that leaves the room and both figures,
// and saying that the products' figure is only their share of the run's
// need; no limit refuses nothing. The figures are whole MiB, rounded down,
// while those differ; when they would read the same, both are KiB, the
// room rounded down and the need up, so the room never reads as large as
// the need (4 threads with 8 MiB stacks need 624 MiB and the 16 KiB of
// their stacks' guard pages).
TEST(HostProducts, TooLittleRoomRefusesTheRunNamingItsLimit) {
  constexpr uint64_t KiB = 1024;
  constexpr uint64_t MiB = KiB * KiB;
  constexpr uint64_t four_threads = 624 * MiB + 16 * KiB;
  const std::string refused = "Error: out of memory\n\nCaused by:\n    0: during the host products' set-up\n    1: ";
  const std::string share = ", their share alone: the whole run needs more";
  const std::string products = "; the host matrix products on ";
  const struct {
    std::optional<MemoryRoom> room;
    int threads;
    uint64_t needed;
    std::string report;  // empty: the run goes on
  } cases[] = {
      {std::nullopt, 4, 624 * MiB, ""},
      {MemoryRoom{MemoryLimit::AddressSpace, 624 * MiB}, 4, 624 * MiB, ""},
      {MemoryRoom{MemoryLimit::DataSegment, 624 * MiB}, 4, 624 * MiB, ""},
      {MemoryRoom{MemoryLimit::AddressSpace, four_threads}, 4, four_threads, ""},
      {MemoryRoom{MemoryLimit::DataSegment, 625 * MiB - 1}, 4, four_threads, ""},
      {MemoryRoom{MemoryLimit::AddressSpace, 624 * MiB - 1}, 4, 624 * MiB,
       refused + "the address-space limit leaves room for 623 MiB" + products + "4 threads need room for 624 MiB" +
           share},
      {MemoryRoom{MemoryLimit::DataSegment, 624 * MiB - 1}, 4, 624 * MiB,
       refused + "the data-segment limit leaves room for 623 MiB" + products + "4 threads need room for 624 MiB" +
           share},
      {MemoryRoom{MemoryLimit::DataSegment, 0}, 1, 204 * MiB + MiB - 1,
       refused + "the data-segment limit leaves room for 0 MiB" + products + "1 thread need room for 204 MiB" + share},
      {MemoryRoom{MemoryLimit::AddressSpace, 623 * MiB + 1023 * KiB}, 4, four_threads,
       refused + "the address-space limit leaves room for 623 MiB" + products + "4 threads need room for 624 MiB" +
           share},
      {MemoryRoom{MemoryLimit::DataSegment, four_threads - 4 * KiB}, 4, four_threads,
       refused + "the data-segment limit leaves room for 638988 KiB" + products +
           "4 threads need room for 638992 KiB" + share},
      {MemoryRoom{MemoryLimit::AddressSpace, four_threads - 1}, 4, four_threads,
       refused + "the address-space limit leaves room for 638991 KiB" + products +
           "4 threads need room for 638992 KiB" + share},
      {MemoryRoom{MemoryLimit::AddressSpace, 624 * MiB}, 4, four_threads,
       refused + "the address-space limit leaves room for 638976 KiB" + products +
           "4 threads need room for 638992 KiB" + share},
      {MemoryRoom{MemoryLimit::DataSegment, 624 * MiB}, 4, 624 * MiB + 1,
       refused + "the data-segment limit leaves room for 638976 KiB" + products +
           "4 threads need room for 638977 KiB" + share},
      {MemoryRoom{MemoryLimit::DataSegment, 0}, 1, 3 * KiB,
       refused + "the data-segment limit leaves room for 0 KiB" + products + "1 thread need room for 3 KiB" + share},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    const auto room = room_for_host_products(c.room, c.threads, c.needed);
    if (c.report.empty()) {
      EXPECT_TRUE(room);
      continue;
    }
    ASSERT_FALSE(room);
    EXPECT_TRUE(is_out_of_memory(room.error()));
    EXPECT_EQ(vyr_support::error_report(room.error()), c.report);
  }
}

}  // namespace

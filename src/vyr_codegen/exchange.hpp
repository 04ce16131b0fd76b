// Exchange lowering: every exchange phase of a placed low-level program
// becomes its scheduled, encoded form. Phases are lowered in parallel, each
// with its own slice of the schedule cache.
#pragma once

#include <cstdint>
#include <vector>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/phase.hpp"
#include "vyr_codegen/exchange/reuse.hpp"
#include "vyr_codegen/low.hpp"
#include "vyr_codegen/place/model.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::exchange {

// One phase per exchange phase of the graph, in phase order. `stream_words`
// 0 means no stream limit. On success and on failure alike, `cache` holds
// afterwards for every phase of the graph its newest recipe or the one it had.
LoweringResult<std::vector<PhysicalExchangePhase>> lower_exchanges_cached(
    const low::LowGraph& graph, const place::Placement& placement,
    const vyr_target::vyr21::fabric::Topology& topology, uint32_t stream_words, ExchangeScheduleCache& cache);

}  // namespace vyr_codegen::exchange

// Self-receive conflict splitting. A transfer that its own source tile also
// receives makes the tile issue its send and steer its own receive at nearly
// the same time; a receive control on the cycle right after the send starts
// collides with the send's initialization. Such transfers are cut in halves,
// and the halves again, until no piece collides.
#pragma once

#include <vector>

#include "vyr_codegen/exchange/error.hpp"
#include "vyr_codegen/exchange/pending.hpp"
#include "vyr_target/vyr21/fabric.hpp"

namespace vyr_codegen::exchange {

// The list in its order, each split transfer replaced by its pieces in
// ascending address order.
LoweringResult<std::vector<PendingTransfer>> split_self_receive_conflicts(
    const vyr_target::vyr21::fabric::Topology& topology, std::vector<PendingTransfer> transfers);

}  // namespace vyr_codegen::exchange

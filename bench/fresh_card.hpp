// A fresh executing card for benchmarks that run whole workloads on it.
#pragma once

#include <memory>
#include <string>

#include "sim/card.hpp"

namespace vyr_bench {

// An executing card with `threads` card threads (0: the machine's) under a
// name no other card of the process has, its access log off; `device`
// becomes the path that opens it.
inline std::shared_ptr<vyr_sim::SimCard> fresh_card(unsigned threads, std::string& device) {
  static int counter = 0;
  const std::string name = "bench-card-" + std::to_string(counter++);
  vyr_sim::MachineOptions options = vyr_sim::SimCard::executing();
  options.threads = threads;
  auto card = vyr_sim::SimCard::create(name, options);
  card->set_logging(false);
  device = "sim:" + name;
  return card;
}

}  // namespace vyr_bench

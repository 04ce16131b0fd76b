// The `vyr-tests` command.
#include <string>
#include <vector>

#include "sim/card.hpp"
#include "vyr_e2e_test/entry.hpp"
#include "vyr_support/allocator.hpp"

int main(int argc, char** argv) {
  // Compiles free and reallocate gigabytes on every pool thread: keeping
  // freed memory saves faulting it in again. Only speed depends on it.
  vyr_support::allocator::retain_freed_memory();
  // Device paths "sim:..." open the simulated card; "/dev/vyr0" stays the
  // kernel driver's device.
  vyr_sim::SimCard::install();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vyr_e2e_test::main_entry(args);
}

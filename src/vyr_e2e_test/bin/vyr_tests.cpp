// The `vyr-tests` command.
#include <string>
#include <vector>

#include "sim/card.hpp"
#include "vyr_e2e_test/entry.hpp"
#include "vyr_support/allocator.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that no thread has an arena of its own
  // beyond the bound an address-space limit sets. Only speed and the room a
  // run takes depend on it.
  vyr_support::allocator::set_up();
  // Device paths "sim:..." open the simulated card; "/dev/vyr0" stays the
  // kernel driver's device.
  vyr_sim::SimCard::install();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vyr_e2e_test::main_entry(args);
}

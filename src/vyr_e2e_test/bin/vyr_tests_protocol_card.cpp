// The `vyr-tests` command as the tool's own tests run it on a protocol-level
// simulated card, which loads images and runs nothing (stored packages of
// made-up tiles, the stress runs whose card returns no tile memory). The
// card is created for the whole run under "protocol-level", so "--device
// sim:protocol-level" opens it; the shipped command has no such card.
#include <string>
#include <vector>

#include "sim/card.hpp"
#include "vyr_e2e_test/entry.hpp"

int main(int argc, char** argv) {
  vyr_sim::SimCard::install();
  const auto card = vyr_sim::SimCard::create("protocol-level", vyr_sim::SimCard::protocol());
  std::vector<std::string> args(argv + 1, argv + argc);
  return vyr_e2e_test::main_entry(args);
}

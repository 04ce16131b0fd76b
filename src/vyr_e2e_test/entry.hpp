// One run of `vyr-tests`, from the process arguments to the exit status.
#pragma once

#include <span>
#include <string>

#include "vyr_e2e_test/arguments.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// The run after parsing: checks, the workload's road, the device and the
// PASS line. Any failure comes back as the error the entry reports.
std::expected<void, vyr_support::AnyError> run(const Arguments& arguments);

// Loads ".env", sets up logging, parses `args` (the arguments after the
// program name) and runs. Returns 0 on success, help and version; 2 on a
// usage error (reported by the parser); 1 on any other error, reported on
// standard error as "Error: ..." with its causes.
int main_entry(std::span<const std::string> args);

}  // namespace vyr_e2e_test

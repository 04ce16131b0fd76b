// A summary of every exchange row a package holds, read from the package
// alone: the rows are found through the package's "exchange row" debug
// regions, decoded, counted by instruction kind and ranked by size; one
// chosen tile's rows are rendered in full.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vyr_package/lib.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

std::expected<std::string, vyr_support::AnyError> inspect_exchange_rows(const vyr_package::Application& application,
                                                                        std::optional<uint32_t> inspect_exchange_tile);

}  // namespace vyr_e2e_test

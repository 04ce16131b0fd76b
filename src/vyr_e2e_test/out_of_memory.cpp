#include "vyr_e2e_test/out_of_memory.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "vyr_e2e_test/error.hpp"

namespace vyr_e2e_test {

namespace {

constexpr std::string_view message = "out of memory";

}  // namespace

vyr_support::AnyError out_of_memory(std::string_view step) {
  return RunError(std::string(message), RunError(fmt::format("during {}", step)));
}

bool is_out_of_memory(const vyr_support::Error& error) {
  const auto* any = dynamic_cast<const vyr_support::AnyError*>(&error);
  const vyr_support::Error& inner = any != nullptr ? any->get() : error;
  return dynamic_cast<const RunError*>(&inner) != nullptr && inner.message() == message;
}

void end_after_out_of_memory(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vyr_e2e_test

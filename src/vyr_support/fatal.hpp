#pragma once

#include <string_view>

namespace vyr_support {

// Stops the process on a broken internal invariant: prints the message to
// standard error and aborts. Never used for errors a caller could handle.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vyr_support

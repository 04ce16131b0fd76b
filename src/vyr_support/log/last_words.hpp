// The log's last words: a text written in place of everything the log would
// write after it.
#pragma once

#include <string_view>

namespace vyr_support::log {

// Writes `text` to standard error in one piece and ends the log's output:
// an event that any thread logs once this has begun is written neither
// inside `text` nor after it. For the last words of a process that ends
// right after them (a shortage's report, which other threads still at work
// must not break up); it allocates nothing.
void write_last_words(std::string_view text);

}  // namespace vyr_support::log

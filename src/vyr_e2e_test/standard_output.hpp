// Standard output of a run, where its result lines go: written as each
// result is known, and checked at the end so that no line is lost unseen.
#pragma once

#include <expected>
#include <string_view>

#include "vyr_support/error.hpp"

namespace vyr_e2e_test::standard_output {

// Puts /dev/null, opened read-only, on each of the descriptors 0 to 2 that
// is closed. A file the run opens later must not take standard output's
// place and receive its result lines (or standard error's and its log);
// a write to a closed standard output still fails, as "Bad file descriptor".
void reserve_descriptors();

// Writes `text` on standard output and flushes it, so that a result is seen
// as soon as it is known. A failure is kept for `finish`.
void write(std::string_view text);

// Flushes standard output. Fails when any write or flush of it failed in
// this process, through `write`, the C stream or std::cout: "write standard
// output" over the system error of the first `write` that failed, or of this
// flush; an input/output error when only the streams' error state tells of a
// failure, whose reason the C library does not keep.
std::expected<void, vyr_support::AnyError> finish();

}  // namespace vyr_e2e_test::standard_output

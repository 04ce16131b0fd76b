// The self-contained HTML viewer of the placement profile. The page carries
// the summary (labels and per-tile counts) and fetches the allocations of
// the tiles in view from the chunk files of its data folder.
#pragma once

#include <string_view>

namespace vyr_codegen::place::profile::viewer {

// The page with the marker "__PROFILE_JSON__" where the summary goes, inside
// a script element of type application/json with id "data".
std::string_view page_template();

}  // namespace vyr_codegen::place::profile::viewer

// The self-contained HTML viewer of the planner memory profile, and the
// embedding of a JSON document into a viewer page.
#pragma once

#include <string>
#include <string_view>

namespace vyr_codegen::estimate::memory_profile::viewer {

// The marker a viewer template holds where its JSON document goes.
inline constexpr std::string_view placeholder = "__PROFILE_JSON__";

// `page_template` with every placeholder replaced by `json`, in which every
// "<" is written as the escape \u003c so that no text inside the document
// can end the script element that carries it.
std::string embed_json(std::string_view page_template, std::string_view json);

// The viewer template: the document goes into a script element of type
// application/json with id "data".
std::string_view page_template();

// The viewer page of one profile document.
std::string page(std::string_view json);

}  // namespace vyr_codegen::estimate::memory_profile::viewer

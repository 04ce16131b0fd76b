// The driver's one service to its targets that needs none of the project's
// headers, so the driver and its self-test take it from here as the
// project's targets do.
#pragma once

namespace vyr_fuzz {

// Has the driver call `remove` once however the process ends: at the end of
// its mode, when an input passes a limit, on a crash, or on a signal that
// ends the process. What a target makes outside its input (files it lays out
// for a reader) goes with it. `remove` may run in a signal handler: it makes
// only calls that are safe there, on what it finds in plain arrays.
void at_end(void (*remove)());

}  // namespace vyr_fuzz

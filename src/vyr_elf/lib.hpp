// The kernel toolchain, its artifact cache and the tile linker.
#pragma once

#include "vyr_elf/error.hpp"
#include "vyr_elf/inspect.hpp"
#include "vyr_elf/process.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_elf/link.hpp"

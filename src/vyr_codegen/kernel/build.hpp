// The device code a compiled program needs beyond the static runtime: the
// kernel compilation units (source, object name, preprocessor flags) that the
// kernel toolchain compiles, without duplicates, and the set of kernel
// symbols the program calls.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_support/debug.hpp"

namespace vyr_codegen::kernel::build {

// One compilation unit. A unit's name identifies its configuration: every
// parameter that enters the flags enters the name too.
struct KernelCompilation {
  // Device source file name, relative to the static runtime's directory.
  // Always a string literal.
  std::string_view source;
  // Object name, unique within a collection.
  std::string name;
  // Preprocessor arguments in order ("-DNAME=value" or "-O2"). They are
  // handed to the compiler as separate arguments, never through a shell.
  std::vector<std::string> flags;

  bool operator==(const KernelCompilation&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

struct KernelObjects {
  std::vector<KernelCompilation> units;  // in first-registration order
  std::set<std::string> symbols;         // every kernel symbol the program calls

  // Adds the unit unless one of the same name is present. A present unit
  // with the same name but another source or other flags is a broken
  // invariant of the kernel families and stops the process.
  void add_compilation(KernelCompilation unit);

  // A worker vertex: unit "<name>_codelet" from the codelet source with the
  // codelet flags, and unit "<name>_wrapper" from the wrapper source that
  // calls codelet `codelet` from a worker context. With argument registers
  // the wrapper flags gain the call symbol, codelet symbol, argument
  // registers and frame size defines.
  void add_vertex(std::string_view codelet_source, const std::string& name, std::string_view codelet,
                  std::vector<std::string> codelet_flags, std::span<const uint8_t> argument_registers,
                  std::string_view wrapper_source, std::vector<std::string> wrapper_flags);

  bool operator==(const KernelObjects&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

}  // namespace vyr_codegen::kernel::build

// The files a run writes, checked before anything is compiled, so that a
// path the run cannot or must not write ends the run at once instead of
// after a long compile and card run: the package, the profile report, the
// saved reference inputs and output, each reference fixture case's device
// output, and the directories they go to.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test {

// A file the run reads, with what it is to the run ("the configuration
// image").
struct RunInput {
  std::string role;
  std::filesystem::path path;
};

// The files the run reads that an output could overwrite: the configuration
// image, the bootloader, the runtime source, the tile mapping, the reused
// package and the reference fixture's manifest and tensor files (those of
// a manifest that cannot be read are left out: the fixture check reports
// it).
std::vector<RunInput> run_inputs(const Arguments& arguments, const Derived& derived);

// Refuses, each under the context "create {path}", the first of:
// - a path whose walk meets a symbolic link the kernel would not follow
//   (vyr_package::files::find_output_target), or that cannot be written for
//   a reason found without writing (a file used as a directory, a link
//   loop, a missing directory of an output file);
// - an existing `--package` (unless reused) that is not a regular file:
//   `"{file}" is a FIFO, not a regular file`;
// - an output directory (`--save-reference-inputs`,
//   `--memory-profile-directory`) that exists and is not a directory:
//   `"{file}" is a regular file, not a directory`;
// - an output that is the same file as an input of run_inputs:
//   `"{output}" is the same file as {role} "{input}", which the run reads`.
// The outputs in order: the package, the profile report, the saved
// reference directory and its "weights.bin", "input.bin" and "output.bin",
// each "device-{n}.bin" of the reference fixture, the memory profile
// directory.
std::expected<void, vyr_support::AnyError> check_output_paths(const Arguments& arguments, const Derived& derived);

}  // namespace vyr_e2e_test

// The files of a run as one plan, made before anything is compiled: every
// file the run reads and every file it writes, each resolved once under
// the link rule of vyr_support::files::find_output_target, so that a path
// the run cannot or must not write ends the run at once instead of after a
// long compile and card run, and nothing is made or written before the
// whole plan passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/files/output_target.hpp"

namespace vyr_e2e_test {

// A file the run reads or writes, with what it is to the run ("the
// configuration image").
struct RunFile {
  std::string role;
  std::filesystem::path path;
};

// The files the run reads that an output could overwrite: the configuration
// image, the bootloader, the runtime source and the device sources beside
// it, the SDK's compiler and object tool, the tile mapping, the reused
// package and the reference fixture's manifest and tensor files (those of
// a manifest that cannot be read are left out: the fixture check reports
// it).
std::vector<RunFile> run_inputs(const Arguments& arguments, const Derived& derived);

// How the run writes an output.
enum class OutputKind : uint8_t {
  // Replaced whole, or written in place when it is a device, a FIFO or a
  // standard stream of the run.
  File,
  // The package, which the run reads back: only a regular file or a new
  // name.
  Package,
  // A directory the run writes files into, made when missing.
  Directory,
  // The device lock: opened, made when new, never replaced.
  Lock,
  // The kernel cache's root, which the compile makes when missing (only
  // this user's in the temporary directory) and writes its entries into.
  KernelCache,
};

struct RunOutput {
  std::string role;
  std::filesystem::path path;
  OutputKind kind;
  // A file put into a directory output, which the plan makes when missing;
  // any other file's directory must exist, the package's excepted.
  bool in_directory_output = false;
};

// The outputs in order: the package (unless reused), the profile output,
// the saved reference directory and its "weights.bin", "input.bin" and
// "output.bin", each "device-{n}.bin" of the reference fixture, the memory
// profile directory and this process's placement profile
// ("placement-{pid}.json" and ".html") in it, the device lock, and the
// kernel cache's root (the working directory for an empty one) unless the
// package is reused.
std::vector<RunOutput> run_outputs(const Arguments& arguments, const Derived& derived);

// The plan once it passed: what it still has to make.
class FilePlan {
 public:
  // Makes the missing directories of the outputs (the package's, the saved
  // reference and memory profile directories) below the directories the
  // plan found, without following a link (vyr_support::files::
  // make_directories).
  std::expected<void, vyr_support::AnyError> make_directories() const;

 private:
  friend std::expected<FilePlan, vyr_support::AnyError> plan_files(const Arguments&, const Derived&);
  struct Made {
    std::filesystem::path path;
    vyr_support::files::OutputTarget target;
    size_t count;
  };
  std::vector<Made> directories_;
};

// Resolves every input and output and refuses, under the context
// "create {path}" ("open device lock {path}" for the lock), the first
// output of run_outputs that:
// - cannot or must not be written as vyr_support::files::output_target
//   says (a planted link, a package that is not a regular file or is the
//   run's standard output, an existing directory or socket as a file, a
//   path ending in "/", a directory the user cannot write, a file the
//   sticky rule keeps the user from replacing); a directory output that
//   exists and is not a directory: `"{file}" is a regular file, not a
//   directory`;
// - is a file of run_inputs:
//   `"{output}" is the same file as {role} "{input}", which the run reads`;
// - is an earlier output, existing or new: `"{output}" is the same file as
//   {role} "{earlier}", which the run also writes`.
std::expected<FilePlan, vyr_support::AnyError> plan_files(const Arguments& arguments, const Derived& derived);

}  // namespace vyr_e2e_test

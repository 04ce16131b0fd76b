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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyr_e2e_test/arguments.hpp"
#include "vyr_e2e_test/checks.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/files/output_target.hpp"

namespace vyr_e2e_test {

// Whether the run cannot do without an input, and how it reads it.
enum class Need : uint8_t {
  // The run may not read it at all (a device source no kernel includes, the
  // SDK's tools), or checks it before the compile in words of its own (the
  // fixture's files).
  Maybe,
  // Read whole, under the context "read {path}": a directory cannot be.
  ReadWhole,
  // Opened under the context "open {path}" by a reader that refuses what is
  // not a regular file itself (a reused package).
  Opened,
};

// A file the run reads or writes, with what it is to the run ("the
// configuration image").
struct RunFile {
  std::string role;
  std::filesystem::path path;
  Need need = Need::Maybe;
  // Put above a refusal of the file, when the path is not one the user
  // gave: where it comes from and how to name another.
  std::string origin = {};
};

// With --reference-fixture, the fixture's manifest, read once for the
// whole plan, once it holds one case per inference; nothing without a
// fixture. Refused with the reader's error (a manifest that cannot be
// read), "fixture has no cases", or "fixture has {n} cases; set
// --reference-inferences accordingly".
std::expected<std::optional<nlohmann::json>, vyr_support::AnyError> fixture_manifest(const Arguments& arguments);

// The files the run reads that an output could overwrite: the configuration
// image and the bootloader (needed by a run that reaches the card), the
// runtime source (needed by a run that compiles) and the device sources
// beside it, the SDK's compiler and object tool, the tile mapping (needed
// by a graph workload), the reused package (needed unless the run refuses
// to reuse it: with a replay or on the stress road) and the reference
// fixture's manifest and, given `manifest` (fixture_manifest), the tensor
// files it names.
std::vector<RunFile> run_inputs(const Arguments& arguments, const Derived& derived,
                                const std::optional<nlohmann::json>& manifest);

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
  // The temporary directory, which must exist: the compile makes the run's
  // own kernel directory in it when it needs one (vyr_elf::
  // run_kernel_place).
  RunKernels,
};

struct RunOutput {
  std::string role;
  std::filesystem::path path;
  OutputKind kind;
  // A file put into a directory output, which the plan makes when missing;
  // any other file's directory must exist, the package's excepted.
  bool in_directory_output = false;
  // A file of the compile's profile writers, in the memory profile
  // directory.
  bool profile = false;
};

// The outputs in order: the package (unless reused), the profile output,
// the saved reference directory and its "weights.bin", "input.bin" and
// "output.bin", each "device-{n}.bin" of the reference fixture (given
// `manifest`, fixture_manifest), the memory profile directory and
// this process's placement profile ("placement-{pid}.json" and ".html") in
// it, the device lock, and the kernel cache's root (the working directory
// for an empty one) and the temporary directory (TMPDIR, or /tmp when it is
// unset or empty) unless the package is reused. The compile's profile
// writers put more files into the memory profile directory, whose names the
// plan knows only by their form (profile_writer).
std::vector<RunOutput> run_outputs(const Arguments& arguments, const std::optional<nlohmann::json>& manifest);

// What writes a file named `name` in the memory profile directory, with
// `parent` the name of the directory that holds it there (empty for the
// memory profile directory itself), in a compile of the process `pid`:
// "the memory profile" for "baseline-{pid}-{sequence}.json" and ".html"
// (any sequence the writer numbers its profiles by), "the placement profile"
// for "placement-{pid}.json", ".html", its data folder "placement-{pid}.data"
// and each "tiles-{k}.json" in that folder; nothing for any other name.
std::optional<std::string_view> profile_writer(std::string_view parent, std::string_view name, uint64_t pid);

// The plan once it passed: what it still has to make.
class FilePlan {
 public:
  // Makes the missing directories of the outputs (the package's, the saved
  // reference and memory profile directories) below the directories the
  // plan found, without following a link (vyr_support::files::
  // make_directories).
  std::expected<void, vyr_support::AnyError> make_directories() const;

  // Hands the compile the temporary directory as the plan resolved it, where
  // a kernel of another user's cache entry is compiled for this run only,
  // and removes there the kernel directories this user's ended runs left
  // (vyr_elf::use_run_kernel_place); nothing for a run that compiles
  // nothing.
  void use_run_kernel_place() const;

 private:
  friend std::expected<FilePlan, vyr_support::AnyError> plan_files(const Arguments&, const Derived&);
  struct Made {
    std::filesystem::path path;
    vyr_support::files::OutputTarget target;
    size_t count;
  };
  std::vector<Made> directories_;
  std::optional<std::filesystem::path> run_kernel_place_;
};

// Resolves every input and output, and refuses, first to last:
// - with --reference-fixture, the manifest fixture_manifest refuses (before
//   anything is listed, so a huge count costs nothing);
// - an input of run_inputs the run needs that does not exist or cannot be
//   read (a directory to be read whole), under its reader's context ("read
//   {path}", "open {path}") over the system's reason;
// - under the context "create {path}" ("open device lock {path}" for the
//   lock), the first output of run_outputs that:
//   - cannot or must not be written as vyr_support::files::output_target
//     says (a planted link, a package that is not a regular file or is the
//     run's standard output, an existing directory or socket as a file, a
//     path ending in "/", a directory the user cannot write, a file the
//     sticky rule keeps the user from replacing); a directory output that
//     exists and is not a directory: `"{file}" is a regular file, not a
//     directory`; a temporary directory that does not exist: `the temporary
//     directory "{directory}" does not exist`; the package's directory that cannot be walked or made, or
//     is no directory, under "create {directory}"; a device lock the lock's
//     open would refuse, in its words (vyr_support::files::
//     shared_file_target: a directory, a socket, a file the user may not
//     read and write);
//   - is a file of run_inputs:
//     `"{output}" is the same file as {role} "{input}", which the run reads`;
//   - is an earlier output, existing or new: `"{output}" is the same file as
//     {role} "{earlier}", which the run also writes`;
//   - is named in the memory profile directory as a profile writer's file
//     (profile_writer): `"{output}" is the same file as {writer} "{file}",
//     which the run also writes`, the file spelt below the directory as
//     given.
// Inputs and outputs are compared through sets of their identities, so
// the plan grows with the count of its files, not with its square.
std::expected<FilePlan, vyr_support::AnyError> plan_files(const Arguments& arguments, const Derived& derived);

}  // namespace vyr_e2e_test

/*
 * Checks the run's output paths before the run starts. run_inputs lists every file the run reads,
 * and OutputChecks keeps the identity of each one that can be found. check_output_paths then
 * checks the outputs in a fixed order and returns the first failure. Each failure is wrapped in
 * the context "create {path}". A refusal made here carries its reason as a RunError, and the
 * errors from vyr_package::files are kept as the cause.
 */
#include "vyr_e2e_test/output_paths.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyr_e2e_test/error.hpp"
#include "vyr_e2e_test/reference_fixture/files.hpp"
#include "vyr_package/output_file.hpp"

namespace vyr_e2e_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vyr_package::files::FileIdentity;
using vyr_package::files::OtherFiles;
using vyr_support::AnyError;

// `cause` under the context every output's failure carries.
std::unexpected<AnyError> creating(const fs::path& path, AnyError cause) {
  // Every failure is reported under "create {path}", with `cause` beneath it.
  return std::unexpected(AnyError(vyr_support::ContextError(fmt::format("create {}", path.string()), std::move(cause))));
}

// A refusal decided here rather than reported by the OS.
std::unexpected<AnyError> refused(const fs::path& path, std::string reason) {
  return creating(path, AnyError(RunError(std::move(reason))));
}

// The manifest and the files its tensor entries name.
void add_fixture_files(const fs::path& directory, uint32_t inferences, std::vector<RunInput>& inputs) {
  using reference_fixture::files::member;
  // The manifest is listed before it is read, so an unreadable manifest still counts as an input.
  inputs.push_back({"the reference fixture manifest", directory / "manifest.json"});
  auto manifest = reference_fixture::files::manifest(directory, inferences);
  if (!manifest) return;
  // An entry whose "file" member is not a string adds nothing.
  const auto add = [&](const json& entry) {
    const json& file = member(entry, "file");
    if (file.is_string()) inputs.push_back({"the reference fixture tensor", directory / file.get<std::string>()});
  };
  // Only the entries' values matter; the names under which they appear are ignored.
  const auto add_each = [&](const json& entries) {
    if (!entries.is_object()) return;
    for (const auto& [name, entry] : entries.items()) add(entry);
  };
  add_each(member(*manifest, "parameters"));
  for (const json& c : member(*manifest, "cases")) {
    add_each(member(c, "inputs"));
    // A case's "expected" is a single entry, not an object of entries.
    add(member(c, "expected"));
  }
}

// The outputs' checks against the identities of what the run reads.
class OutputChecks {
 public:
  explicit OutputChecks(const std::vector<RunInput>& inputs) {
    for (const RunInput& input : inputs) {
      // An input with no identity is left out, since there is nothing to compare an output
      // against.
      if (auto identity = vyr_package::files::identity_of(input.path)) read_.emplace_back(input, *identity);
    }
  }

  // Outputs are compared by file identity, not by path text, so a link or another spelling that
  // leads to an input is still caught. The first matching input, in run_inputs order, is the one
  // named.
  std::expected<void, AnyError> file(const fs::path& path, OtherFiles others) const {
    VYR_TRY_ASSIGN(target, vyr_package::files::output_target(path, others));
    // An output with no identity has no file yet, so it cannot clash with any input.
    if (!target.identity) return {};
    for (const auto& [input, identity] : read_) {
      if (identity != *target.identity) continue;
      return refused(path, fmt::format("\"{}\" is the same file as {} \"{}\", which the run reads", path.string(),
                                       input.role, input.path.string()));
    }
    return {};
  }

  // Whether the directory exists now; a missing one is created by the write.
  std::expected<bool, AnyError> directory(const fs::path& path) const {
    auto target = vyr_package::files::find_output_target(path);
    if (!target) return creating(path, std::move(target.error()));
    if (!target->exists()) return false;
    // The type is compared as a file-type value like S_IFDIR.
    if (*target->type != S_IFDIR) {
      return refused(path, vyr_package::files::wrong_kind_text(target->file, *target->type, "a directory"));
    }
    return true;
  }

 private:
  std::vector<std::pair<RunInput, FileIdentity>> read_;
};

}  // namespace

std::vector<RunInput> run_inputs(const Arguments& a, const Derived& d) {
  std::vector<RunInput> inputs = {{"the configuration image", a.configuration},
                                  {"the bootloader", d.bootloader},
                                  {"the runtime source", d.runtime_source}};
  if (a.tile_mapping) inputs.push_back({"the tile mapping", *a.tile_mapping});
  // A reused package is read rather than written, so check_output_paths does not check it as an
  // output.
  if (a.reuse_package) inputs.push_back({"the reused package", a.package});
  if (a.reference_fixture) add_fixture_files(*a.reference_fixture, a.reference_inferences, inputs);
  return inputs;
}

std::expected<void, AnyError> check_output_paths(const Arguments& a, const Derived& d) {
  const OutputChecks check(run_inputs(a, d));
  // Here the package is only checked when the run writes it; an existing package that is not a
  // regular file is refused.
  if (!a.reuse_package) {
    if (auto checked = check.file(a.package, OtherFiles::Refused); !checked) return checked;
  }
  if (a.profile_output) {
    if (auto checked = check.file(*a.profile_output, OtherFiles::WrittenInPlace); !checked) return checked;
  }
  if (a.save_reference_inputs) {
    const fs::path directory = *a.save_reference_inputs;
    VYR_TRY_ASSIGN(exists, check.directory(directory));
    // A directory the run creates holds none of them yet.
    if (exists) {
      for (const char* name : {"weights.bin", "input.bin", "output.bin"}) {
        if (auto checked = check.file(directory / name, OtherFiles::WrittenInPlace); !checked) return checked;
      }
    }
  }
  // Device outputs are checked only when the fixture path is a directory. They are numbered from
  // 0, so 2 inferences give "device-0.bin" and "device-1.bin".
  if (a.reference_fixture && fs::is_directory(*a.reference_fixture)) {
    for (uint32_t n = 0; n < a.reference_inferences; ++n) {
      const fs::path device = fs::path(*a.reference_fixture) / fmt::format("device-{}.bin", n);
      if (auto checked = check.file(device, OtherFiles::WrittenInPlace); !checked) return checked;
    }
  }
  if (a.memory_profile_directory) {
    // Only the directory's kind and path are checked here. The bool is dropped and an error is
    // passed on.
    if (auto checked = check.directory(*a.memory_profile_directory); !checked) return std::unexpected(checked.error());
  }
  return {};
}

}  // namespace vyr_e2e_test

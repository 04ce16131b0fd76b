#include "vyr_e2e_test/file_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyr_e2e_test/reference_fixture/files.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/output_rules.hpp"
#include "vyr_support/files/shared_file.hpp"

namespace vyr_e2e_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vyr_support::AnyError;
using vyr_support::files::FileIdentity;
using vyr_support::files::OtherFiles;
using vyr_support::files::OutputTarget;

// The extensions of the device sources a kernel compile reads.
constexpr std::array<std::string_view, 7> source_extensions = {".S", ".s", ".c", ".cc", ".cpp", ".h", ".hpp"};

// The manifest and the files its tensor entries name.
void add_fixture_files(const fs::path& directory, uint32_t inferences, std::vector<RunFile>& inputs) {
  using reference_fixture::files::member;
  inputs.push_back({"the reference fixture manifest", directory / "manifest.json"});
  auto manifest = reference_fixture::files::manifest(directory, inferences);
  if (!manifest) return;
  const auto add = [&](const json& entry) {
    const json& file = member(entry, "file");
    if (file.is_string()) inputs.push_back({"the reference fixture tensor", directory / file.get<std::string>()});
  };
  const auto add_each = [&](const json& entries) {
    if (!entries.is_object()) return;
    for (const auto& [name, entry] : entries.items()) add(entry);
  };
  add_each(member(*manifest, "parameters"));
  for (const json& c : member(*manifest, "cases")) {
    add_each(member(c, "inputs"));
    add(member(c, "expected"));
  }
}

// The device sources beside the runtime source, in name order: the kernel
// compiles read them.
void add_device_sources(const fs::path& runtime_source, std::vector<RunFile>& inputs) {
  const fs::path directory = runtime_source.has_parent_path() ? runtime_source.parent_path() : fs::path(".");
  std::vector<fs::path> sources;
  std::error_code ec;
  for (fs::directory_iterator entry(directory, ec), end; !ec && entry != end; entry.increment(ec)) {
    const fs::path& path = entry->path();
    const std::string extension = path.extension().string();
    if (path.filename() == runtime_source.filename()) continue;
    if (std::find(source_extensions.begin(), source_extensions.end(), extension) == source_extensions.end()) continue;
    sources.push_back(path);
  }
  std::sort(sources.begin(), sources.end());
  for (fs::path& source : sources) inputs.push_back({"the device source", std::move(source)});
}

std::string lock_context(const fs::path& path) { return fmt::format("open device lock {}", path.string()); }

std::expected<OutputTarget, AnyError> target_of(const RunOutput& output) {
  using vyr_support::files::MissingDirectories;
  switch (output.kind) {
    case OutputKind::File:
      return vyr_support::files::output_target(
          output.path, OtherFiles::WrittenInPlace,
          output.in_directory_output ? MissingDirectories::Made : MissingDirectories::Refused);
    case OutputKind::Package:
      return vyr_support::files::output_target(output.path, OtherFiles::Refused, MissingDirectories::Made);
    case OutputKind::Directory: return vyr_support::files::directory_target(output.path);
    case OutputKind::Lock: return vyr_support::files::shared_file_target(output.path, lock_context(output.path));
    case OutputKind::KernelCache: return vyr_support::files::directory_target(output.path);
  }
  return vyr_support::files::directory_target(output.path);
}

// The context an output's refusal carries.
std::string context_of(const RunOutput& output) {
  return output.kind == OutputKind::Lock ? lock_context(output.path) : vyr_support::files::creating_text(output.path);
}

std::unexpected<AnyError> same_file_as(const RunOutput& output, const RunFile& other, std::string_view what) {
  return std::unexpected(AnyError(vyr_support::ContextError(
      context_of(output), AnyError(vyr_support::files::IoError::other(
                              fmt::format("\"{}\" is the same file as {} \"{}\", which the run {}",
                                          output.path.string(), other.role, other.path.string(), what))))));
}

}  // namespace

std::vector<RunFile> run_inputs(const Arguments& a, const Derived& d) {
  std::vector<RunFile> inputs = {{"the configuration image", a.configuration},
                                 {"the bootloader", d.bootloader},
                                 {"the runtime source", d.runtime_source}};
  add_device_sources(d.runtime_source, inputs);
  const vyr_elf::Toolchain tools = vyr_elf::Toolchain::from_sdk(a.sdk);
  inputs.push_back({"the SDK's compiler", tools.compiler});
  inputs.push_back({"the SDK's object tool", tools.object_tool});
  if (a.tile_mapping) inputs.push_back({"the tile mapping", *a.tile_mapping});
  if (a.reuse_package) inputs.push_back({"the reused package", a.package});
  if (a.reference_fixture) add_fixture_files(*a.reference_fixture, a.reference_inferences, inputs);
  return inputs;
}

std::vector<RunOutput> run_outputs(const Arguments& a, const Derived&) {
  std::vector<RunOutput> outputs;
  if (!a.reuse_package) outputs.push_back({"the package", a.package, OutputKind::Package});
  if (a.profile_output) outputs.push_back({"the profile output", *a.profile_output, OutputKind::File});
  if (a.save_reference_inputs) {
    const fs::path directory = *a.save_reference_inputs;
    outputs.push_back({"the saved reference directory", directory, OutputKind::Directory});
    outputs.push_back({"the saved reference weights", directory / "weights.bin", OutputKind::File, true});
    outputs.push_back({"the saved reference input", directory / "input.bin", OutputKind::File, true});
    outputs.push_back({"the saved reference output", directory / "output.bin", OutputKind::File, true});
  }
  if (a.reference_fixture && fs::is_directory(*a.reference_fixture)) {
    for (uint32_t n = 0; n < a.reference_inferences; ++n) {
      outputs.push_back({"the reference fixture device output",
                         fs::path(*a.reference_fixture) / fmt::format("device-{}.bin", n), OutputKind::File});
    }
  }
  if (a.memory_profile_directory) {
    const fs::path directory = *a.memory_profile_directory;
    outputs.push_back({"the memory profile directory", directory, OutputKind::Directory});
    // The memory profiles' own names count the profiles the compile writes;
    // the placement profile's are known.
    for (const char* extension : {"json", "html"}) {
      outputs.push_back({"the placement profile", directory / fmt::format("placement-{}.{}", ::getpid(), extension),
                         OutputKind::File, true});
    }
  }
  if (a.device_lock) outputs.push_back({"the device lock", *a.device_lock, OutputKind::Lock});
  if (!a.reuse_package) {
    const fs::path root = vyr_elf::kernel_cache_root().path;
    outputs.push_back({"the kernel cache", root.empty() ? fs::path(".") : root, OutputKind::KernelCache});
  }
  return outputs;
}

std::expected<void, AnyError> FilePlan::make_directories() const {
  for (const Made& made : directories_) {
    if (auto done = vyr_support::files::make_directories(made.path, made.target, made.count); !done) return done;
  }
  return {};
}

std::expected<FilePlan, AnyError> plan_files(const Arguments& a, const Derived& d) {
  std::vector<std::pair<RunFile, FileIdentity>> read;
  for (RunFile& input : run_inputs(a, d)) {
    if (auto identity = vyr_support::files::identity_of(input.path)) read.emplace_back(std::move(input), *identity);
  }
  FilePlan plan;
  std::vector<std::pair<RunOutput, OutputTarget>> written;
  for (const RunOutput& output : run_outputs(a, d)) {
    VYR_TRY_ASSIGN(target, target_of(output));
    if (target.identity) {
      for (const auto& [input, identity] : read) {
        if (identity == *target.identity) return same_file_as(output, input, "reads");
      }
    }
    for (const auto& [earlier, earlier_target] : written) {
      // Two directory outputs may be one: the files put into it differ.
      const auto holds_files = [](OutputKind kind) {
        return kind == OutputKind::Directory || kind == OutputKind::KernelCache;
      };
      if (holds_files(output.kind) && holds_files(earlier.kind)) continue;
      if (vyr_support::files::same_file(target, earlier_target)) {
        return same_file_as(output, RunFile{earlier.role, earlier.path}, "also writes");
      }
    }
    // A package's missing directories are those above its name; a
    // directory output's are all its own.
    if (output.kind == OutputKind::Package && target.missing > 1) {
      plan.directories_.push_back({output.path, target, target.missing - 1});
    } else if (output.kind == OutputKind::Directory && target.missing > 0) {
      plan.directories_.push_back({output.path, target, target.missing});
    }
    written.emplace_back(output, std::move(target));
  }
  return plan;
}

}  // namespace vyr_e2e_test

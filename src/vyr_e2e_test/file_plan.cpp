#include "vyr_e2e_test/file_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyr_codegen/estimate/memory_profile.hpp"
#include "vyr_codegen/place/profile.hpp"
#include "vyr_e2e_test/reference_fixture/files.hpp"
#include "vyr_elf/cache.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/output_rules.hpp"
#include "vyr_support/files/output_target.hpp"
#include "vyr_support/files/shared_file.hpp"

namespace vyr_e2e_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vyr_support::AnyError;
using vyr_support::files::FileIdentity;
using vyr_support::files::OtherFiles;
using vyr_support::files::OutputPlace;
using vyr_support::files::OutputTarget;

// Above a refusal of the default runtime source: that path is fixed when
// the tool is built, in the clone it is built in, so a clone moved or
// removed since no longer holds it.
constexpr std::string_view default_runtime_source_origin =
    "the runtime source is the default fixed when vyr-tests was built; --runtime-source names another";

// The extensions of the device sources a kernel compile reads.
constexpr std::array<std::string_view, 7> source_extensions = {".S", ".s", ".c", ".cc", ".cpp", ".h", ".hpp"};

// The manifest and the files its tensor entries name.
void add_fixture_files(const fs::path& directory, const std::optional<json>& manifest, std::vector<RunFile>& inputs) {
  using reference_fixture::files::member;
  inputs.push_back({"the reference fixture manifest", directory / "manifest.json"});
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

// Refuses a needed input that is missing or that its reader could not
// read, with the reason the reader would give; the identity of any other
// input that exists.
std::expected<std::optional<FileIdentity>, AnyError> resolve_input(const RunFile& input) {
  const auto refused = [&](int code) {
    const char* verb = input.need == Need::Opened ? "open" : "read";
    AnyError failure = vyr_support::files::os_failure(fmt::format("{} {}", verb, input.path.string()), code);
    if (input.origin.empty()) return std::unexpected(std::move(failure));
    return std::unexpected(AnyError(vyr_support::ContextError(input.origin, std::move(failure))));
  };
  struct stat status{};
  if (::stat(input.path.c_str(), &status) != 0) {
    if (input.need == Need::Maybe) return std::nullopt;
    return refused(errno);
  }
  if (input.need == Need::ReadWhole && S_ISDIR(status.st_mode)) return refused(EISDIR);
  // Asked, not opened: opening a FIFO would wait for its writer.
  if (input.need != Need::Maybe && ::faccessat(AT_FDCWD, input.path.c_str(), R_OK, AT_EACCESS) != 0) {
    return refused(errno);
  }
  return FileIdentity{status.st_dev, status.st_ino};
}

std::string lock_context(const fs::path& path) { return fmt::format("open device lock {}", path.string()); }

// The package's directory as given ("a/b" of "a/b/app.vyrexe"); empty for a
// bare name.
fs::path package_directory(const RunOutput& output) {
  return output.kind == OutputKind::Package ? output.path.parent_path() : fs::path();
}

// The package's directory must be one or be made: one that the walk
// cannot pass, that is another kind of file or that the user cannot make
// is refused naming the directory, as making it would; one the user
// cannot make also names the directory it would be made in and its owner.
std::expected<void, AnyError> check_package_directory(const fs::path& directory) {
  auto walked = vyr_support::files::find_output_target(directory);
  if (!walked) return std::unexpected(vyr_support::files::creating(directory, std::move(walked.error())));
  if (!walked->exists()) {
    if (auto made = vyr_support::files::directory_target(directory); !made) return std::unexpected(made.error());
  } else if (!S_ISDIR(*walked->type)) {
    return std::unexpected(vyr_support::files::os_failure(vyr_support::files::creating_text(directory), ENOTDIR));
  }
  return {};
}

// The kernel cache's root as a directory output (`path`, "." for the empty
// root): a refusal for a reason of the system's names the root as the
// kernel cache's directly above that reason, as its other refusals do,
// since the user named it in a variable, if at all; the root's name
// already leads to the directory it would be made in.
std::expected<OutputTarget, AnyError> kernel_cache_target(const fs::path& path, const fs::path& root) {
  auto target = vyr_support::files::directory_target(path);
  if (target) return target;
  const int code = vyr_support::files::io_error_of(*target.error().cause()).code();
  if (code == 0) return target;
  return std::unexpected(vyr_support::files::creating(
      path, AnyError(vyr_support::files::IoError::from_errno(code).in_context(vyr_elf::kernel_cache_root_text(root)))));
}

std::expected<OutputTarget, AnyError> target_of(const RunOutput& output) {
  using vyr_support::files::MissingDirectories;
  switch (output.kind) {
    case OutputKind::File:
      return vyr_support::files::output_target(
          output.path, OtherFiles::WrittenInPlace,
          output.in_directory_output ? MissingDirectories::Made : MissingDirectories::Refused);
    case OutputKind::Package:
      if (const fs::path directory = package_directory(output); !directory.empty()) {
        if (auto usable = check_package_directory(directory); !usable) return std::unexpected(usable.error());
      }
      return vyr_support::files::output_target(output.path, OtherFiles::Refused, MissingDirectories::Made);
    case OutputKind::Directory: return vyr_support::files::directory_target(output.path);
    case OutputKind::KernelCache: {
      const vyr_elf::CacheRoot root = vyr_elf::kernel_cache_root();
      if (!root.temporary) return kernel_cache_target(output.path, root.path);
      // The temporary directory's root must be the user's own private
      // directory, also where the rule follows a link to it: the walk's
      // refusals first, then the root's own, which name its owner, before
      // whether the user may write into it (another user's root says
      // Permission denied to that). A temporary directory that is missing
      // or no directory is named as the run's own kernel directory's place
      // names it, not as one the user could not make or a path below a
      // file.
      const fs::path temporary = vyr_elf::CacheEnvironment::from_process().temporary_directory;
      if (auto exists = vyr_elf::temporary_directory_exists(temporary); !exists) {
        return std::unexpected(std::move(exists.error()));
      }
      if (auto walked = vyr_support::files::find_output_target(output.path); !walked) {
        return std::unexpected(vyr_support::files::creating(output.path, std::move(walked.error())));
      }
      if (auto checked = vyr_elf::check_temporary_root(root.path); !checked) {
        return std::unexpected(vyr_support::files::creating(output.path, AnyError(std::move(checked.error()))));
      }
      return kernel_cache_target(output.path, root.path);
    }
    case OutputKind::RunKernels: return vyr_elf::run_kernel_place(output.path);
    case OutputKind::Lock: return vyr_support::files::shared_file_target(output.path, lock_context(output.path));
  }
  return vyr_support::files::directory_target(output.path);
}

// The temporary directory as the plan checks it: refused only where using
// it would be unsafe (another user's link the walk does not follow, the
// walk's one refusal that is no failure of the system), unless the kernel
// cache's root lies in it, which every compile uses. Otherwise one the run
// cannot use (missing, no directory, not writable) is nothing here: the
// compile reports it, in the same words, only when it first needs the
// run's own kernel directory, which a run whose every kernel is a hit
// never does.
std::expected<std::optional<OutputTarget>, AnyError> run_kernels_target(const RunOutput& output) {
  if (vyr_elf::kernel_cache_root().temporary) return vyr_elf::run_kernel_place(output.path);
  auto walked = vyr_support::files::find_output_target(output.path);
  if (!walked && vyr_support::files::io_error_of(walked.error()).code() == 0) {
    return std::unexpected(vyr_support::files::creating(output.path, std::move(walked.error())));
  }
  auto usable = vyr_elf::run_kernel_place(output.path);
  if (!usable) return std::nullopt;
  return std::move(*usable);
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

// Whether `name` is what `spell` writes for the number spelt by the last
// run of decimal digits in it.
template <class Spell>
bool numbered_name(std::string_view name, Spell spell) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto last = std::find_if(name.rbegin(), name.rend(), is_digit);
  if (last == name.rend()) return false;
  const auto first = std::find_if_not(last, name.rend(), is_digit);
  const char* begin = first.base();
  const char* end = last.base();
  uint64_t number = 0;
  const auto [stop, error] = std::from_chars(begin, end, number);
  return error == std::errc() && stop == end && spell(number) == name;
}

// Refuses an output that a profile writer of the compile would write over
// in the memory profile directory, or whose files it would replace.
std::expected<void, AnyError> check_profile_names(const RunOutput& output, const OutputTarget& target,
                                                  const fs::path& directory, const OutputPlace& directory_place) {
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  const fs::path name = target.file.filename();
  const fs::path parent = target.file.parent_path().filename();
  // The output's name, in the directory itself or in a folder of it.
  const std::array<std::pair<fs::path, fs::path>, 2> spellings = {{{fs::path(), name}, {parent, name}}};
  for (size_t levels = 1; levels <= spellings.size(); ++levels) {
    const auto& [folder, file] = spellings[levels - 1];
    const auto writer = profile_writer(folder.string(), file.string(), pid);
    if (!writer) continue;
    if (vyr_support::files::place_above(target, levels) != directory_place) continue;
    return same_file_as(output, RunFile{std::string(*writer), directory / folder / file}, "also writes");
  }
  return {};
}

}  // namespace

std::optional<std::string_view> profile_writer(std::string_view parent, std::string_view name, uint64_t pid) {
  namespace memory_profile = vyr_codegen::estimate::memory_profile;
  namespace placement = vyr_codegen::place::profile;
  const std::string stem = placement::file_stem(pid);
  if (parent == stem + ".data") {
    if (numbered_name(name, placement::chunk_file_name)) return "the placement profile";
    return std::nullopt;
  }
  if (!parent.empty()) return std::nullopt;
  if (name == stem + ".json" || name == stem + ".html" || name == stem + ".data") return "the placement profile";
  for (const char* extension : {".json", ".html"}) {
    const auto spell = [&](uint64_t sequence) {
      return memory_profile::file_stem(memory_profile::baseline_scope, pid, sequence) + extension;
    };
    if (numbered_name(name, spell)) return "the memory profile";
  }
  return std::nullopt;
}

std::expected<std::optional<json>, AnyError> fixture_manifest(const Arguments& a) {
  if (!a.reference_fixture) return std::nullopt;
  VYR_TRY_ASSIGN(manifest, reference_fixture::files::manifest(*a.reference_fixture, a.reference_inferences));
  return std::optional<json>(std::move(manifest));
}

std::vector<RunFile> run_inputs(const Arguments& a, const Derived& d, const std::optional<json>& manifest) {
  // A reused package with a replay, which needs a new compile, or on the
  // stress road, which makes its own, ends the run before anything is read.
  const bool refused = a.reuse_package && (a.exchange_replay_phase || a.workload == Workload::ExchangeStress);
  const Need card = opens_card(a) && !refused ? Need::ReadWhole : Need::Maybe;
  // Every run compiles but one that reuses a stored package; a runtime
  // source without a directory is the configuration check's to refuse.
  const Need runtime = !a.reuse_package && has_runtime_directory(d) ? Need::ReadWhole : Need::Maybe;
  std::vector<RunFile> inputs = {
      {"the configuration image", a.configuration, card},
      {"the bootloader", d.bootloader, card},
      {"the runtime source", d.runtime_source, runtime,
       a.runtime_source ? std::string() : std::string(default_runtime_source_origin)}};
  add_device_sources(d.runtime_source, inputs);
  const vyr_elf::Toolchain tools = vyr_elf::Toolchain::from_sdk(a.sdk);
  inputs.push_back({"the SDK's compiler", tools.compiler});
  inputs.push_back({"the SDK's object tool", tools.object_tool});
  if (a.tile_mapping) {
    // The stress road builds no graph and reads no mapping.
    const Need mapping = a.workload == Workload::ExchangeStress ? Need::Maybe : Need::ReadWhole;
    inputs.push_back({"the tile mapping", *a.tile_mapping, mapping});
  }
  if (a.reuse_package) inputs.push_back({"the reused package", a.package, refused ? Need::Maybe : Need::Opened});
  if (a.reference_fixture) add_fixture_files(*a.reference_fixture, manifest, inputs);
  return inputs;
}

std::vector<RunOutput> run_outputs(const Arguments& a, const std::optional<json>& manifest) {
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
  // One per case, and so one per inference once the manifest holds that
  // many: never more than the manifest's size allows.
  if (manifest) {
    for (uint32_t n = 0; n < a.reference_inferences; ++n) {
      outputs.push_back({"the reference fixture device output",
                         fs::path(*a.reference_fixture) / fmt::format("device-{}.bin", n), OutputKind::File});
    }
  }
  if (a.memory_profile_directory) {
    const fs::path directory = *a.memory_profile_directory;
    outputs.push_back({"the memory profile directory", directory, OutputKind::Directory});
    // The memory profiles' own names count the profiles the compile writes,
    // and the placement profile's data folder its chunks: the plan knows
    // those by their form only. The placement profile's own are known.
    const std::string stem = vyr_codegen::place::profile::file_stem(static_cast<uint64_t>(::getpid()));
    for (const char* extension : {".json", ".html"}) {
      outputs.push_back({"the placement profile", directory / (stem + extension), OutputKind::File, true, true});
    }
  }
  if (a.device_lock) outputs.push_back({"the device lock", *a.device_lock, OutputKind::Lock});
  if (!a.reuse_package) {
    const fs::path root = vyr_elf::kernel_cache_root().path;
    outputs.push_back({"the kernel cache", root.empty() ? fs::path(".") : root, OutputKind::KernelCache});
    outputs.push_back({"the temporary directory", vyr_elf::CacheEnvironment::from_process().temporary_directory,
                       OutputKind::RunKernels});
  }
  return outputs;
}

std::expected<void, AnyError> FilePlan::make_directories() const {
  for (const Made& made : directories_) {
    if (auto done = vyr_support::files::make_directories(made.path, made.target, made.count); !done) return done;
  }
  return {};
}

void FilePlan::use_run_kernel_place() const {
  if (run_kernel_place_) vyr_elf::use_run_kernel_place(*run_kernel_place_);
}

std::expected<FilePlan, AnyError> plan_files(const Arguments& a, const Derived& d) {
  VYR_TRY_ASSIGN(manifest, fixture_manifest(a));
  // Each file once, the first input that names it.
  std::map<FileIdentity, RunFile> read;
  for (RunFile& input : run_inputs(a, d, manifest)) {
    VYR_TRY_ASSIGN(identity, resolve_input(input));
    if (identity) read.try_emplace(*identity, std::move(input));
  }
  FilePlan plan;
  std::vector<std::pair<RunOutput, OutputTarget>> written;
  // Where each output lands, with the first output that lands there.
  std::map<OutputPlace, size_t> places;
  for (const RunOutput& output : run_outputs(a, manifest)) {
    std::optional<OutputTarget> checked;
    if (output.kind == OutputKind::RunKernels) {
      VYR_TRY_ASSIGN(place, run_kernels_target(output));
      if (!place) continue;
      checked = std::move(place);
    } else {
      VYR_TRY_ASSIGN(target, target_of(output));
      checked = std::move(target);
    }
    OutputTarget& target = *checked;
    if (target.identity) {
      if (auto input = read.find(*target.identity); input != read.end()) {
        return same_file_as(output, input->second, "reads");
      }
    }
    const auto [earlier, first] = places.try_emplace(vyr_support::files::place_of(target), written.size());
    // Two outputs that hold files may be one directory (the kernel cache's
    // root and the temporary directory among them): the files put into it
    // differ.
    const auto holds_files = [](OutputKind kind) {
      return kind == OutputKind::Directory || kind == OutputKind::KernelCache || kind == OutputKind::RunKernels;
    };
    if (!first && !(holds_files(output.kind) && holds_files(written[earlier->second].first.kind))) {
      const RunOutput& other = written[earlier->second].first;
      return same_file_as(output, RunFile{other.role, other.path}, "also writes");
    }
    // A package's missing directories are those above its name; a
    // directory output's are all its own.
    if (output.kind == OutputKind::Package && target.missing > 1) {
      plan.directories_.push_back({package_directory(output), target, target.missing - 1});
    } else if (output.kind == OutputKind::Directory && target.missing > 0) {
      plan.directories_.push_back({output.path, target, target.missing});
    } else if (output.kind == OutputKind::RunKernels) {
      plan.run_kernel_place_ = target.file;
    }
    written.emplace_back(output, std::move(target));
  }
  // The files the compile's profile writers put into the memory profile
  // directory are known by their form only.
  if (a.memory_profile_directory) {
    const fs::path directory = *a.memory_profile_directory;
    const auto profiles = std::find_if(written.begin(), written.end(), [&](const auto& entry) {
      return entry.first.kind == OutputKind::Directory && entry.first.path == directory;
    });
    const OutputPlace directory_place = vyr_support::files::place_of(profiles->second);
    for (const auto& [output, target] : written) {
      if (output.profile) continue;
      if (auto named = check_profile_names(output, target, directory, directory_place); !named) {
        return std::unexpected(named.error());
      }
    }
  }
  return plan;
}

}  // namespace vyr_e2e_test

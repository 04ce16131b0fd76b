#include "vyr_elf/toolchain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vyr_elf/cache_entry.hpp"
#include "vyr_elf/inspect.hpp"
#include "vyr_elf/process.hpp"
#include "vyr_support/files/bounded_read.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/others_write.hpp"
#include "vyr_support/files/output_target.hpp"
#include "vyr_support/files/process_directory.hpp"
#include "vyr_support/log.hpp"

namespace vyr_elf {

using vyr_support::files::IoError;
using vyr_support::files::failed_on;
using vyr_support::files::user_text;

namespace {

namespace fs = std::filesystem;
constexpr const char* log_target = "vyr_elf";
constexpr std::string_view key_prefix("vyr-stack-kernel-cache-v1\0vyr21\0", 32);

// Opens the file `path` names in the directory `directory`, never through
// a link; a failure names it under `verb` ("open", "create").
std::expected<Descriptor, ElfError> open_in(const Descriptor& directory, const fs::path& path, int flags,
                                            std::string_view verb) {
  int fd = ::openat(directory.get(), path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(failed_on(verb, path, errno));
  return Descriptor(fd);
}

constexpr std::string_view build_prefix = ".kernel-build-";

// The cache's root opened as a place to work in (O_PATH), or -1 with errno
// set: an empty root (the cache variable set but empty) is the working
// directory.
int open_root(const fs::path& root) {
  return ::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A fresh directory that this user alone may write (mode 0700), made in
// the cache's root beside the entry as `.kernel-build-{pid}-XXXXXX`: a
// kernel is built in it, and its finished files are then moved into the
// entry, so that nothing is ever written by name in a directory others may
// write into. It is held open from its making on and the tools run inside
// it, so that whoever may rename in the root (its owner, or anyone where
// it lacks the sticky bit) can move it away but cannot reach the build.
// The lock of its `process.lock` is held while it lives, so that no run
// anywhere (another PID namespace, another host sharing the root) takes it
// for an ended run's. Emptied, its lock file last and never through a
// link, when it goes out of scope, and removed from its name unless
// something else stands there by then; whatever a run ended at any moment
// by a signal, SIGKILL or memory running out left is removed by the user's
// next build in that root.
class BuildDirectory {
 public:
  BuildDirectory() = default;
  BuildDirectory(const BuildDirectory&) = delete;
  BuildDirectory& operator=(const BuildDirectory&) = delete;
  ~BuildDirectory() {
    if (directory_.get() >= 0) vyr_support::files::remove_own_process_directory(root_.get(), name_, directory_.get());
  }

  std::expected<void, ElfError> make(const fs::path& root) {
    const int root_fd = open_root(root);
    if (root_fd < 0) return std::unexpected(failed_on("open", root, errno));
    root_ = Descriptor(root_fd);
    auto made = vyr_support::files::make_process_directory(root_.get(), build_prefix);
    if (!made) {
      return std::unexpected(failed_on("create", root / fmt::format("{}{}-XXXXXX", build_prefix, ::getpid()), made.error()));
    }
    name_ = std::move(made->name);
    lock_ = Descriptor(made->lock);
    directory_ = Descriptor(made->directory);
    path_ = root / name_;
    return {};
  }
  // The paths of the files built here.
  KernelArtifact files() const { return {path_ / "kernel.tb", path_ / "kernel.o", path_ / "kernel.json"}; }
  const Descriptor& directory() const { return directory_; }

 private:
  Descriptor root_;
  std::string name_;
  // Closed only after the destructor removed the directory.
  Descriptor lock_;
  fs::path path_;
  Descriptor directory_;
};

// Removes what ended runs of this user left in the cache's root `root`
// (their build directories, whatever the moment they were killed), before
// each kernel this run looks up there, so that a run whose kernels are
// all hits clears them too. Best effort: a root not made yet holds none.
void remove_ended_builds(const fs::path& root) {
  const int fd = open_root(root);
  if (fd < 0) return;
  vyr_support::files::remove_stale_process_directories(fd, root, build_prefix);
  ::close(fd);
}

// The three files built in `built`, each opened in the build directory
// (never by path again) and read once: the bytes the digest covers and
// the run is handed. The object is read up to the object's limit, the
// others up to an artifact's.
std::expected<std::array<std::vector<uint8_t>, 3>, ElfError> read_built(const BuildDirectory& built) {
  const KernelArtifact files = built.files();
  const std::array<std::pair<fs::path, vyr_support::files::ReadLimit>, 3> reads = {
      std::pair{files.compiled, kernel_artifact_limit}, std::pair{files.object, kernel_object_limit},
      std::pair{files.metadata, kernel_artifact_limit}};
  std::array<std::vector<uint8_t>, 3> bytes;
  for (size_t i = 0; i < reads.size(); ++i) {
    const auto& [path, limit] = reads[i];
    auto file = open_in(built.directory(), path, O_RDONLY | O_NONBLOCK, "read");
    if (!file) return std::unexpected(file.error());
    auto read = vyr_support::files::read_descriptor_bounded(file->get(), path, limit);
    if (!read) return std::unexpected(read.error().in_context(fmt::format("read {}", path.string())));
    bytes[i] = std::move(*read);
  }
  return bytes;
}

std::expected<void, ElfError> write_digest(const BuildDirectory& built, std::string_view line) {
  const fs::path digest = built.files().digest();
  auto out = open_in(built.directory(), digest, O_WRONLY | O_CREAT | O_EXCL, "create");
  if (!out) return std::unexpected(out.error());
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(out->get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed_on("write", digest, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Takes group's and others' write bits from each built file, whatever the
// umask and the tools made: an entry's files are only ever replaced by
// rename once published, so no one needs to write them, and a hit takes
// none that someone else could have rewritten. The build directory is this
// user's alone, so nothing at these names is anyone else's.
std::expected<void, ElfError> seal(const BuildDirectory& built) {
  const KernelArtifact files = built.files();
  for (const fs::path& file : {files.compiled, files.object, files.metadata, files.digest()}) {
    struct stat status{};
    if (::fstatat(built.directory().get(), file.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(failed_on("read", file, errno));
    }
    if (!S_ISREG(status.st_mode)) continue;
    auto narrowed = vyr_support::files::narrow_others_write(built.directory().get(), file.filename().c_str(),
                                                            status.st_mode);
    if (!narrowed) return std::unexpected(failed_on("narrow", file, narrowed.error()));
  }
  return {};
}

// Moves the built files into the entry, its digest last: until that is
// there the entry is incomplete, so the old digest goes first. A rename
// replaces a link or another file at a name, never writing through it; a
// directory there stays and fails the move, naming it.
std::expected<void, ElfError> publish(const BuildDirectory& built, const Descriptor& entry,
                                      const KernelArtifact& artifact) {
  if (auto sealed = seal(built); !sealed) return sealed;
  const fs::path digest = artifact.digest();
  if (::unlinkat(entry.get(), digest.filename().c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
    return std::unexpected(failed_on("remove", digest, errno));
  }
  for (const fs::path& file : {artifact.compiled, artifact.object, artifact.metadata, digest}) {
    const fs::path name = file.filename();
    if (::renameat(built.directory().get(), name.c_str(), entry.get(), name.c_str()) != 0) {
      return std::unexpected(failed_on("create", file, errno));
    }
  }
  return {};
}

// `path` as the run's working directory names it, for a tool that runs in
// another directory.
std::expected<fs::path, ElfError> absolute_in_run(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return std::unexpected(failed_on("resolve", path, error));
  return absolute;
}

// Runs the object tool `tool` (an absolute path) inside the build
// directory `directory` on its file `compiled`, with its standard output
// written into `output`, a new file there.
std::expected<void, ElfError> run_object_tool(const fs::path& tool, std::string_view mode, const fs::path& compiled,
                                              const Descriptor& directory, const fs::path& output) {
  auto out = open_in(directory, output, O_WRONLY | O_CREAT | O_EXCL, "create");
  if (!out) return std::unexpected(out.error());
  Command command{tool, {std::string(mode), "vyr21", compiled.filename().string()}, out->get(), directory.get()};
  return run(command, fmt::format("tam-objdump {}", mode));
}

}  // namespace

std::expected<std::vector<uint8_t>, IoError> read_file(const fs::path& path, vyr_support::files::ReadLimit limit) {
  auto bytes = vyr_support::files::read_file_bounded(path, limit);
  if (!bytes) return std::unexpected(vyr_support::files::io_error_of(bytes.error()));
  return std::move(*bytes);
}

fs::path KernelArtifact::digest() const { return compiled.parent_path() / "kernel.sha256"; }

Toolchain Toolchain::from_sdk(const fs::path& sdk) {
  return Toolchain{sdk / "bin" / "tamc", sdk / "bin" / "tam-objdump", std::nullopt};
}

Toolchain Toolchain::with_cache_root(CacheRoot root) const {
  Toolchain t = *this;
  t.cache_root = std::move(root);
  return t;
}

std::vector<std::string> final_arguments(const std::vector<std::string>& arguments) {
  for (const std::string& a : arguments) {
    if (a.size() >= 2 && a.starts_with("-O")) return arguments;
  }
  std::vector<std::string> out;
  out.reserve(arguments.size() + 1);
  out.emplace_back("-O2");
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const fs::path& source,
                                                                   const std::vector<std::string>& arguments) const {
  return artifact_in(cache_root ? *cache_root : kernel_cache_root(), source, arguments);
}

std::expected<KernelArtifact, ElfError> Toolchain::artifact_in(const CacheRoot& root, const fs::path& source,
                                                               const std::vector<std::string>& arguments) const {
  Sha256 digest;
  digest.update(key_prefix);
  std::set<fs::path> visited;
  if (auto r = hash_local_source(digest, source, visited); !r) return std::unexpected(r.error());
  for (const std::string& a : arguments) {
    digest.update(a);
    digest.update(std::string_view("\0", 1));
  }
  if (auto r = hash_tool_identity(digest, compiler); !r) return std::unexpected(r.error());
  if (auto r = hash_tool_identity(digest, object_tool); !r) return std::unexpected(r.error());

  fs::path entry = root.path / hex_digest(digest.finish());
  return KernelArtifact{entry / "kernel.tb", entry / "kernel.o", entry / "kernel.json"};
}

std::expected<CompiledKernel, ElfError> Toolchain::compile(const fs::path& source, std::string_view name,
                                                           const std::vector<std::string>& arguments) const {
  const std::vector<std::string> final_list = final_arguments(arguments);
  const CacheRoot root = cache_root ? *cache_root : kernel_cache_root();
  auto artifact = artifact_in(root, source, final_list);
  if (!artifact) return std::unexpected(artifact.error());

  if (root.temporary) {
    if (auto r = prepare_temporary_root(root.path); !r) return std::unexpected(r.error());
  }
  auto stored = compile_in_entry(*artifact, source, name, final_list);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return **stored;

  // Another user's entry: this run compiles the kernel in a directory of
  // its own and leaves the shared entry as it is.
  auto own = run_kernel_directory();
  if (!own) return std::unexpected(own.error());
  const fs::path entry = *own / artifact->compiled.parent_path().filename();
  auto built = compile_in_entry(KernelArtifact{entry / "kernel.tb", entry / "kernel.o", entry / "kernel.json"}, source,
                                name, final_list);
  if (!built) return std::unexpected(built.error());
  if (!*built) return std::unexpected(IoError::other(fmt::format("{} is not this user's own", entry.string())));
  return **built;
}

std::expected<std::optional<CompiledKernel>, ElfError> Toolchain::compile_in_entry(
    const KernelArtifact& artifact, const fs::path& source, std::string_view name,
    const std::vector<std::string>& final_list) const {
  remove_ended_builds(artifact.compiled.parent_path().parent_path());
  auto use = use_of_entry(artifact, name);
  if (!use) return std::unexpected(use.error());
  if (auto* passed = std::get_if<PassedOver>(&*use); passed && passed->held) {
    VYR_WARN(log_target,
             "the lock of a kernel cache entry that other users could open stays held; compiling its kernel for this "
             "run only",
             vyr_support::log::field("lock", passed->path), vyr_support::log::field("name", name));
    return std::nullopt;
  }
  if (auto* passed = std::get_if<PassedOver>(&*use)) {
    VYR_WARN(log_target, "passed over a kernel cache entry of another user; compiling its kernel for this run only",
             vyr_support::log::field("entry", passed->path), vyr_support::log::field("owner", user_text(passed->owner)),
             vyr_support::log::field("name", name));
    return std::nullopt;
  }
  if (auto* hit = std::get_if<EntryHit>(&*use)) {
    VYR_DEBUG(log_target, "using cached kernel artifact", vyr_support::log::field("source", source),
              vyr_support::log::field("name", name));
    return CompiledKernel(artifact, std::move(hit->object));
  }
  const EntryRebuild& rebuild = std::get<EntryRebuild>(*use);
  if (rebuild.stale) {
    VYR_WARN(log_target, "cached kernel artifact does not match its digest; rebuilding",
             vyr_support::log::field("source", source), vyr_support::log::field("name", name),
             vyr_support::log::field("entry", artifact.compiled.parent_path()));
  }
  auto built = build_entry(artifact, rebuild.entry.directory, source, name, final_list);
  if (!built) return std::unexpected(built.error());
  return CompiledKernel(artifact, std::move(*built));
}

std::expected<std::shared_ptr<const std::vector<uint8_t>>, ElfError> Toolchain::build_entry(
    const KernelArtifact& artifact, const Descriptor& entry, const fs::path& source, std::string_view name,
    const std::vector<std::string>& final_list) const {
  VYR_INFO(log_target, "compiling kernel", vyr_support::log::field("source", source),
           vyr_support::log::field("name", name), vyr_support::log::field("target", "vyr21"));
  BuildDirectory built;
  if (auto r = built.make(artifact.compiled.parent_path().parent_path()); !r) return std::unexpected(r.error());
  const KernelArtifact files = built.files();
  // The tools run inside the build directory the run holds, its files named
  // relative to it: a rename in the root reaches none of them.
  auto compile = compile_command(source, final_list, built.directory(), files.compiled);
  if (!compile) return std::unexpected(compile.error());
  if (auto r = run(*compile, "tamc"); !r) return std::unexpected(r.error());
  auto tool = absolute_in_run(object_tool);
  if (!tool) return std::unexpected(tool.error());
  for (const auto& [mode, output] : {std::pair{"extract", files.object}, std::pair{"metadata", files.metadata}}) {
    if (auto r = run_object_tool(*tool, mode, files.compiled, built.directory(), output); !r) {
      return std::unexpected(r.error());
    }
  }
  auto read = read_built(built);
  if (!read) return std::unexpected(read.error());
  auto& [compiled, object, metadata] = *read;
  if (auto r = inspect_object(object); !r) return std::unexpected(r.error());
  const std::string key = artifact.compiled.parent_path().filename().native();
  if (auto r = write_digest(built, digest_line(key, compiled, object, metadata)); !r) return std::unexpected(r.error());
  if (auto r = publish(built, entry, artifact); !r) return std::unexpected(r.error());
  VYR_INFO(log_target, "kernel artifact created", vyr_support::log::field("object", artifact.object),
           vyr_support::log::field("metadata", artifact.metadata));
  return std::make_shared<const std::vector<uint8_t>>(std::move(object));
}

std::expected<Command, ElfError> Toolchain::compile_command(const fs::path& source,
                                                            const std::vector<std::string>& final_list,
                                                            const Descriptor& directory,
                                                            const fs::path& output) const {
  auto program = absolute_in_run(compiler);
  if (!program) return std::unexpected(program.error());
  auto absolute_source = absolute_in_run(source);
  if (!absolute_source) return std::unexpected(absolute_source.error());
  Command command{*program, {"--target", "vyr21"}, -1, directory.get()};
  // A bare file name gets no include directory, as where it was given.
  if (!source.parent_path().empty()) {
    command.arguments.emplace_back("-I");
    command.arguments.push_back(absolute_source->parent_path().string());
  }
  command.arguments.insert(command.arguments.end(), final_list.begin(), final_list.end());
  command.arguments.push_back(absolute_source->string());
  command.arguments.emplace_back("-o");
  command.arguments.push_back(output.filename().string());
  return command;
}

}  // namespace vyr_elf

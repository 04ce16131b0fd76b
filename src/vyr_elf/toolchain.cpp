#include "vyr_elf/toolchain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "vyr_elf/process.hpp"
#include "vyr_support/files/bounded_read.hpp"
#include "vyr_support/files/directories.hpp"
#include "vyr_support/files/error.hpp"
#include "vyr_support/files/output_target.hpp"
#include "vyr_support/log.hpp"

namespace vyr_elf {

using vyr_support::files::IoError;
using vyr_support::files::failed_on;
using vyr_support::files::user_text;

namespace {

namespace fs = std::filesystem;
constexpr const char* log_target = "vyr_elf";
constexpr std::string_view key_prefix("vyr-stack-kernel-cache-v1\0vyr21\0", 32);

// An open descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the file `path` names in the entry directory `entry`, never through
// a link; a failure names it under `verb` ("open", "create").
std::expected<int, ElfError> open_in_entry(const Descriptor& entry, const fs::path& path, int flags,
                                           std::string_view verb) {
  int fd = ::openat(entry.get(), path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(failed_on(verb, path, errno));
  return fd;
}

// The entry directory, made (with the root) where the link rule of every
// output leads and opened, so that the entry's files are made inside it and
// never through a link.
std::expected<int, ElfError> open_entry(const fs::path& entry) {
  auto fd = vyr_support::files::open_directory_path(entry);
  if (!fd) return std::unexpected(vyr_support::files::io_error_of(fd.error()));
  return *fd;
}

std::expected<void, ElfError> lock_exclusive(int fd, const fs::path& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(failed_on("lock", path, errno));
  }
  return {};
}

// The digest line of an entry's artifacts: 64 hexadecimal digits and a line
// feed over each file's length and bytes; none when a file cannot be read.
std::optional<std::string> artifacts_digest(const KernelArtifact& artifact) {
  Sha256 digest;
  digest.update(std::string_view("vyr-stack-kernel-artifacts-v1\0", 30));
  for (const fs::path& file : {artifact.compiled, artifact.object, artifact.metadata}) {
    auto bytes = read_file(file, kernel_artifact_limit);
    if (!bytes) return std::nullopt;
    digest.update_u64_le(bytes->size());
    digest.update(*bytes);
  }
  return hex_digest(digest.finish()) + "\n";
}

// What a complete-looking entry's recorded digest says of its files now. An
// entry without one (never finished, or written before entries had digests)
// is rebuilt like an incomplete one; a digest that does not match means a
// file changed after it was built.
enum class Recorded : uint8_t { Matches, Missing, Differs };

Recorded recorded_digest(const KernelArtifact& artifact) {
  auto recorded = read_file(artifact.digest(), kernel_artifact_limit);
  if (!recorded) return Recorded::Missing;
  const std::optional<std::string> now = artifacts_digest(artifact);
  return now && std::string(recorded->begin(), recorded->end()) == *now ? Recorded::Matches : Recorded::Differs;
}

std::expected<void, ElfError> write_digest(const Descriptor& entry, const KernelArtifact& artifact) {
  const std::optional<std::string> line = artifacts_digest(artifact);
  if (!line) return std::unexpected(IoError::other("kernel artifact could not be read back for its digest"));
  auto fd = open_in_entry(entry, artifact.digest(), O_WRONLY | O_CREAT | O_TRUNC, "create");
  if (!fd) return std::unexpected(fd.error());
  Descriptor out(*fd);
  for (size_t done = 0; done < line->size();) {
    const ssize_t n = ::write(out.get(), line->data() + done, line->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed_on("write", artifact.digest(), errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Runs the object tool with its standard output written into `output`, a
// file of the entry.
std::expected<void, ElfError> run_object_tool(const fs::path& tool, std::string_view mode, const fs::path& compiled,
                                              const Descriptor& entry, const fs::path& output) {
  auto fd = open_in_entry(entry, output, O_WRONLY | O_CREAT | O_TRUNC, "create");
  if (!fd) return std::unexpected(fd.error());
  Descriptor out(*fd);
  Command command{tool, {std::string(mode), "vyr21", compiled.string()}, out.get()};
  return run(command, fmt::format("tam-objdump {}", mode));
}

}  // namespace

std::expected<std::vector<uint8_t>, IoError> read_file(const fs::path& path, vyr_support::files::ReadLimit limit) {
  auto bytes = vyr_support::files::read_file_bounded(path, limit);
  if (!bytes) return std::unexpected(vyr_support::files::io_error_of(bytes.error()));
  return std::move(*bytes);
}

std::expected<std::vector<uint8_t>, ElfError> read_bytes(const fs::path& path, vyr_support::files::ReadLimit limit) {
  auto bytes = read_file(path, limit);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

fs::path KernelArtifact::digest() const { return compiled.parent_path() / "kernel.sha256"; }

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_bytes(object, kernel_object_limit);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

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

std::expected<KernelArtifact, ElfError> Toolchain::compile(const fs::path& source, std::string_view name,
                                                           const std::vector<std::string>& arguments) const {
  const std::vector<std::string> final_list = final_arguments(arguments);
  const CacheRoot root = cache_root ? *cache_root : kernel_cache_root();
  auto artifact = artifact_in(root, source, final_list);
  if (!artifact) return artifact;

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

std::expected<std::optional<KernelArtifact>, ElfError> Toolchain::compile_in_entry(
    const KernelArtifact& artifact, const fs::path& source, std::string_view name,
    const std::vector<std::string>& final_list) const {
  const fs::path entry_path = artifact.compiled.parent_path();
  const auto passed_over = [&](const fs::path& path, uid_t owner) -> std::optional<KernelArtifact> {
    VYR_WARN(log_target, "passed over a kernel cache entry of another user; compiling its kernel for this run only",
             vyr_support::log::field("entry", path), vyr_support::log::field("owner", user_text(owner)),
             vyr_support::log::field("name", name));
    return std::nullopt;
  };
  // A link at the entry's name, where the link rule follows it (a cache
  // root another user owns), is its maker's: it could lead to an entry of
  // another key.
  struct stat status{};
  if (::lstat(entry_path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && !entry_owner_trusted(status.st_uid)) {
    return passed_over(entry_path, status.st_uid);
  }
  auto entry_fd = open_entry(entry_path);
  if (!entry_fd) return std::unexpected(entry_fd.error());
  const Descriptor entry(*entry_fd);
  if (::fstat(entry.get(), &status) != 0) return std::unexpected(failed_on("read", entry_path, errno));
  if (!entry_owner_trusted(status.st_uid)) return passed_over(entry_path, status.st_uid);

  fs::path lock_path = artifact.compiled;
  lock_path.replace_extension("lock");
  auto lock_fd = open_in_entry(entry, lock_path, O_RDWR | O_CREAT, "open");
  if (!lock_fd) return std::unexpected(lock_fd.error());
  Descriptor lock(*lock_fd);  // closing it releases the lock on every return
  // Another user's lock is never waited on.
  if (::fstat(lock.get(), &status) != 0) return std::unexpected(failed_on("read", lock_path, errno));
  if (!entry_owner_trusted(status.st_uid)) return passed_over(lock_path, status.st_uid);
  if (auto r = lock_exclusive(lock.get(), lock_path); !r) return std::unexpected(r.error());

  // Each of the entry's files as it stands in it, a link not followed.
  const std::array<fs::path, 4> files = {artifact.object, artifact.metadata, artifact.compiled, artifact.digest()};
  bool regular = true;
  for (const fs::path& file : files) {
    if (::fstatat(entry.get(), file.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(failed_on("read", file, errno));
      regular = false;
      continue;
    }
    if (!entry_owner_trusted(status.st_uid)) return passed_over(file, status.st_uid);
    regular = regular && S_ISREG(status.st_mode);
  }

  // A failing object check is not reported; a changed file the check lets
  // through is, since it means something altered a finished entry.
  if (regular && artifact.inspect()) {
    switch (recorded_digest(artifact)) {
      case Recorded::Matches:
        VYR_DEBUG(log_target, "using cached kernel artifact", vyr_support::log::field("source", source),
                  vyr_support::log::field("name", name));
        return artifact;
      case Recorded::Differs:
        VYR_WARN(log_target, "cached kernel artifact does not match its digest; rebuilding",
                 vyr_support::log::field("source", source), vyr_support::log::field("name", name),
                 vyr_support::log::field("entry", entry_path));
        break;
      case Recorded::Missing: break;
    }
  }
  // The digest is written last: until then the entry is incomplete. The
  // compiler writes its output by name, and a link or another kind of file
  // may stand at any name: every file of the entry goes first, so that each
  // is made anew in it, never through a link.
  for (const fs::path& file : files) {
    // A directory stays, for the file's creation to name.
    if (::unlinkat(entry.get(), file.filename().c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
      return std::unexpected(failed_on("remove", file, errno));
    }
  }

  VYR_INFO(log_target, "compiling kernel", vyr_support::log::field("source", source),
           vyr_support::log::field("name", name), vyr_support::log::field("target", "vyr21"));

  Command compile_command{compiler, {"--target", "vyr21"}, -1};
  fs::path directory = source.parent_path();
  if (!directory.empty()) {
    compile_command.arguments.emplace_back("-I");
    compile_command.arguments.push_back(directory.string());
  }
  compile_command.arguments.insert(compile_command.arguments.end(), final_list.begin(), final_list.end());
  compile_command.arguments.push_back(source.string());
  compile_command.arguments.emplace_back("-o");
  compile_command.arguments.push_back(artifact.compiled.string());
  if (auto r = run(compile_command, "tamc"); !r) return std::unexpected(r.error());

  if (auto r = run_object_tool(object_tool, "extract", artifact.compiled, entry, artifact.object); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = run_object_tool(object_tool, "metadata", artifact.compiled, entry, artifact.metadata); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = artifact.inspect(); !r) return std::unexpected(r.error());
  if (auto r = write_digest(entry, artifact); !r) return std::unexpected(r.error());

  VYR_INFO(log_target, "kernel artifact created", vyr_support::log::field("object", artifact.object),
           vyr_support::log::field("metadata", artifact.metadata));
  return artifact;
}

}  // namespace vyr_elf

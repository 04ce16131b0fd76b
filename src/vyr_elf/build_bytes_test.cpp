// What a compile hands its run of a kernel it builds: the bytes it built and
// checked, whatever becomes of the entry's files, or of the whole entry,
// once they are published, also while other users act on the entry.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_elf/cache_entry.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_elf::KernelArtifact;
using vyr_elf::Toolchain;
using vyr_elf::testing::EnvironmentChange;
using vyr_elf::testing::read_bytes;
using vyr_elf::testing::write_bytes;
using vyr_elf::testing::write_text;
using vyr_support::testing::ScopedDirectory;

// A user and its one group, as a child process becomes them.
struct Member {
  uid_t user;
  gid_t group;
};

constexpr Member nobody{65534, 65534};
// Two users sharing a group, who need no entry in /etc/passwd.
constexpr gid_t shared_group = 61000;
constexpr Member first_member{61001, shared_group};
constexpr Member second_member{61002, shared_group};

// Makes this process (a child, root until then) user and group `member`;
// a child that cannot ends with status 2.
void become(const Member& member) { vyr_support::testing::become_user(member.user, member.group); }

std::string error_text(int code) { return std::strerror(code); }

// The stand-in compiler the paused builds run: while VYR_TEST_PAUSE names
// a directory, it writes a line into that directory's FIFO `compiling`
// (its entry made and locked by then) and waits for a line on its FIFO
// `resume` before it compiles.
constexpr std::string_view pausing_compiler =
    "#!/bin/sh\n"
    "if [ -n \"$VYR_TEST_PAUSE\" ]; then\n"
    "  echo compiling > \"$VYR_TEST_PAUSE/compiling\"\n"
    "  read line < \"$VYR_TEST_PAUSE/resume\"\n"
    "fi\n"
    "exec {} \"$@\"\n";

// The stand-in compiler the builds paused once compiled run: it compiles,
// then, while VYR_TEST_PAUSE names a directory, writes a line into that
// directory's FIFO `compiling` (kernel.tb written by then) and waits for a
// line on its FIFO `resume` before it returns.
constexpr std::string_view compiling_then_pausing_compiler =
    "#!/bin/sh\n"
    "{} \"$@\" || exit\n"
    "if [ -n \"$VYR_TEST_PAUSE\" ]; then\n"
    "  echo compiled > \"$VYR_TEST_PAUSE/compiling\"\n"
    "  read line < \"$VYR_TEST_PAUSE/resume\"\n"
    "fi\n";

// The build directory a run made in the cache root `root`, a name only
// once it is made (its making lock gone).
std::optional<std::string> build_directory_in(const fs::path& root) {
  for (const std::string& name : vyr_support::testing::entry_names(root)) {
    if (name.starts_with(".kernel-build-") && !name.ends_with(".lock")) return name;
  }
  return std::nullopt;
}

// Reads the FIFO `path` to its end: returns once a writer has opened and
// closed it.
void drain(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

// Writes a line into the FIFO `path`, waiting for its reader.
void say_line(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const bool said = ::write(fd, "go\n", 3) == 3;
  static_cast<void>(said);
  ::close(fd);
}

// Waits on the inotify descriptor `watch` until a file named `name` is
// moved into the directory it watches; false when the watch ends first.
bool moved_in(int watch, std::string_view name) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name) == name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// A process, another user's when `member` names one, that acts on an entry
// while its build is paused by the pausing compiler: `while_building` once
// the compiler says it compiles, before it lets the compiler go on; then,
// when `once_published` is given, that too once kernel.sha256 is moved into
// the entry, watched from before the build went on. said() is what they
// returned.
class Intruder {
 public:
  Intruder(std::optional<Member> member, const fs::path& pause, const fs::path& entry,
           const std::function<std::string()>& while_building,
           const std::function<std::string()>& once_published = nullptr) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return;
    child_ = vyr_support::testing::fork_child([&] {
      ::close(channel[0]);
      ::alarm(60);  // a build that never comes ends the child
      if (member) become(*member);
      drain(pause / "compiling");
      std::string text = while_building();
      int watch = -1;
      if (once_published) {
        watch = ::inotify_init1(IN_CLOEXEC);
        if (watch >= 0 && ::inotify_add_watch(watch, entry.c_str(), IN_MOVED_TO) < 0) {
          text += "; cannot watch the entry: " + error_text(errno);
          ::close(watch);
          watch = -1;
        }
      }
      say_line(pause / "resume");
      if (watch >= 0 && moved_in(watch, "kernel.sha256")) text += once_published();
      const bool sent = ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      return sent ? 0 : 3;
    });
    ::close(channel[1]);
    answer_ = channel[0];
  }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;
  ~Intruder() { said(); }

  std::string said() {
    if (answer_ >= 0) {
      char buffer[256];
      for (ssize_t n; (n = ::read(answer_, buffer, sizeof buffer)) > 0;) said_.append(buffer, static_cast<size_t>(n));
      ::close(answer_);
      answer_ = -1;
    }
    if (child_ > 0) {
      ::waitpid(child_, nullptr, 0);
      child_ = -1;
    }
    return said_;
  }

 private:
  pid_t child_ = -1;
  int answer_ = -1;
  std::string said_;
};

// A scratch directory every user may search, holding the kernel's source,
// another kernel's, the pausing compiler and its FIFOs; and the objects of
// lone clean compiles of both with the stand-in SDK.
class BuildBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write_text(dir / "k.S", ".routine copy_u64, copy_u64\n.word 1\n");
    write_text(dir / "other.S", ".routine copy_u64, copy_u64\n.word 2\n");
    fs::create_directory(pause);
    for (const char* name : {"compiling", "resume"}) {
      ASSERT_EQ(::mkfifo((pause / name).c_str(), 0666), 0);
      ASSERT_EQ(::chmod((pause / name).c_str(), 0666), 0);
    }
    const std::string compiler = (vyr_elf::testing::standin_sdk() / "bin" / "tamc").string();
    write_text(dir / "tamc", fmt::format(fmt::runtime(pausing_compiler), compiler));
    write_text(dir / "tamc-then-pause", fmt::format(fmt::runtime(compiling_then_pausing_compiler), compiler));
    for (const auto& [file, mode] :
         {std::pair{dir / "k.S", 0644}, std::pair{dir / "other.S", 0644}, std::pair{dir / "tamc", 0755},
          std::pair{dir / "tamc-then-pause", 0755}, std::pair{pause, 0755}}) {
      ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
    }
    const Toolchain standin = Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({dir / "clean"});
    auto clean = standin.compile(dir / "k.S", "k", {});
    auto theirs = standin.compile(dir / "other.S", "other", {});
    ASSERT_TRUE(clean && theirs);
    clean_files = {read_bytes(clean->compiled), read_bytes(clean->object), read_bytes(clean->metadata)};
    clean_object = clean_files[1];
    other = *theirs;
    ASSERT_NE(clean_object, read_bytes(other.object));
  }

  // The toolchain of the pausing compiler `compiler` with its cache in
  // `root`.
  Toolchain paused_in(const fs::path& root, const fs::path& compiler = "tamc") const {
    Toolchain t = Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({root});
    t.compiler = dir / compiler;
    return t;
  }

  // What two compiles of the kernel with `t` hand over, and how the second
  // finds it ("the object built, then a hit of the object built").
  std::string compiled_twice(const Toolchain& t) const {
    auto built = t.compile(dir / "k.S", "k", {});
    if (!built) return "failed: " + vyr_support::error_chain_text(built.error());
    const std::vector<uint8_t> bytes = built->object_bytes();
    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto again = t.compile(dir / "k.S", "k", {});
    if (!again) return "failed again: " + vyr_support::error_chain_text(again.error());
    const std::vector<uint8_t>& hit = again->object_bytes();
    const auto events = capture.events();
    const auto warnings = std::count_if(events.begin(), events.end(), [](const vyr_support::log::Event& e) {
      return e.level == vyr_support::log::Level::Warn;
    });
    return fmt::format("{}, then {} of {}{}", bytes_text(bytes),
                       capture.find("using cached kernel artifact").size() == 1 ? "a hit" : "no hit", bytes_text(hit),
                       warnings == 0 ? "" : fmt::format(" with {} warnings", warnings));
  }

  // Names the bytes a compile handed over.
  std::string bytes_text(const std::vector<uint8_t>& bytes) const {
    if (bytes == clean_object) return "the object built";
    if (bytes == read_bytes(other.object)) return "another kernel's object";
    return fmt::format("{} other bytes", bytes.size());
  }

  // What `member` (in a child process) may not reach of the scratch
  // directory and the stand-in SDK; empty when it reaches both.
  std::string unreachable_for(const Member& member) const {
    const std::string reached = vyr_support::testing::in_child([&] {
      become(member);
      const bool ok = ::access((dir / "k.S").c_str(), R_OK) == 0 && ::access((dir / "tamc").c_str(), X_OK) == 0 &&
                      ::access((vyr_elf::testing::standin_sdk() / "bin" / "tamc").c_str(), X_OK) == 0;
      return std::string(ok ? "reached" : "not reached");
    });
    return reached == "reached" ? "" : fmt::format("user {} cannot reach the scratch directory: {}", member.user, reached);
  }

  // Once the compiler has written kernel.tb, another user who may rename in
  // the cache root moves the build directory away and puts a directory of
  // theirs at its name, with another kernel's kernel.tb in it; five rounds,
  // each in a fresh root `root_of(round)` under the umask `mask`, the run as
  // `victim` (this process when none). Each round: the run hands over the
  // object it built, its entry holds its own files, its next compile is a
  // hit without a warning, the other user's directory stands at the name as
  // they left it, and the run's own build directory is left empty where it
  // was moved.
  void swap_the_build_directory(const std::function<fs::path(int)>& root_of, mode_t mask, std::optional<Member> victim,
                                  const Member& attacker) const {
    const vyr_support::testing::UmaskScope umask(mask);
    const EnvironmentChange paused("VYR_TEST_PAUSE", pause.string());
    const std::vector<uint8_t> theirs = read_bytes(other.compiled);
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      const fs::path root = root_of(round);
      const Toolchain t = paused_in(root, "tamc-then-pause");
      auto planned = t.cached_artifact(dir / "k.S", {"-O2"});
      ASSERT_TRUE(planned);
      const fs::path entry = planned->compiled.parent_path();
      Intruder intruder(attacker, pause, entry, [&] {
        const std::optional<std::string> found = build_directory_in(root);
        if (!found) return std::string("no build directory");
        if (::rename((root / *found).c_str(), (root / "moved").c_str()) != 0) return "rename: " + error_text(errno);
        if (::mkdir((root / *found).c_str(), 0777) != 0) return "mkdir: " + error_text(errno);
        write_bytes(root / *found / "kernel.tb", theirs);
        return std::string("moved the build directory away and put its own there");
      });
      const std::string handed = victim ? vyr_support::testing::in_child([&] {
        become(*victim);
        return compiled_twice(t);
      })
                                        : compiled_twice(t);
      const std::string said = intruder.said();
      ASSERT_EQ(said, "moved the build directory away and put its own there");
      EXPECT_EQ(handed, "the object built, then a hit of the object built");
      const std::array entry_files{read_bytes(entry / "kernel.tb"), read_bytes(entry / "kernel.o"),
                                   read_bytes(entry / "kernel.json")};
      EXPECT_TRUE(entry_files == clean_files) << "the entry holds " << bytes_text(entry_files[1]);
      EXPECT_EQ(vyr_support::testing::entry_names(root / "moved"), std::vector<std::string>{});
      const std::optional<std::string> left = build_directory_in(root);
      ASSERT_TRUE(left) << "the other user's directory is gone";
      EXPECT_EQ(vyr_support::testing::entry_names(root / *left), std::vector<std::string>{"kernel.tb"});
      EXPECT_EQ(read_bytes(root / *left / "kernel.tb"), theirs);
      struct stat status{};
      ASSERT_EQ(::stat((root / *left).c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, attacker.user);
    }
  }

  // Made where the other users can reach it, whatever this process's
  // temporary directory lets them.
  ScopedDirectory dir{vyr_support::testing::reachable_place(nobody.user)};
  fs::path pause = dir / "pause";
  // kernel.tb, kernel.o and kernel.json of a lone clean compile.
  std::array<std::vector<uint8_t>, 3> clean_files;
  std::vector<uint8_t> clean_object;
  KernelArtifact other;
};

// In a group's cache root (2775, not sticky), both members under a umask of
// 002: the second member swaps the first member's build directory.
TEST_F(BuildBytes, ABuildDirectorySwappedInAGroupRootReachesNoBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  for (const Member& member : {first_member, second_member}) {
    if (const std::string reason = unreachable_for(member); !reason.empty()) GTEST_SKIP() << reason;
  }
  swap_the_build_directory(
      [&](int round) {
        const fs::path root = dir / fmt::format("group-{}", round);
        fs::create_directory(root);
        EXPECT_EQ(::chown(root.c_str(), 0, shared_group), 0);
        EXPECT_EQ(::chmod(root.c_str(), 02775), 0);
        return root;
      },
      002, first_member, second_member);
}

// In a sticky, world-writable root that user nobody owns (the sticky bit
// does not bind a directory's owner), nobody swaps root's build directory.
TEST_F(BuildBytes, ABuildDirectorySwappedByTheRootsOwnerReachesNoBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  if (const std::string reason = unreachable_for(nobody); !reason.empty()) GTEST_SKIP() << reason;
  swap_the_build_directory(
      [&](int round) {
        const fs::path root = dir / fmt::format("owned-{}", round);
        fs::create_directory(root);
        EXPECT_EQ(::chown(root.c_str(), nobody.user, nobody.group), 0);
        EXPECT_EQ(::chmod(root.c_str(), 01777), 0);
        return root;
      },
      022, std::nullopt, nobody);
}

// In a group's cache root (2775, not sticky), both members under a umask of
// 002: while the first member builds, the second moves its entry away and
// puts a directory of its own at the name, with another kernel's object and
// a digest that matches it. The first member's compile hands over the
// object it built, round after round; its files went into the directory it
// made, wherever that now is.
TEST_F(BuildBytes, AnEntryMovedAwayDuringTheBuildLeavesTheRunItsBuiltBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  if (const std::string reason = unreachable_for(first_member); !reason.empty()) GTEST_SKIP() << reason;
  const vyr_support::testing::UmaskScope umask(002);
  const EnvironmentChange paused("VYR_TEST_PAUSE", pause.string());
  const std::array<std::vector<uint8_t>, 3> theirs = {read_bytes(other.compiled), read_bytes(other.object),
                                                      read_bytes(other.metadata)};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path root = dir / fmt::format("group-{}", round);
    fs::create_directory(root);
    ASSERT_EQ(::chown(root.c_str(), 0, shared_group), 0);
    ASSERT_EQ(::chmod(root.c_str(), 02775), 0);
    const Toolchain t = paused_in(root);
    auto planned = t.cached_artifact(dir / "k.S", {"-O2"});
    ASSERT_TRUE(planned);
    const fs::path entry = planned->compiled.parent_path();
    const std::string key = entry.filename().string();

    Intruder second(second_member, pause, entry, [&] {
      if (::rename(entry.c_str(), (root / "aside").c_str()) != 0) return "rename: " + error_text(errno);
      if (::mkdir(entry.c_str(), 0775) != 0) return "mkdir: " + error_text(errno);
      write_bytes(entry / "kernel.tb", theirs[0]);
      write_bytes(entry / "kernel.o", theirs[1]);
      write_bytes(entry / "kernel.json", theirs[2]);
      write_text(entry / "kernel.sha256", vyr_elf::digest_line(key, theirs[0], theirs[1], theirs[2]));
      return std::string("moved the entry away and put its own there");
    });
    const std::string handed = vyr_support::testing::in_child([&] {
      become(first_member);
      auto built = t.compile(dir / "k.S", "k", {});
      if (!built) return "failed: " + vyr_support::error_chain_text(built.error());
      return bytes_text(built->object_bytes());
    });
    EXPECT_EQ(second.said(), "moved the entry away and put its own there");
    EXPECT_EQ(handed, "the object built");
    EXPECT_EQ(read_bytes(root / "aside" / "kernel.o"), clean_object);
    EXPECT_EQ(read_bytes(entry / "kernel.o"), theirs[1]) << "the second member's directory is left as it is";
  }
}

// As root under a umask of 000 in a sticky, world-writable root: user
// nobody tries to rename a file of its own over kernel.o the moment
// kernel.sha256 is published. The entry directory is 0755, so the rename
// is refused; root's compile hands over the object it built, and its next
// compile is a hit without a warning. Five rounds.
TEST_F(BuildBytes, AnotherUsersRenameIntoAFreshEntryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  if (const std::string reason = unreachable_for(nobody); !reason.empty()) GTEST_SKIP() << reason;
  const vyr_support::testing::UmaskScope umask(000);
  const std::vector<uint8_t> theirs = read_bytes(other.object);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const fs::path root = dir / fmt::format("shared-{}", round);
    fs::create_directory(root);
    ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
    const Toolchain t = paused_in(root);
    auto planned = t.cached_artifact(dir / "k.S", {"-O2"});
    ASSERT_TRUE(planned);
    const fs::path entry = planned->compiled.parent_path();
    const fs::path planted = root / "theirs.o";
    std::optional<std::vector<uint8_t>> handed;
    std::string said;
    {
      const EnvironmentChange paused("VYR_TEST_PAUSE", pause.string());
      Intruder intruder(
          nobody, pause, entry,
          [&] {
            write_bytes(planted, theirs);
            return std::string();
          },
          [&] {
            if (::rename(planted.c_str(), (entry / "kernel.o").c_str()) != 0) return "refused: " + error_text(errno);
            return std::string("renamed");
          });
      auto built = t.compile(dir / "k.S", "k", {});
      // The run reads its object only once the rename was tried.
      said = intruder.said();
      ASSERT_TRUE(built) << built.error().message();
      handed = built->object_bytes();
    }
    EXPECT_EQ(said, "refused: Permission denied");
    EXPECT_EQ(bytes_text(*handed), "the object built");
    struct stat status{};
    ASSERT_EQ(::stat(entry.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto again = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
    EXPECT_TRUE(capture.find("compiling kernel").empty());
    const auto events = capture.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const vyr_support::log::Event& e) { return e.level == vyr_support::log::Level::Warn; }),
              0);
    EXPECT_EQ(bytes_text(again->object_bytes()), "the object built");
  }
}

// The user's own entry files changed right after they are published (here
// the user's own process renames another kernel's object over kernel.o once
// kernel.sha256 is moved in): the compile hands over the object it built,
// the one the recorded digest covers, not the file now at the name.
TEST_F(BuildBytes, TheRunKeepsTheBytesItsDigestCoversWhateverTheEntryHoldsAfter) {
  const vyr_support::testing::UmaskScope umask(022);
  const fs::path root = dir / "own";
  const Toolchain t = paused_in(root);
  auto planned = t.cached_artifact(dir / "k.S", {"-O2"});
  ASSERT_TRUE(planned);
  const fs::path entry = planned->compiled.parent_path();
  const fs::path replacement = dir / "replacement.o";
  const EnvironmentChange paused("VYR_TEST_PAUSE", pause.string());
  Intruder intruder(
      std::nullopt, pause, entry,
      [&] {
        fs::copy_file(other.object, replacement);
        return std::string();
      },
      [&] {
        if (::rename(replacement.c_str(), (entry / "kernel.o").c_str()) != 0) return "refused: " + error_text(errno);
        return std::string("renamed");
      });
  auto built = t.compile(dir / "k.S", "k", {});
  EXPECT_EQ(intruder.said(), "renamed");
  ASSERT_TRUE(built) << built.error().message();
  const std::vector<uint8_t>& bytes = built->object_bytes();
  EXPECT_EQ(bytes_text(bytes), "the object built");
  EXPECT_EQ(bytes_text(read_bytes(entry / "kernel.o")), "another kernel's object");
  EXPECT_EQ(vyr_elf::testing::read_text(entry / "kernel.sha256"),
            vyr_elf::digest_line(entry.filename().string(), read_bytes(entry / "kernel.tb"), bytes,
                                 read_bytes(entry / "kernel.json")));
}

}  // namespace

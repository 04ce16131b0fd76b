// The kernel cache beside other users: its root, its entries and their
// files are made where the link rule of every output leads, and never
// through a link put in their place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_elf/cache.hpp"
#include "vyr_elf/cache_entry.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/files/output_target.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/maker_process.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_elf::Toolchain;
using vyr_elf::testing::EnvironmentChange;
using vyr_elf::testing::io_error_chain;
using vyr_elf::testing::write_text;
using vyr_support::testing::ScopedDirectory;

constexpr uid_t nobody = 65534;
constexpr std::string_view simple_kernel = ".routine copy_u64, copy_u64\n.word 1\n";

// A kernel source at `path` that every user may read whatever the umask:
// one another user's compile reads.
void write_source(const fs::path& path, std::string_view text) {
  write_text(path, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

// Why user `user` cannot run the stand-in SDK's tools, empty when it can:
// a build made under a umask that keeps others out of it (077), or inside a
// private directory, keeps the tools from every other user, so a test that
// compiles as another user cannot run there.
std::string standin_sdk_unreachable_for(uid_t user) {
  if (::geteuid() != 0) return "acting as another user needs root";
  const std::string reached = vyr_support::testing::as_user(user, [] {
    const bool ok = ::access((vyr_elf::testing::standin_sdk() / "bin" / "tamc").c_str(), X_OK) == 0 &&
                    ::access((vyr_elf::testing::standin_sdk() / "bin" / "tam-objdump").c_str(), X_OK) == 0;
    return std::string(ok ? "reached" : "not reached");
  });
  return reached == "reached" ? "" : fmt::format("user {} cannot reach the stand-in SDK: {}", user, reached);
}

Toolchain toolchain_in(const std::optional<fs::path>& root) {
  const Toolchain t = Toolchain::from_sdk(vyr_elf::testing::standin_sdk());
  return root ? t.with_cache_root({*root, false}) : t;
}

// As root, in a sticky, world-writable directory: user nobody's link on the
// way to the cache root, as the root itself, or to the temporary directory
// of the fallback root, is refused naming the link and its owner, and
// nothing is made where it leads. Root's own link there is followed.
TEST(CacheLinks, AnotherUsersLinkOnTheWayIsRefusedAndNothingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  ScopedDirectory dir;
  const fs::path shared = dir / "shared";
  const fs::path victim = dir / "victim";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory(victim);
  for (const char* name : {"dir", "kc"}) {
    fs::create_directory_symlink(victim, shared / name);
    ASSERT_EQ(::lchown((shared / name).c_str(), nobody, nobody), 0);
  }
  write_text(dir / "k.S", simple_kernel);
  EnvironmentChange no_cache("VYR_KERNEL_CACHE", std::nullopt);
  EnvironmentChange no_xdg("XDG_CACHE_HOME", std::nullopt);
  EnvironmentChange no_home("HOME", std::nullopt);
  EnvironmentChange tmpdir("TMPDIR", (shared / "dir").string());

  struct Case {
    std::string label;
    std::optional<fs::path> root;  // none: the temporary directory's
    fs::path link;
    // The path the refusal's context names, given the entry's path.
    std::function<fs::path(const fs::path& entry)> named;
  };
  const auto entry = [](const fs::path& e) { return e; };
  const Case cases[] = {
      {"below the link", shared / "dir" / "kc", shared / "dir", entry},
      {"the root a link", shared / "kc", shared / "kc", entry},
      {"the temporary directory a link", std::nullopt, shared / "dir",
       [](const fs::path& e) { return e.parent_path(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Toolchain t = toolchain_in(c.root);
    auto artifact = t.cached_artifact(dir / "k.S", {"-O2"});
    ASSERT_TRUE(artifact) << artifact.error().message();
    auto refused = t.compile(dir / "k.S", "k", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), vyr_elf::ElfError::Kind::Io);
    EXPECT_EQ(vyr_support::error_chain_text(refused.error()),
              io_error_chain("create " + c.named(artifact->compiled.parent_path()).string(),
                             fmt::format("symbolic link \"{}\" is owned by user \"nobody\" in the sticky, "
                                         "world-writable directory \"{}\"; it is not followed",
                                         c.link.string(), shared.string())));
    EXPECT_TRUE(vyr_support::testing::entry_names(victim).empty());
  }

  fs::create_directory_symlink(victim, shared / "mine");
  const auto followed = toolchain_in(shared / "mine" / "kc").compile(dir / "k.S", "k", {});
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_TRUE(fs::is_regular_file(victim / "kc" / followed->object.parent_path().filename() / "kernel.o"));
}

// A link put at one of an entry's names (here the user's own, which the
// rule would follow) is not followed to write the file elsewhere: the lock
// file's open refuses it, and a link at any of the four files' names is
// removed and the file made anew in the entry.
TEST(CacheLinks, ALinkAtAnEntrysNameIsNotFollowed) {
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  struct Case {
    std::string name;
    std::string verb;  // empty: the compile succeeds
  };
  const Case cases[] = {
      {"kernel.lock", "open"}, {"kernel.o", ""}, {"kernel.json", ""}, {"kernel.tb", ""}, {"kernel.sha256", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Toolchain t = toolchain_in(dir / ("cache-" + c.name));
    auto artifact = t.cached_artifact(dir / "k.S", {"-O2"});
    ASSERT_TRUE(artifact);
    const fs::path planted = artifact->compiled.parent_path() / c.name;
    const fs::path victim = dir / ("victim-" + c.name);
    write_text(victim, "victim");
    fs::create_directories(planted.parent_path());
    fs::create_symlink(victim, planted);
    auto compiled = t.compile(dir / "k.S", "k", {});
    if (c.verb.empty()) {
      ASSERT_TRUE(compiled) << compiled.error().message();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
      EXPECT_TRUE(compiled->inspect());
    } else {
      ASSERT_FALSE(compiled);
      EXPECT_EQ(vyr_support::error_chain_text(compiled.error()),
                io_error_chain(fmt::format("{} {}", c.verb, planted.string()),
                               "Too many levels of symbolic links (os error 40)"));
      EXPECT_TRUE(fs::is_symlink(planted));
    }
    EXPECT_EQ(vyr_elf::testing::read_text(victim), "victim");
  }
}

// Links put at the entry's four file names while the kernel is being built
// (here by a compiler that puts them there before it compiles, as someone
// who may write into the entry could) are not written through: the
// compiler and the object tool write into a directory of the build's own,
// and the finished files replace the links by rename.
TEST(CacheLinks, LinksPutInTheEntryDuringTheBuildAreNotWrittenThrough) {
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  const fs::path victim = dir / "victim";
  write_text(victim, "victim");
  const fs::path real = vyr_elf::testing::standin_sdk() / "bin" / "tamc";
  write_text(dir / "tamc", fmt::format("#!/bin/sh\nfor name in kernel.tb kernel.o kernel.json kernel.sha256; do\n"
                                       "  ln -sf \"$VICTIM\" \"$ENTRY/$name\"\ndone\nexec {} \"$@\"\n",
                                       real.string()));
  fs::permissions(dir / "tamc", fs::perms::owner_all);
  Toolchain t = toolchain_in(dir / "kc");
  t.compiler = dir / "tamc";
  auto planned = t.cached_artifact(dir / "k.S", {"-O2"});
  ASSERT_TRUE(planned);
  const fs::path entry = planned->compiled.parent_path();
  EnvironmentChange victim_variable("VICTIM", victim.string());
  EnvironmentChange entry_variable("ENTRY", entry.string());
  auto built = t.compile(dir / "k.S", "k", {});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(vyr_elf::testing::read_text(victim), "victim");
  for (const char* name : {"kernel.tb", "kernel.o", "kernel.json", "kernel.sha256"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry / name))) << name;
  }
  EXPECT_TRUE(built->inspect());
  EXPECT_EQ(vyr_support::testing::entry_names(dir / "kc"), std::vector<std::string>{entry.filename().string()})
      << "the build's own directory is removed";
}

// The name of a build directory of an ended run, its letters `letters`.
std::string ended_build(std::string_view letters) {
  return fmt::format(".kernel-build-{}-{}", vyr_support::testing::ended_process(), letters);
}

// A kernel `k.S` in `dir` and the cache's root `kc` beside it, made.
fs::path kernel_and_root(const ScopedDirectory& dir) {
  write_text(dir / "k.S", simple_kernel);
  fs::create_directory(dir / "kc");
  return dir / "kc";
}

// Build directories of ended runs in the cache's root, each as a build
// leaves it (its compiler's output, its lock file), named `names`.
void leave_builds(const fs::path& root, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    fs::create_directory(root / name);
    write_text(root / name / "kernel.tb", "left");
    write_text(root / name / "process.lock", "");
  }
}

// The build directory a run ended by a signal left in the cache's root is
// removed by the user's next build there, logged once, as is one a run
// killed while it removed its own left (its lock file gone, the compiler's
// output still there); a live process's (its lock held) stays.
TEST(CacheLinks, ABuildDirectoryOfAnEndedRunIsRemovedByTheNextBuild) {
  ScopedDirectory dir;
  const fs::path root = kernel_and_root(dir);
  const std::string ended = ended_build("Ab3xZ9");
  const std::string live = ended_build("Ef5zV7");
  const std::string unlocked = ended_build("Gh6aU6");
  leave_builds(root, {ended, live});
  fs::create_directory(root / unlocked);
  write_text(root / unlocked / "kernel.tb", "left");
  const vyr_support::testing::HeldLock held(root / live / "process.lock");
  vyr_support::log::Capture capture;
  auto built = toolchain_in(root).compile(dir / "k.S", "k", {});
  ASSERT_TRUE(built) << built.error().message();
  std::vector<std::string> removed;
  for (const auto& removal : capture.find("removed the directory of an ended process")) {
    removed.push_back(removal.field_text("path").value_or(""));
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{(root / ended).string(), (root / unlocked).string()}));
  EXPECT_TRUE(capture.find("left a directory that holds what no run makes there").empty());
  EXPECT_TRUE(fs::exists(root / live / "kernel.tb"));
  EXPECT_EQ(vyr_support::testing::entry_names(root),
            (std::vector<std::string>{live, built->compiled.parent_path().filename().string()}))
      << "the build's own directory is removed too";
}

// A tree of the user's own that someone sharing its group moved out of a
// shared directory to the name of an ended run's directory (one its group
// may write, holding a subdirectory of files and a file no run makes)
// stays whole through the user's next run, named in one warning: at a
// build directory's name in the cache's root, swept by a build there, and
// at the name of a run's own directory in the temporary directory, swept
// when a run is given that place.
TEST(CacheLinks, ATreeMovedToTheNameOfAnEndedRunsDirectoryStaysWhole) {
  ScopedDirectory dir;
  const fs::path root = kernel_and_root(dir);
  const fs::path temporary = dir / "tmp";
  fs::create_directory(temporary);
  const auto plant = [&](const fs::path& at) {
    const fs::path results = dir / "shared" / "results";
    fs::create_directories(results / "private");
    write_text(results / "private" / "file", "the user's own bytes");
    write_text(results / "notes", "notes");
    ASSERT_EQ(::chmod((results / "private").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(results.c_str(), 0775), 0);
    fs::rename(results, at);
  };
  const auto warned = [](const vyr_support::log::Capture& capture) {
    std::string text;
    for (const auto& event : capture.find("left a directory that holds what no run makes there")) {
      text += event.field_text("path").value_or("") + ";";
    }
    return text;
  };
  const fs::path in_root = root / ".kernel-build-2-Rslts2";
  plant(in_root);
  const std::string in_root_before = vyr_support::testing::tree_state(in_root);
  {
    vyr_support::log::Capture capture;
    auto built = toolchain_in(root).compile(dir / "k.S", "k", {});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(warned(capture), in_root.string() + ";");
    EXPECT_TRUE(capture.find("removed the directory of an ended process").empty());
  }
  EXPECT_EQ(vyr_support::testing::tree_state(in_root), in_root_before);

  const fs::path in_temporary = temporary / "vyr-run-kernels-3-Rslts3";
  plant(in_temporary);
  const std::string in_temporary_before = vyr_support::testing::tree_state(in_temporary);
  // Given its place in a child: the run's own directory is the process's.
  EXPECT_EQ(vyr_support::testing::in_child([&] {
              vyr_support::log::Capture capture;
              const std::vector<fs::path> removed = vyr_elf::use_run_kernel_place(temporary);
              return fmt::format("removed {}, warned {}", removed.size(), warned(capture));
            }),
            fmt::format("removed 0, warned {};", in_temporary.string()));
  EXPECT_EQ(vyr_support::testing::tree_state(in_temporary), in_temporary_before);
  EXPECT_EQ(vyr_support::testing::entry_names(temporary), std::vector<std::string>{in_temporary.filename().string()});
}

// As root: user nobody's build directory of an ended run in root's cache
// stays as it is through root's build there, beside root's own removed.
TEST(CacheLinks, AnotherUsersBuildDirectoryStaysThroughTheNextBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a build directory to another user needs root";
  ScopedDirectory dir;
  const fs::path root = kernel_and_root(dir);
  const std::string ended = ended_build("Ab3xZ9");
  const std::string others = ended_build("Cd4yW8");
  leave_builds(root, {ended, others});
  for (const fs::path& path : {root / others, root / others / "kernel.tb", root / others / "process.lock"}) {
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  }
  const std::string others_before = vyr_support::testing::tree_state(root / others);
  vyr_support::log::Capture capture;
  auto built = toolchain_in(root).compile(dir / "k.S", "k", {});
  ASSERT_TRUE(built) << built.error().message();
  const auto removals = capture.find("removed the directory of an ended process");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].field_text("path"), (root / ended).string());
  EXPECT_EQ(vyr_support::testing::tree_state(root / others), others_before);
  EXPECT_EQ(vyr_support::testing::entry_names(root),
            (std::vector<std::string>{others, built->compiled.parent_path().filename().string()}));
}

// A complete entry with one of its files replaced by a link to that very
// file's bytes elsewhere is no hit: the link is removed and the entry
// rebuilt, its files all regular again and the linked copy untouched.
TEST(CacheLinks, ALinkInACompleteEntryIsRemovedAndTheEntryRebuilt) {
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  for (const char* name : {"kernel.o", "kernel.json", "kernel.tb", "kernel.sha256"}) {
    SCOPED_TRACE(name);
    const Toolchain t = toolchain_in(dir / (std::string("cache-") + name));
    auto first = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(first) << first.error().message();
    const fs::path file = first->compiled.parent_path() / name;
    const fs::path elsewhere = dir / (std::string("elsewhere-") + name);
    fs::rename(file, elsewhere);
    const std::string bytes = vyr_elf::testing::read_text(elsewhere);
    fs::create_symlink(elsewhere, file);

    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto again = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(capture.find("using cached kernel artifact").empty());
    EXPECT_EQ(capture.find("compiling kernel").size(), 1u);
    for (const char* each : {"kernel.o", "kernel.json", "kernel.tb", "kernel.sha256"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(first->compiled.parent_path() / each))) << each;
    }
    EXPECT_EQ(vyr_elf::testing::read_text(elsewhere), bytes);
    EXPECT_EQ(vyr_elf::testing::read_text(file), bytes);
  }
}

// A cache in a sticky, world-writable directory (as a cache root the user
// points at /tmp is) holding the entry root has built for `kernel`.
struct SharedEntry {
  fs::path shared;
  Toolchain tools;
  vyr_elf::KernelArtifact artifact;
};

SharedEntry shared_entry(const ScopedDirectory& dir, const fs::path& kernel) {
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
  const Toolchain t = toolchain_in(shared / "kc");
  auto built = t.compile(kernel, "k", {});
  EXPECT_TRUE(built) << built.error().message();
  return {shared, t, built ? *built : vyr_elf::KernelArtifact{}};
}

// As root: an entry that user nobody owns, or whose lock or one of whose
// files nobody owns, is passed over with one warning naming it and its
// owner; the kernel is compiled for this run in a directory of its own
// (where later compiles of the run find it), and nothing in the shared
// cache changes. Root's own entry is used.
TEST(CacheOwners, AnotherUsersEntryIsPassedOverAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving an entry to another user needs root";
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  for (const char* owned : {"", "kernel.lock", "kernel.o", "kernel.json", "kernel.tb", "kernel.sha256", "*"}) {
    SCOPED_TRACE(owned);
    ScopedDirectory case_dir;
    const SharedEntry e = shared_entry(case_dir, dir / "k.S");
    const fs::path entry = e.artifact.compiled.parent_path();
    // "" the entry directory alone, "*" the directory and every file.
    std::vector<fs::path> given;
    if (std::string_view(owned) != "*") given.push_back(std::string_view(owned).empty() ? entry : entry / owned);
    if (std::string_view(owned) == "*") {
      given.push_back(entry);
      for (const auto& file : fs::directory_iterator(entry)) given.push_back(file.path());
    }
    for (const fs::path& path : given) ASSERT_EQ(::lchown(path.c_str(), nobody, nobody), 0);
    const std::string before = vyr_support::testing::tree_state(e.shared);

    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto compiled = e.tools.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(compiled) << compiled.error().message();
    EXPECT_TRUE(compiled->inspect());
    EXPECT_FALSE(compiled->object.string().starts_with(e.shared.string())) << compiled->object;
    EXPECT_EQ(compiled->object.parent_path().filename(), entry.filename());
    EXPECT_EQ(vyr_elf::testing::read_bytes(compiled->object), vyr_elf::testing::read_bytes(e.artifact.object));
    const auto warned =
        capture.find("passed over a kernel cache entry of another user; compiling its kernel for this run only");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("entry"), given.front().string());
    EXPECT_EQ(warned[0].field_text("owner"), "user \"nobody\"");
    EXPECT_EQ(vyr_support::testing::tree_state(e.shared), before);
  }

  ScopedDirectory mine;
  const SharedEntry e = shared_entry(mine, dir / "k.S");
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  auto hit = e.tools.compile(dir / "k.S", "k", {});
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, e.artifact);
  EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
}

// As root: user nobody's link at an entry's name, in a cache root where
// the link rule follows it, leading to root's own complete entry of
// another kernel, is passed over naming the link and its owner: the
// kernel compiled is the source's own, and the cache is left as it is.
TEST(CacheOwners, AnotherUsersLinkAtAnEntrysNameIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  write_text(dir / "other.S", ".routine copy_u64, copy_u64\n.word 2\n");
  const SharedEntry other = shared_entry(dir, dir / "other.S");
  auto planned = other.tools.cached_artifact(dir / "k.S", {"-O2"});
  ASSERT_TRUE(planned);
  const fs::path link = planned->compiled.parent_path();
  fs::create_directory_symlink(other.artifact.compiled.parent_path(), link);
  ASSERT_EQ(::lchown(link.c_str(), nobody, nobody), 0);
  const std::string before = vyr_support::testing::tree_state(other.shared);

  vyr_support::log::Capture capture(vyr_support::log::Level::Warn);
  auto compiled = other.tools.compile(dir / "k.S", "k", {});
  ASSERT_TRUE(compiled) << compiled.error().message();
  EXPECT_NE(vyr_elf::testing::read_bytes(compiled->object), vyr_elf::testing::read_bytes(other.artifact.object));
  EXPECT_FALSE(compiled->object.string().starts_with(other.shared.string())) << compiled->object;
  const auto warned =
      capture.find("passed over a kernel cache entry of another user; compiling its kernel for this run only");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("entry"), link.string());
  EXPECT_EQ(warned[0].field_text("owner"), "user \"nobody\"");
  EXPECT_EQ(vyr_support::testing::tree_state(other.shared), before);
}

// As root: user nobody's regular file, FIFO, directory or link at an
// entry's name is passed over alike, with one warning naming it and its
// owner (a FIFO never opened, so never waited on); the kernel is the
// source's own, compiled for the run, and the cache is left as it is.
TEST(CacheOwners, AnotherUsersFileFifoDirectoryOrLinkAtAnEntrysNameIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  auto reference = toolchain_in(dir / "reference").compile(dir / "k.S", "k", {});
  ASSERT_TRUE(reference) << reference.error().message();
  const std::pair<std::string, std::function<void(const fs::path&)>> kinds[] = {
      {"a regular file", [](const fs::path& at) { write_text(at, "theirs"); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }},
      {"a link", [&](const fs::path& at) { fs::create_directory_symlink(reference->compiled.parent_path(), at); }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    ScopedDirectory case_dir;
    const Toolchain t = toolchain_in(case_dir / "kc");
    auto planned = t.cached_artifact(dir / "k.S", {"-O2"});
    ASSERT_TRUE(planned);
    const fs::path entry = planned->compiled.parent_path();
    fs::create_directory(case_dir / "kc");
    make(entry);
    ASSERT_EQ(::lchown(entry.c_str(), nobody, nobody), 0);
    const std::string before = vyr_support::testing::tree_state(case_dir.path());

    vyr_support::log::Capture capture(vyr_support::log::Level::Warn);
    auto compiled = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(compiled) << compiled.error().message();
    EXPECT_FALSE(compiled->object.string().starts_with(case_dir.path().string())) << compiled->object;
    EXPECT_EQ(vyr_elf::testing::read_bytes(compiled->object), vyr_elf::testing::read_bytes(reference->object));
    const auto warned =
        capture.find("passed over a kernel cache entry of another user; compiling its kernel for this run only");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("entry"), entry.string());
    EXPECT_EQ(warned[0].field_text("owner"), "user \"nobody\"");
    EXPECT_EQ(vyr_support::testing::tree_state(case_dir.path()), before);
  }
}

// As root under a umask of 002 or 000, the entry group-writable as a build
// of an earlier version left it (its group nobody's; a build now makes it
// 0755): nobody, a member, removes the digest and puts a link at
// kernel.tb to root's private file. Root's next compile passes the entry
// over, naming the link and its owner; after root itself puts the same
// link there, it rebuilds the entry. Either way the file's bytes and mode
// stay, and kernel.tb is a regular file of the entry again.
TEST(CacheOwners, NoLinkIsWrittenThroughInAGroupWritableEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  for (const mode_t mask : {mode_t{002}, mode_t{000}}) {
    SCOPED_TRACE(mask);
    ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write_text(dir / "k.S", simple_kernel);
    const fs::path victim = dir / "notes.txt";
    write_text(victim, "root's own notes");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const vyr_support::testing::UmaskScope umask(mask);
    const Toolchain t = toolchain_in(dir / "kc");
    auto first = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(first) << first.error().message();
    const fs::path entry = first->compiled.parent_path();
    struct stat status{};
    ASSERT_EQ(::stat(entry.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    ASSERT_EQ(::chmod(entry.c_str(), 0777 & ~mask), 0);
    ASSERT_EQ(::lchown(entry.c_str(), static_cast<uid_t>(-1), nobody), 0);
    const std::string planted = vyr_support::testing::as_user(nobody, [&] {
      const bool done = ::unlink((entry / "kernel.sha256").c_str()) == 0 &&
                        ::unlink(first->compiled.c_str()) == 0 &&
                        ::symlink(victim.c_str(), first->compiled.c_str()) == 0;
      return std::string(done ? "planted" : "refused");
    });
    ASSERT_EQ(planted, "planted");

    vyr_support::log::Capture capture(vyr_support::log::Level::Info);
    auto passed = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(passed) << passed.error().message();
    const auto warned =
        capture.find("passed over a kernel cache entry of another user; compiling its kernel for this run only");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("entry"), first->compiled.string());
    EXPECT_EQ(warned[0].field_text("owner"), "user \"nobody\"");
    EXPECT_EQ(vyr_elf::testing::read_text(victim), "root's own notes");

    fs::remove(first->compiled);
    fs::create_symlink(victim, first->compiled);
    capture.clear();
    auto rebuilt = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, *first);
    EXPECT_EQ(capture.find("compiling kernel").size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(first->compiled)));
    EXPECT_EQ(vyr_elf::testing::read_text(victim), "root's own notes");
    ASSERT_EQ(::stat(victim.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
}

// As root, the cache filled by root: user nobody takes root's complete
// entry as a hit, without a warning, without compiling and without writing
// anything (root's lock is not even opened).
TEST(CacheOwners, RootsCompleteEntryIsAHitForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  if (const std::string reason = standin_sdk_unreachable_for(nobody); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The source and the cache are nobody's to read, whatever the caller's umask.
  const vyr_support::testing::UmaskScope umask(022);
  write_text(dir / "k.S", simple_kernel);
  const Toolchain t = toolchain_in(dir / "kc");
  auto roots = t.compile(dir / "k.S", "k", {});
  ASSERT_TRUE(roots) << roots.error().message();
  const std::string before = vyr_support::testing::tree_state(dir / "kc");
  const std::string seen = vyr_support::testing::as_user(nobody, [&] {
    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto hit = t.compile(dir / "k.S", "k", {});
    if (!hit) return "failed: " + vyr_support::error_chain_text(hit.error());
    return fmt::format("object={} hits={} warnings={} compiles={}", hit->object.string(),
                       capture.find("using cached kernel artifact").size(),
                       capture.find("passed over a kernel cache entry of another user; compiling its kernel for "
                                    "this run only")
                           .size(),
                       capture.find("compiling kernel").size());
  });
  EXPECT_EQ(seen, fmt::format("object={} hits=1 warnings=0 compiles=0", roots->object.string()));
  EXPECT_EQ(vyr_support::testing::tree_state(dir / "kc"), before);
}

// As root, while nobody's process holds the lock of nobody's entry: the
// compile does not wait on it (it ends, in a child process bounded to ten
// seconds, where waiting would never end).
TEST(CacheOwners, AnotherUsersLockIsNotWaitedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving an entry to another user needs root";
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  const SharedEntry e = shared_entry(dir, dir / "k.S");
  const fs::path entry = e.artifact.compiled.parent_path();
  ASSERT_EQ(::lchown(entry.c_str(), nobody, nobody), 0);
  for (const auto& file : fs::directory_iterator(entry)) ASSERT_EQ(::lchown(file.path().c_str(), nobody, nobody), 0);
  const int held = ::open((entry / "kernel.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The child ends without removing the run's kernel directory: it goes
  // with the scratch directory.
  fs::create_directory(dir / "tmp");
  EnvironmentChange tmpdir("TMPDIR", (dir / "tmp").string());
  const pid_t child = vyr_support::testing::fork_child([&] { return e.tools.compile(dir / "k.S", "k", {}) ? 0 : 1; });
  int status = -1;
  for (int waited = 0; waited < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++waited) ::usleep(10000);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "the compile waited on another user's lock";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(held);
}

constexpr std::string_view passed_over_warning =
    "passed over a kernel cache entry of another user; compiling its kernel for this run only";
constexpr std::string_view held_warning =
    "the lock of a kernel cache entry that other users could open stays held; compiling its kernel for this run only";

// The mode bits and the file of a path, a link not followed.
struct Identity {
  mode_t mode = 0;
  ino_t inode = 0;
};
Identity identity_of(const fs::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return {};
  return {status.st_mode & 07777, status.st_ino};
}

// The user's own kernel.lock is made 0600 under a umask of 000; an existing
// one with other bits is narrowed to 0600, kept as it is when only its
// owner could open it and replaced by a fresh file when another user could
// have opened it (a descriptor opened before stays usable); the entry is a
// hit each time.
TEST(CacheOwners, TheUsersOwnLockIsItsAloneWhateverTheUmask) {
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  const vyr_support::testing::UmaskScope umask(000);
  const Toolchain t = toolchain_in(dir / "kc");
  auto built = t.compile(dir / "k.S", "k", {});
  ASSERT_TRUE(built) << built.error().message();
  const fs::path lock = built->compiled.parent_path() / "kernel.lock";
  EXPECT_EQ(identity_of(lock).mode, 0600u);
  struct Case {
    mode_t mode;
    bool replaced;
  };
  const Case cases[] = {{0600, false}, {0700, false}, {0640, true}, {0620, true},
                        {0604, true},  {0602, true},  {0644, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
    // Held open, the file keeps its inode, which a replacement made after
    // it was freed could otherwise be given again.
    const int before = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    struct stat was{};
    ASSERT_EQ(::fstat(before, &was), 0);
    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto hit = t.compile(dir / "k.S", "k", {});
    ::close(before);
    ASSERT_TRUE(hit) << hit.error().message();
    EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
    EXPECT_EQ(identity_of(lock).mode, 0600u);
    EXPECT_EQ(identity_of(lock).inode != was.st_ino, c.replaced);
  }
}

// As root: user nobody holding `flock -x` on root's own lock, opened while
// its mode let nobody open it, never holds root's compile: it ends within
// seconds with one warning, its kernel compiled for the run only, the lock
// left as it is. Once nobody lets go, the lock is replaced by a fresh one;
// a descriptor nobody opened before and locks afterwards holds nothing.
TEST(CacheOwners, AnotherUsersHoldOnTheUsersOwnLockDoesNotHoldItsCompile) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The cache's directories are nobody's to pass through to the lock,
  // whatever the caller's umask.
  const vyr_support::testing::UmaskScope umask(022);
  write_text(dir / "k.S", simple_kernel);
  const Toolchain t = toolchain_in(dir / "kc");
  auto built = t.compile(dir / "k.S", "k", {});
  ASSERT_TRUE(built) << built.error().message();
  const fs::path lock = built->compiled.parent_path() / "kernel.lock";
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  {
    vyr_support::testing::HeldAsUser holder(nobody, lock, true);
    ASSERT_TRUE(holder.open());
    const Identity held = identity_of(lock);
    const auto started = std::chrono::steady_clock::now();
    auto compiled = t.compile(dir / "k.S", "k", {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(compiled) << compiled.error().message();
    EXPECT_FALSE(compiled->object.string().starts_with(dir.path().string() + "/kc")) << compiled->object;
    EXPECT_EQ(vyr_elf::testing::read_bytes(compiled->object), vyr_elf::testing::read_bytes(built->object));
    const auto warned = capture.find(held_warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("lock"), lock.string());
    EXPECT_TRUE(capture.find(passed_over_warning).empty());
    EXPECT_EQ(identity_of(lock).inode, held.inode);
    EXPECT_EQ(identity_of(lock).mode, 0644u);
  }

  capture.clear();
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  vyr_support::testing::HeldAsUser opened(nobody, lock, false);
  ASSERT_TRUE(opened.open());
  const ino_t before = identity_of(lock).inode;
  ASSERT_TRUE(t.compile(dir / "k.S", "k", {}));
  EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
  EXPECT_NE(identity_of(lock).inode, before);
  EXPECT_EQ(identity_of(lock).mode, 0600u);
  ASSERT_TRUE(opened.lock()) << "nobody locks the file it opened before";
  capture.clear();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.compile(dir / "k.S", "k", {}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
  EXPECT_TRUE(capture.find(held_warning).empty());
}

// What the running user makes of the entry `artifact` names: a hit (with
// the size of the object read), passed over (the file and its owner),
// rebuilt, or the failure.
std::string use_text(const vyr_elf::KernelArtifact& artifact) {
  auto use = vyr_elf::use_of_entry(artifact, "k");
  if (!use) return "failed: " + vyr_support::error_chain_text(use.error());
  if (const auto* hit = std::get_if<vyr_elf::EntryHit>(&*use)) {
    return fmt::format("hit of {} bytes", hit->object ? hit->object->size() : 0);
  }
  if (const auto* passed = std::get_if<vyr_elf::PassedOver>(&*use)) {
    return fmt::format("passed over {} of {}", passed->path.string(), vyr_support::files::user_text(passed->owner));
  }
  return "rebuilt";
}

// As root holding its own entry's lock: user nobody takes the entry as a
// hit all the same, without waiting; with one of its files taken from
// another of root's entries (as a reader between two of root's renames
// could find it), the digest over the bytes read passes it over, naming
// the entry and root.
TEST(CacheOwners, AUsersCompileTakesRootsEntryWhileRootHoldsItsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The sources and the cache are nobody's to read, whatever the caller's umask.
  const vyr_support::testing::UmaskScope umask(022);
  write_text(dir / "k.S", simple_kernel);
  write_text(dir / "other.S", ".routine copy_u64, copy_u64\n.word 2\n");
  const Toolchain t = toolchain_in(dir / "kc");
  auto roots = t.compile(dir / "k.S", "k", {});
  auto other = t.compile(dir / "other.S", "other", {});
  ASSERT_TRUE(roots && other);
  const int held = ::open((roots->compiled.parent_path() / "kernel.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // What nobody makes of the entry, without compiling anything.
  const auto seen_by_nobody = [&] {
    return vyr_support::testing::as_user(nobody, [&] {
      ::alarm(20);  // a wait on root's lock ends the check
      return use_text(*roots);
    });
  };
  EXPECT_EQ(seen_by_nobody(), fmt::format("hit of {} bytes", fs::file_size(roots->object)));
  fs::copy_file(other->metadata, roots->metadata, fs::copy_options::overwrite_existing);
  EXPECT_EQ(seen_by_nobody(),
            fmt::format("passed over {} of user \"root\"", roots->compiled.parent_path().string()));
  ::close(held);
}

// As root, under a umask of 000 (an entry anyone may write into): user
// nobody's link, directory, FIFO or regular file at the entry's kernel.lock
// passes the entry over with one warning naming it and its owner, never an
// error and never a wait; the kernel is compiled for the run only and the
// cache is left as it is.
TEST(CacheOwners, AnotherUsersAnythingAtTheLockPassesTheEntryOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  write_text(dir / "elsewhere", "root's file");
  const std::pair<std::string, std::function<void(const fs::path&)>> kinds[] = {
      {"a link", [&](const fs::path& at) { fs::create_symlink(dir / "elsewhere", at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir / "nowhere", at); }},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"a file only nobody may open", [](const fs::path& at) {
         write_text(at, "");
         ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
       }},
      {"a file anyone may open", [](const fs::path& at) {
         write_text(at, "");
         ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
       }},
  };
  const vyr_support::testing::UmaskScope umask(000);
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    ScopedDirectory case_dir;
    const Toolchain t = toolchain_in(case_dir / "kc");
    auto built = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(built) << built.error().message();
    const fs::path lock = built->compiled.parent_path() / "kernel.lock";
    fs::remove(lock);
    make(lock);
    ASSERT_EQ(::lchown(lock.c_str(), nobody, nobody), 0);
    const std::string before = vyr_support::testing::tree_state(case_dir.path());

    vyr_support::log::Capture capture(vyr_support::log::Level::Warn);
    auto compiled = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(compiled) << compiled.error().message();
    EXPECT_FALSE(compiled->object.string().starts_with(case_dir.path().string())) << compiled->object;
    EXPECT_EQ(vyr_elf::testing::read_bytes(compiled->object), vyr_elf::testing::read_bytes(built->object));
    const auto warned = capture.find(passed_over_warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("entry"), lock.string());
    EXPECT_EQ(warned[0].field_text("owner"), "user \"nobody\"");
    EXPECT_EQ(vyr_support::testing::tree_state(case_dir.path()), before);
    EXPECT_EQ(vyr_elf::testing::read_text(dir / "elsewhere"), "root's file");
  }
}

// The warnings a capture holds.
size_t warnings(const vyr_support::log::Capture& capture) {
  const auto events = capture.events();
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const vyr_support::log::Event& e) {
    return e.level == vyr_support::log::Level::Warn;
  }));
}

// The mode bits of each of an entry's four files.
std::string entry_file_modes(const vyr_elf::KernelArtifact& artifact) {
  std::string modes;
  for (const fs::path& file : {artifact.compiled, artifact.object, artifact.metadata, artifact.digest()}) {
    modes += fmt::format("{}={:04o} ", file.filename().string(), identity_of(file).mode);
  }
  return modes;
}

constexpr std::string_view sealed_modes = "kernel.tb=0644 kernel.o=0644 kernel.json=0644 kernel.sha256=0644 ";

// Those of an entry's four files that group or others may write, with
// their modes: none once published, whatever the umask left of the rest.
std::string files_others_may_write(const vyr_elf::KernelArtifact& artifact) {
  std::string writable;
  for (const fs::path& file : {artifact.compiled, artifact.object, artifact.metadata, artifact.digest()}) {
    const mode_t mode = identity_of(file).mode;
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) writable += fmt::format("{}={:04o} ", file.filename().string(), mode);
  }
  return writable;
}

// An entry's files are published with no write bit for group or others
// whatever the umask: root's and (as root) user nobody's, under 000, 002
// and 022.
TEST(CacheOwners, AnEntrysFilesAreNoOneElsesToWriteWhateverTheUmask) {
  if (::geteuid() == 0) {
    if (const std::string reason = standin_sdk_unreachable_for(nobody); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
  }
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_source(dir / "k.S", simple_kernel);
  const bool as_root = ::geteuid() == 0;
  for (const mode_t mask : {mode_t{000}, mode_t{002}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const vyr_support::testing::UmaskScope umask(mask);
    const fs::path own = dir / fmt::format("own-{:03o}", mask);
    auto built = toolchain_in(own / "kc").compile(dir / "k.S", "k", {});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(entry_file_modes(*built), sealed_modes);
    if (!as_root) continue;
    const fs::path nobodys = dir / fmt::format("nobody-{:03o}", mask);
    fs::create_directory(nobodys);
    ASSERT_EQ(::chown(nobodys.c_str(), nobody, nobody), 0);
    EXPECT_EQ(vyr_support::testing::as_user(nobody,
                                            [&] {
                                              auto made = toolchain_in(nobodys / "kc").compile(dir / "k.S", "k", {});
                                              if (!made) return "failed: " + vyr_support::error_chain_text(made.error());
                                              return entry_file_modes(*made);
                                            }),
              sealed_modes);
  }
}

// The user's own entry holding a file that group or others may write is
// rebuilt, without a warning (an earlier build published them so), and its
// files then have no such bit; a file only its owner may write is a hit.
TEST(CacheOwners, AFileOthersMayWriteIsRebuiltWithoutAWarning) {
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  const Toolchain t = toolchain_in(dir / "kc");
  auto built = t.compile(dir / "k.S", "k", {});
  ASSERT_TRUE(built) << built.error().message();
  struct Case {
    fs::path file;
    mode_t mode;
    bool hit;
  };
  const Case cases[] = {
      {built->object, 0644, true},    {built->object, 0604, true},     {built->object, 0664, false},
      {built->object, 0646, false},   {built->compiled, 0620, false},  {built->metadata, 0602, false},
      {built->digest(), 0666, false}, {built->digest(), 0444, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {:04o}", c.file.filename().string(), c.mode));
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto again = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(capture.find("using cached kernel artifact").size(), c.hit ? 1u : 0u);
    EXPECT_EQ(capture.find("compiling kernel").size(), c.hit ? 0u : 1u);
    EXPECT_EQ(warnings(capture), 0u);
    if (!c.hit) {
      EXPECT_EQ(files_others_may_write(*built), "");
    }
    ASSERT_EQ(::chmod(c.file.c_str(), 0644), 0);
  }
}

// As root, with root's entry as an earlier build left it (every file 0666):
// user nobody puts another kernel's object in its kernel.o and a digest
// that matches in its kernel.sha256, writing both in place. Neither
// nobody's run nor root's takes it: nobody passes it over naming root's
// entry, root rebuilds it without a warning into the bytes of a clean
// build, after which nobody takes root's entry as a hit.
TEST(CacheOwners, AnotherUsersRewriteOfAnEntryReachesNoRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The sources and the cache are nobody's to read, whatever the caller's umask.
  const vyr_support::testing::UmaskScope umask(022);
  write_text(dir / "k.S", simple_kernel);
  write_text(dir / "other.S", ".routine copy_u64, copy_u64\n.word 2\n");
  const Toolchain t = toolchain_in(dir / "kc");
  auto roots = t.compile(dir / "k.S", "k", {});
  auto other = t.compile(dir / "other.S", "other", {});
  auto clean = toolchain_in(dir / "clean").compile(dir / "k.S", "k", {});
  ASSERT_TRUE(roots && other && clean);
  const std::vector<uint8_t> clean_object = vyr_elf::testing::read_bytes(clean->object);
  const std::vector<uint8_t> other_object = vyr_elf::testing::read_bytes(other->object);
  ASSERT_NE(clean_object, other_object);
  for (const fs::path& file : {roots->compiled, roots->object, roots->metadata, roots->digest()}) {
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  }
  const std::string key = roots->compiled.parent_path().filename().string();
  EXPECT_EQ(vyr_support::testing::as_user(nobody,
                                          [&] {
                                            const std::string line = vyr_elf::digest_line(
                                                key, vyr_elf::testing::read_bytes(roots->compiled), other_object,
                                                vyr_elf::testing::read_bytes(roots->metadata));
                                            // In place: the files keep root's ownership.
                                            vyr_elf::testing::write_bytes(roots->object, other_object);
                                            write_text(roots->digest(), line);
                                            return vyr_elf::testing::read_bytes(roots->object) == other_object &&
                                                           vyr_elf::testing::read_text(roots->digest()) == line
                                                       ? "rewritten"
                                                       : "not rewritten";
                                          }),
            "rewritten");
  const auto seen_by_nobody = [&] { return vyr_support::testing::as_user(nobody, [&] { return use_text(*roots); }); };
  EXPECT_EQ(seen_by_nobody(), fmt::format("passed over {} of user \"root\"", roots->compiled.parent_path().string()));

  vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
  auto rebuilt = t.compile(dir / "k.S", "k", {});
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(capture.find("compiling kernel").size(), 1u);
  EXPECT_EQ(warnings(capture), 0u);
  EXPECT_EQ(rebuilt->object_bytes(), clean_object);
  EXPECT_EQ(entry_file_modes(*roots), sealed_modes);
  EXPECT_EQ(seen_by_nobody(), fmt::format("hit of {} bytes", clean_object.size()));
  EXPECT_EQ(vyr_elf::testing::read_bytes(roots->object), clean_object);
}

// As root: in user nobody's own entry, a lock that root made and anyone may
// open (0666), held with `flock -x` by user daemon, holds nobody's compile
// only the bounded wait: it ends within seconds with one warning naming the
// lock, its kernel compiled for the run only. Once daemon lets go, nobody's
// next compile replaces it by a lock of its own (0600) and takes the entry.
TEST(CacheOwners, ALockOthersMayOpenHoldsACompileTheBoundedWaitWhoeverOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  if (const std::string reason = standin_sdk_unreachable_for(nobody); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  constexpr uid_t daemon_user = 1;
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The source is nobody's to read and nobody's cache daemon's to pass
  // through to the lock, whatever the caller's umask (which nobody's
  // compiles inherit).
  const vyr_support::testing::UmaskScope umask(022);
  write_text(dir / "k.S", simple_kernel);
  const fs::path nobodys = dir / "nobody";
  fs::create_directory(nobodys);
  ASSERT_EQ(::chown(nobodys.c_str(), nobody, nobody), 0);
  const Toolchain t = toolchain_in(nobodys / "kc");
  const auto compile_as_nobody = [&] {
    return vyr_support::testing::as_user(nobody, [&] {
      ::alarm(30);  // a wait for ever ends the check
      vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
      const auto started = std::chrono::steady_clock::now();
      auto built = t.compile(dir / "k.S", "k", {});
      const auto took = std::chrono::steady_clock::now() - started;
      if (!built) return "failed: " + vyr_support::error_chain_text(built.error());
      const auto held = capture.find(held_warning);
      return fmt::format("within 10 s: {} in the cache: {} hits={} held warnings={} lock={}",
                         took < std::chrono::seconds(10),
                         built->object.string().starts_with(nobodys.string() + "/kc"),
                         capture.find("using cached kernel artifact").size(), held.size(),
                         held.empty() ? "" : held[0].field_text("lock").value_or(""));
    });
  };
  ASSERT_EQ(compile_as_nobody(), "within 10 s: true in the cache: true hits=0 held warnings=0 lock=");
  const fs::path entry = fs::path(dir / "nobody" / "kc");
  fs::path lock;
  for (const auto& found : fs::directory_iterator(entry)) {
    if (!found.path().filename().string().starts_with(".")) lock = found.path() / "kernel.lock";
  }
  ASSERT_FALSE(lock.empty());
  fs::remove(lock);
  write_text(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  {
    vyr_support::testing::HeldAsUser holder(daemon_user, lock, true);
    ASSERT_TRUE(holder.open());
    EXPECT_EQ(compile_as_nobody(),
              fmt::format("within 10 s: true in the cache: false hits=0 held warnings=1 lock={}", lock.string()));
  }
  EXPECT_EQ(compile_as_nobody(), "within 10 s: true in the cache: true hits=1 held warnings=0 lock=");
  struct stat status{};
  ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, nobody);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// The user's own kernel.lock whose mode keeps the user from opening it
// (0400, 0200, 0000) is made usable again (0600, the same file): the entry
// is a hit; one with a second name keeps its mode, and the compile ends
// naming it. Checked as user nobody when run as root, whom no mode keeps
// out.
TEST(CacheOwners, TheUsersOwnLockItMayNotOpenIsMadeUsable) {
  // The files and directories it lays out (and the modes it expects of
  // what is made through the umask) are those of the usual umask, whatever
  // the caller's.
  const vyr_support::testing::UmaskScope usual_umask(022);
  if (::geteuid() == 0) {
    if (const std::string reason = standin_sdk_unreachable_for(nobody); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
  }
  ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_source(dir / "k.S", simple_kernel);
  const bool as_root = ::geteuid() == 0;
  const uid_t user = as_root ? nobody : ::geteuid();
  const fs::path own = dir / "own";
  fs::create_directory(own);
  if (as_root) {
    ASSERT_EQ(::chown(own.c_str(), user, user), 0);
  }
  const Toolchain t = toolchain_in(own / "kc");
  const auto compile = [&] {
    const auto check = [&] {
      vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
      auto built = t.compile(dir / "k.S", "k", {});
      if (!built) return "failed: " + vyr_support::error_chain_text(built.error());
      const fs::path lock = built->compiled.parent_path() / "kernel.lock";
      const Identity is = identity_of(lock);
      return fmt::format("hits={} lock={:04o} inode={}", capture.find("using cached kernel artifact").size(), is.mode,
                         is.inode);
    };
    return as_root ? vyr_support::testing::as_user(user, check) : check();
  };
  ASSERT_FALSE(compile().starts_with("failed")) << compile();
  fs::path lock;
  for (const auto& found : fs::directory_iterator(own / "kc")) {
    if (!found.path().filename().string().starts_with(".")) lock = found.path() / "kernel.lock";
  }
  ASSERT_FALSE(lock.empty());
  for (const mode_t mode : {mode_t{0400}, mode_t{0200}, mode_t{0000}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(lock.c_str(), mode), 0);
    EXPECT_EQ(compile(), fmt::format("hits=1 lock=0600 inode={}", identity_of(lock).inode));
  }
  // A lock with a second name may be a file kept unreadable elsewhere.
  fs::create_hard_link(lock, dir / "elsewhere");
  ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
  EXPECT_EQ(compile(), "failed: " + io_error_chain("open " + lock.string(), "Permission denied (os error 13)"));
  const Identity kept = identity_of(dir / "elsewhere");
  EXPECT_NE(kept.inode, 0u);
  EXPECT_EQ(std::pair(kept.mode, kept.inode), std::pair(mode_t{0}, identity_of(lock).inode));
}

// A kernel.lock that is a second name of a file kept elsewhere never has
// its mode changed, whoever runs: as root, whom no mode keeps out (0000,
// 0400), for one others could open (0644), one wider than a lock (0700)
// and one a lock's own (0600); as another user (user nobody when run as
// root) for 0644, 0640, 0700 and 0600. Once held, the entry's name of it
// is replaced by a fresh lock of one name, 0600, and the entry is a hit;
// the file elsewhere keeps its mode and its bytes.
TEST(CacheOwners, ALockWithASecondNameKeepsItsModeWhoeverRuns) {
  // The places made are the other user's to pass through whatever the
  // caller's umask.
  const vyr_support::testing::UmaskScope usual_umask(022);
  const bool as_root = ::geteuid() == 0;
  std::string skipped;
  if (as_root) skipped = standin_sdk_unreachable_for(nobody);
  struct Runner {
    const char* who;
    bool root;
    std::vector<mode_t> modes;
  };
  const Runner runners[] = {{"root", true, {0000, 0400, 0644, 0700, 0600}},
                            {"the user", false, {0644, 0640, 0700, 0600}}};
  for (const Runner& runner : runners) {
    SCOPED_TRACE(runner.who);
    if (runner.root != as_root && (runner.root || !skipped.empty())) continue;
    const uid_t user = runner.root || !as_root ? ::geteuid() : nobody;
    ScopedDirectory dir(vyr_support::testing::reachable_place(nobody));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write_source(dir / "k.S", simple_kernel);
    const fs::path own = dir / "own";
    fs::create_directory(own);
    if (user != ::geteuid()) {
      ASSERT_EQ(::chown(own.c_str(), user, user), 0);
    }
    const Toolchain t = toolchain_in(own / "kc");
    const auto as_runner = [&](const std::function<std::string()>& check) {
      return user == ::geteuid() ? check() : vyr_support::testing::as_user(user, check);
    };
    ASSERT_EQ(as_runner([&] {
                auto built = t.compile(dir / "k.S", "k", {});
                return built ? std::string("built") : "failed: " + vyr_support::error_chain_text(built.error());
              }),
              "built");
    // The compile as the runner, and then the entry's lock and the file
    // elsewhere: mode, names, whether they are one file, and its bytes.
    const auto compile = [&](const fs::path& elsewhere) {
      return as_runner([&] {
        vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
        auto built = t.compile(dir / "k.S", "k", {});
        if (!built) return "failed: " + vyr_support::error_chain_text(built.error());
        struct stat lock{};
        struct stat kept{};
        if (::lstat((built->compiled.parent_path() / "kernel.lock").c_str(), &lock) != 0 ||
            ::lstat(elsewhere.c_str(), &kept) != 0) {
          return std::string("no lock or no file elsewhere");
        }
        return fmt::format("hits={} lock={:04o} names={} elsewhere={:04o} names={} one file={} bytes={}",
                           capture.find("using cached kernel artifact").size(), lock.st_mode & 07777, lock.st_nlink,
                           kept.st_mode & 07777, kept.st_nlink, lock.st_ino == kept.st_ino,
                           vyr_elf::testing::read_text(elsewhere));
      });
    };
    fs::path lock;
    for (const auto& found : fs::directory_iterator(own / "kc")) {
      if (!found.path().filename().string().starts_with(".")) lock = found.path() / "kernel.lock";
    }
    ASSERT_FALSE(lock.empty());
    for (const mode_t mode : runner.modes) {
      SCOPED_TRACE(fmt::format("{:04o}", mode));
      const fs::path elsewhere = dir / fmt::format("elsewhere-{:04o}", mode);
      fs::create_hard_link(lock, elsewhere);
      write_text(elsewhere, "kept elsewhere");
      ASSERT_EQ(::chmod(elsewhere.c_str(), mode), 0);
      EXPECT_EQ(compile(elsewhere),
                fmt::format("hits=1 lock=0600 names=1 elsewhere={:04o} names=1 one file=false bytes=kept elsewhere",
                            mode));
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << "; root's cases ran";
}

// Whether the flock locks process `pid` took are all let go within five
// seconds.
bool locks_of_process_end(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool held = false;
    std::istringstream locks(vyr_elf::testing::read_text("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, kind, mode, access, holder;
      fields >> number >> kind >> mode >> access >> holder;
      held = held || (kind == "FLOCK" && holder == std::to_string(pid));
    }
    if (!held) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A compile killed 1 to 40 ms into building a kernel in a cold root, at
// whatever moment that falls, leaves nothing that the next compile in that
// root keeps: no build directory and no lock file of one. Ten moments a
// test: the forty rounds took 16 s together on a busy machine.
class KilledCompile : public testing::TestWithParam<int> {};

TEST_P(KilledCompile, LeavesNothingTheNextKeeps) {
  ScopedDirectory dir;
  write_text(dir / "k.S", simple_kernel);
  const int first_ms = GetParam();
  for (int ms = first_ms; ms < first_ms + 10; ++ms) {
    SCOPED_TRACE(fmt::format("killed after {} ms", ms));
    const fs::path root = dir / fmt::format("kc{}", ms);
    const Toolchain t = toolchain_in(root);
    const pid_t child = vyr_support::testing::fork_child([&] { return t.compile(dir / "k.S", "k", {}) ? 0 : 1; });
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(ms * 1000));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // A tool the child was starting holds a copy of its descriptors until
    // it has replaced its program, a moment after the child's end.
    ASSERT_TRUE(locks_of_process_end(child));
    auto next = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(next) << next.error().message();
    std::vector<std::string> left;
    for (const std::string& name : vyr_support::testing::entry_names(root)) {
      if (name.starts_with(".")) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(CacheLinks, KilledCompile, testing::Values(1, 11, 21, 31),
                         [](const testing::TestParamInfo<int>& info) {
                           return fmt::format("After{}To{}Ms", info.param, info.param + 9);
                         });

}  // namespace

// The kernel cache beside other users: its root, its entries and their
// files are made where the link rule of every output leads, and never
// through a link put in their place.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_elf::Toolchain;
using vyr_elf::testing::EnvironmentChange;
using vyr_elf::testing::ScratchDir;
using vyr_elf::testing::write_text;

constexpr uid_t nobody = 65534;
constexpr std::string_view simple_kernel = ".routine copy_u64, copy_u64\n.word 1\n";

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
  ScratchDir dir;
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
              fmt::format("I/O error: create {}: symbolic link \"{}\" is owned by user \"nobody\" in the sticky, "
                          "world-writable directory \"{}\"; it is not followed",
                          c.named(artifact->compiled.parent_path()).string(), c.link.string(), shared.string()));
    EXPECT_TRUE(vyr_support::testing::entry_names(victim).empty());
  }

  fs::create_directory_symlink(victim, shared / "mine");
  const auto followed = toolchain_in(shared / "mine" / "kc").compile(dir / "k.S", "k", {});
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_TRUE(fs::is_regular_file(victim / "kc" / followed->object.parent_path().filename() / "kernel.o"));
}

// A link put at one of an entry's names (here the user's own, which the
// rule would follow) is not followed to write the file elsewhere: the
// files the compile opens refuse it, and the names the compile makes anew
// (the compiler's output, the digest) are removed and made as files.
TEST(CacheLinks, ALinkAtAnEntrysNameIsNotFollowed) {
  ScratchDir dir;
  write_text(dir / "k.S", simple_kernel);
  struct Case {
    std::string name;
    std::string verb;  // empty: the compile succeeds
  };
  const Case cases[] = {
      {"kernel.lock", "open"}, {"kernel.o", "create"}, {"kernel.json", "create"}, {"kernel.tb", ""},
      {"kernel.sha256", ""},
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
                fmt::format("I/O error: {} {}: Too many levels of symbolic links (os error 40)", c.verb,
                            planted.string()));
      EXPECT_TRUE(fs::is_symlink(planted));
    }
    EXPECT_EQ(vyr_elf::testing::read_text(victim), "victim");
  }
}

}  // namespace

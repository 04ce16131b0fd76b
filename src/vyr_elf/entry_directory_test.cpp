// An entry directory of the kernel cache is no one else's to write into:
// made without group's and others' write bits whatever the umask, and
// narrowed by its owner when a build of an earlier version left them.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyr_elf/test_support.hpp"
#include "vyr_elf/toolchain.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_elf::Toolchain;
using vyr_elf::testing::write_text;
using vyr_support::testing::ScopedDirectory;

// The mode bits of `path`, a link not followed.
mode_t mode_of(const fs::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A new entry directory is made with no write bit for group or others
// whatever the umask (and keeps the setgid bit it takes from its root);
// the root a compile makes is made as every output's directory is.
TEST(EntryDirectory, ANewEntryIsNoOneElsesToWriteWhateverTheUmask) {
  ScopedDirectory dir;
  write_text(dir / "k.S", ".routine copy_u64, copy_u64\n.word 1\n");
  struct Case {
    mode_t umask;
    std::optional<mode_t> root;  // none: the compile makes it
    mode_t entry;
  };
  const Case cases[] = {
      {000, std::nullopt, 0755}, {002, std::nullopt, 0755}, {022, std::nullopt, 0755},
      {027, std::nullopt, 0750}, {077, std::nullopt, 0700}, {002, 02775, 02755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("umask {:03o}, root {:04o}", c.umask, c.root.value_or(0)));
    const fs::path root = dir / fmt::format("kc-{:03o}-{:04o}", c.umask, c.root.value_or(0));
    if (c.root) {
      fs::create_directory(root);
      ASSERT_EQ(::chmod(root.c_str(), *c.root), 0);
    }
    const vyr_support::testing::UmaskScope umask(c.umask);
    auto built = Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({root}).compile(dir / "k.S", "k", {});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(mode_of(built->compiled.parent_path()), c.entry);
    EXPECT_EQ(mode_of(root), c.root.value_or(0777 & ~c.umask));
  }
}

// The user's own entry directory as a build of an earlier version left it
// (group or others may write into it) is narrowed by the user's next
// compile, its other bits kept, and the entry is still a hit; one that
// neither group nor others may write is left as it is.
TEST(EntryDirectory, AnEarlierVersionsOwnEntryIsNarrowedAndStillAHit) {
  ScopedDirectory dir;
  write_text(dir / "k.S", ".routine copy_u64, copy_u64\n.word 1\n");
  const Toolchain t = Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({dir / "kc"});
  auto built = t.compile(dir / "k.S", "k", {});
  ASSERT_TRUE(built) << built.error().message();
  const fs::path entry = built->compiled.parent_path();
  struct Case {
    mode_t left;
    mode_t narrowed;
  };
  const Case cases[] = {
      {0777, 0755},   {0775, 0755},   {0757, 0755},   {0770, 0750},   {0755, 0755},
      {0750, 0750},   {0700, 0700},   {02775, 02755}, {02777, 02755}, {02755, 02755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:04o}", c.left));
    ASSERT_EQ(::chmod(entry.c_str(), c.left), 0);
    ASSERT_EQ(mode_of(entry), c.left);
    vyr_support::log::Capture capture(vyr_support::log::Level::Debug);
    auto again = t.compile(dir / "k.S", "k", {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(mode_of(entry), c.narrowed);
    EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
    EXPECT_TRUE(capture.find("compiling kernel").empty());
  }
}

}  // namespace

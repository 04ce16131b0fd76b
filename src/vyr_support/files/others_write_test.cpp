#include "vyr_support/files/others_write.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "vyr_support/testing/files.hpp"

namespace others_write_test {

namespace fs = std::filesystem;
using vyr_support::files::narrow_others_write;
using vyr_support::files::others_may_write;

// Group's write bit and others' are each enough; no other bit is.
TEST(OthersWrite, GroupsOrOthersWriteBitLetsThemWrite) {
  const struct {
    mode_t mode;
    bool may;
  } cases[] = {
      {0644, false}, {0664, true}, {0646, true}, {0666, true}, {0755, false},
      {0777, true},  {02755, false}, {01755, false}, {0000, false}, {0020, true}, {0002, true},
  };
  for (const auto& c : cases) EXPECT_EQ(others_may_write(c.mode), c.may) << fmt::format("{:o}", c.mode);
}

// The mode of `path`, its permission, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

// A file's or a directory's group and others' write bits go and every
// other bit stays, setgid and sticky included; a mode without them is left
// as it is. The directory itself is narrowed through a descriptor opened
// for its path alone.
TEST(OthersWrite, NarrowingTakesGroupsAndOthersWriteBitsAlone) {
  const vyr_support::testing::ScopedDirectory dir;
  const struct {
    const char* name;
    bool directory;
    mode_t mode;
    mode_t narrowed;
  } cases[] = {
      {"a", false, 0666, 0644}, {"b", false, 0620, 0600},     {"c", false, 0602, 0600},
      {"d", false, 0644, 0644}, {"e", false, 0400, 0400},     {"f", true, 02775, 02755},
      {"g", true, 01777, 01755}, {"h", true, 0700, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (c.directory) {
      fs::create_directory(path);
    } else {
      std::ofstream{path};
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(mode_of(path), c.mode);
    const vyr_support::testing::OpenedDirectory parent(dir.path());
    EXPECT_TRUE(narrow_others_write(parent.fd(), c.name, c.mode));
    EXPECT_EQ(mode_of(path), c.narrowed);
  }
  const fs::path held = dir / "held";
  fs::create_directory(held);
  ASSERT_EQ(::chmod(held.c_str(), 0777), 0);
  const int fd = ::open(held.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(narrow_others_write(fd, ".", 0777));
  ::close(fd);
  EXPECT_EQ(mode_of(held), 0755u);
}

// Nothing is changed, or even looked up, for a mode without the bits; the
// system's reason when the change fails.
TEST(OthersWrite, NarrowingAMissingFileFailsOnlyWhenThereIsABitToTake) {
  const vyr_support::testing::ScopedDirectory dir;
  const vyr_support::testing::OpenedDirectory parent(dir.path());
  EXPECT_TRUE(narrow_others_write(parent.fd(), "missing", 0644));
  const auto failed = narrow_others_write(parent.fd(), "missing", 0664);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ENOENT);
}

}  // namespace others_write_test

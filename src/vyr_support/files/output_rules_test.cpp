#include "vyr_support/files/output_rules.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vyr_support/testing/files.hpp"

namespace output_rules_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;

TEST(OutputRules, TheKernelsRuleForReplacingInStickyDirectories) {
  struct Case {
    const char* label;
    mode_t directory_mode;
    uid_t file_owner;
    uid_t user;
    bool allowed;
  };
  const uid_t me = 1000;
  const uid_t other = 2000;
  const uid_t owner = 3000;  // the directory's
  const Case cases[] = {
      {"another's file in a sticky directory", 01777, other, me, false},
      {"sticky, writable by the group only", 01770, other, me, false},
      {"one's own file", 01777, me, me, true},
      {"the directory owner replaces", 01777, other, owner, true},
      {"root replaces", 01777, other, 0, true},
      {"not sticky", 0777, other, me, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_allowed(c.file_owner, S_IFDIR | c.directory_mode, owner, c.user), c.allowed) << c.label;
  }
}

std::string refusal(const fs::path& path, OtherFiles others) {
  auto target = output_target(path, others);
  return target ? "" : vyr_support::error_report(target.error());
}

// Each rule with its text, as another user than root where the rule is
// about permissions (root's are not checked).
TEST(OutputRules, RefusalsNameTheOutput) {
  helpers::ScopedDirectory scoped;
  const fs::path d = scoped.path();
  std::ofstream(d / "file") << "x";
  fs::create_directory(d / "dir");
  const auto create = [](const fs::path& path, const std::string& cause) {
    return fmt::format("Error: create {}\n\nCaused by:\n    {}", path.string(), cause);
  };
  EXPECT_EQ(refusal(d / "new/", OtherFiles::WrittenInPlace), create(d / "new/", "Is a directory (os error 21)"));
  EXPECT_EQ(refusal(d / "a" / "b", OtherFiles::WrittenInPlace),
            create(d / "a" / "b", "No such file or directory (os error 2)"));
  EXPECT_EQ(refusal(d / "dir", OtherFiles::WrittenInPlace),
            create(d / "dir", fmt::format("\"{}\" is a directory, not a regular file, a device or a FIFO",
                                          (d / "dir").string())));
  EXPECT_EQ(refusal(d / "dir", OtherFiles::Refused),
            create(d / "dir", fmt::format("\"{}\" is a directory, not a regular file", (d / "dir").string())));
  EXPECT_EQ(refusal("/dev/null", OtherFiles::WrittenInPlace), "");
  EXPECT_EQ(refusal(d / "file", OtherFiles::Refused), "");
  // Missing directories that are made later.
  EXPECT_TRUE(output_target(d / "a" / "b", OtherFiles::Refused, MissingDirectories::Made));

  if (::geteuid() != 0) GTEST_SKIP() << "the permission rules run as another user, which only root can";
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  fs::create_directory(d / "sticky");
  ASSERT_EQ(::chmod((d / "sticky").c_str(), 01777), 0);
  std::ofstream(d / "sticky" / "root's") << "x";
  const auto as_nobody = [&](const fs::path& path, OtherFiles others) {
    return helpers::as_user(65534, [&] { return refusal(path, others); });
  };
  EXPECT_EQ(as_nobody(d / "new", OtherFiles::Refused), create(d / "new", "Permission denied (os error 13)"));
  EXPECT_EQ(as_nobody(d / "file", OtherFiles::WrittenInPlace), create(d / "file", "Permission denied (os error 13)"));
  EXPECT_EQ(as_nobody(d / "sticky" / "root's", OtherFiles::WrittenInPlace),
            create(d / "sticky" / "root's",
                   fmt::format("\"{0}/root's\" is owned by user \"root\" in the sticky directory \"{0}\"; only its "
                               "owner may replace it",
                               (d / "sticky").string())));
  EXPECT_EQ(as_nobody(d / "sticky" / "new", OtherFiles::Refused), "");
  EXPECT_EQ(as_nobody("/dev/null", OtherFiles::WrittenInPlace), "");
}

}  // namespace output_rules_test

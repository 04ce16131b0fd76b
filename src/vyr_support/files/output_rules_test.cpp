#include "vyr_support/files/output_rules.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "vyr_support/testing/files.hpp"

namespace output_rules_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;

// Both rules at once: what the kernel's protection of shared directories
// lets anyone, root too, open there, and what the sticky bit lets a user
// other than root rename over.
TEST(OutputRules, TheKernelsRulesForStickyDirectories) {
  struct Case {
    const char* label;
    mode_t directory_mode;
    uid_t file_owner;
    uid_t user;
    bool opened;    // shared_directory_allows
    bool replaced;  // replace_allowed
  };
  const uid_t me = 1000;
  const uid_t other = 2000;
  const uid_t owner = 3000;  // the directory's
  const Case cases[] = {
      {"another's file in a shared directory", 01777, other, me, false, false},
      {"another's file there, as root", 01777, other, 0, false, false},
      {"another's file there, as the directory's owner", 01777, other, owner, false, false},
      {"the directory owner's file there", 01777, owner, me, true, false},
      {"the directory owner's file there, as root", 01777, owner, 0, true, true},
      {"one's own file there", 01777, me, me, true, true},
      {"root's own file there", 01777, 0, 0, true, true},
      {"only the others' write bit", 01772, other, 0, false, false},
      {"sticky, not writable by others, as root", 01775, other, 0, true, true},
      {"sticky, writable by the group only", 01770, other, me, true, false},
      {"sticky, writable by the group only, as root", 01770, other, 0, true, true},
      {"sticky, writable by the group only, as its owner", 01770, other, owner, true, true},
      {"world-writable, not sticky", 0777, other, me, true, true},
      {"world-writable, not sticky, as root", 0777, other, 0, true, true},
  };
  for (const Case& c : cases) {
    const mode_t mode = S_IFDIR | c.directory_mode;
    EXPECT_EQ(shared_directory_allows(c.file_owner, mode, owner, c.user), c.opened) << c.label;
    EXPECT_EQ(replace_allowed(c.file_owner, mode, owner, c.user), c.replaced) << c.label;
  }
}

std::string refusal(const fs::path& path, OtherFiles others) {
  auto target = output_target(path, others);
  return target ? "" : vyr_support::error_report(target.error());
}

// Each rule with its text, as another user than root where the rule is
// about permissions (root's are not checked).
TEST(OutputRules, RefusalsNameTheOutput) {
  helpers::ScopedDirectory scoped(helpers::reachable_place(65534));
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
  // A regular file is replaced by a new one in its directory.
  const auto in_roots = [&](const fs::path& path) {
    return fmt::format("Error: create {}\n\nCaused by:\n    0: write into the directory \"{}\", owned by user "
                       "\"root\"\n    1: Permission denied (os error 13)",
                       path.string(), d.string());
  };
  EXPECT_EQ(as_nobody(d / "new", OtherFiles::Refused), in_roots(d / "new"));
  EXPECT_EQ(as_nobody(d / "file", OtherFiles::WrittenInPlace), in_roots(d / "file"));
  EXPECT_EQ(as_nobody(d / "sticky" / "root's", OtherFiles::WrittenInPlace),
            create(d / "sticky" / "root's",
                   fmt::format("\"{0}/root's\" is owned by user \"root\" in the sticky directory \"{0}\"; only its "
                               "owner may replace it",
                               (d / "sticky").string())));
  EXPECT_EQ(as_nobody(d / "sticky" / "new", OtherFiles::Refused), "");
  EXPECT_EQ(as_nobody("/dev/null", OtherFiles::WrittenInPlace), "");
}

// Files other users left in shared directories, as root (who alone can
// give files away): in a sticky, world-writable directory only one's own
// file or the directory owner's may be written, by root too; elsewhere the
// rules are those of any directory.
TEST(OutputRules, AnotherUsersFileInASharedDirectoryIsRefusedToRootToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  helpers::ScopedDirectory scoped(helpers::reachable_place(65534));
  const fs::path d = scoped.path();
  const uid_t nobody = 65534;
  const uid_t nameless = 4242;  // a user with no name: the message gives the uid
  const auto make_dir = [&](const char* name, uid_t owner, mode_t mode) {
    fs::create_directory(d / name);
    if (::chown((d / name).c_str(), owner, owner) != 0 || ::chmod((d / name).c_str(), mode) != 0) {
      ADD_FAILURE() << "cannot prepare " << name;
    }
  };
  const auto regular = [&](const fs::path& path, uid_t owner) {
    std::ofstream(path) << "theirs";
    if (::chown(path.c_str(), owner, owner) != 0 || ::chmod(path.c_str(), 0666) != 0) ADD_FAILURE() << path;
  };
  const auto fifo = [&](const fs::path& path, uid_t owner) {
    if (::mkfifo(path.c_str(), 0666) != 0 || ::chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << path;
  };
  make_dir("tmp", 0, 01777);         // root's, as /tmp is
  make_dir("theirs", nobody, 01777);  // a shared directory of nobody's
  make_dir("open", nobody, 0777);     // writable by all, not sticky
  regular(d / "tmp" / "file", nobody);
  fifo(d / "tmp" / "fifo", nobody);
  regular(d / "tmp" / "mine", 0);
  regular(d / "theirs" / "file", nobody);
  fifo(d / "theirs" / "fifo", nobody);
  regular(d / "theirs" / "third", nameless);
  fifo(d / "theirs" / "third-fifo", nameless);
  regular(d / "open" / "file", nobody);
  fifo(d / "open" / "fifo", nobody);
  const auto owned = [&](const char* file, const char* owner, const char* action) {
    const fs::path path = d / file;
    return fmt::format("Error: create {}\n\nCaused by:\n    \"{}\" is owned by {} in the sticky directory \"{}\"; only "
                       "its owner may {}",
                       path.string(), path.string(), owner, path.parent_path().string(), action);
  };
  const auto not_regular = [&](const char* file) {
    return fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a FIFO, not a regular file", (d / file).string());
  };
  struct Case {
    const char* file;
    OtherFiles others;
    std::string refusal;
  };
  const Case cases[] = {
      {"tmp/file", OtherFiles::WrittenInPlace, owned("tmp/file", "user \"nobody\"", "replace it")},
      {"tmp/file", OtherFiles::Refused, owned("tmp/file", "user \"nobody\"", "replace it")},
      {"tmp/fifo", OtherFiles::WrittenInPlace, owned("tmp/fifo", "user \"nobody\"", "write into it")},
      {"tmp/fifo", OtherFiles::Refused, not_regular("tmp/fifo")},
      {"tmp/mine", OtherFiles::Refused, ""},
      {"tmp/new", OtherFiles::Refused, ""},
      // The directory's owner's files.
      {"theirs/file", OtherFiles::Refused, ""},
      {"theirs/fifo", OtherFiles::WrittenInPlace, ""},
      {"theirs/third", OtherFiles::Refused, owned("theirs/third", "uid 4242", "replace it")},
      {"theirs/third-fifo", OtherFiles::WrittenInPlace, owned("theirs/third-fifo", "uid 4242", "write into it")},
      {"open/file", OtherFiles::Refused, ""},
      {"open/fifo", OtherFiles::WrittenInPlace, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(d / c.file, c.others), c.refusal) << c.file;

  // The directory's owner may not write a file another user left in it
  // either: here nobody, and root's file.
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  regular(d / "theirs" / "root's", 0);
  EXPECT_EQ(helpers::as_user(nobody, [&] { return refusal(d / "theirs" / "root's", OtherFiles::Refused); }),
            owned("theirs/root's", "user \"root\"", "replace it"));
  EXPECT_EQ(helpers::as_user(nobody, [&] { return refusal(d / "theirs" / "file", OtherFiles::Refused); }), "");
}

// Directories of root's and of other users below a directory of the
// test's that user nobody may search but not write into, for the refusals
// that name the directory the user may not write into and its owner.
class OthersDirectories : public ::testing::Test {
 protected:
  static constexpr uid_t nobody = 65534;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the directories of other users need root";
    ASSERT_EQ(::chmod(d_.c_str(), 0755), 0);
    make_dir("roots", 0, 0, 0755);
    make_dir("nameless", 4242, 4242, 0755);  // a user with no name: the uid
    make_dir("closed", nobody, nobody, 0555);
    make_dir("group-writes", 0, nobody, 0775);
    make_dir("group-reads", 0, nobody, 0755);
    make_dir("open", 0, 0, 0777);
    fs::create_directory_symlink("roots", d_ / "link");
  }

  void make_dir(const char* name, uid_t owner, gid_t group, mode_t mode) {
    fs::create_directory(d_ / name);
    if (::chown((d_ / name).c_str(), owner, group) != 0 || ::chmod((d_ / name).c_str(), mode) != 0) {
      ADD_FAILURE() << "cannot prepare " << name;
    }
  }

  // The report of `target`'s refusal as user nobody in `working`; empty
  // when it is accepted.
  using Target = std::expected<OutputTarget, vyr_support::AnyError>;
  static std::string refusal_as_nobody(const fs::path& working, const std::function<Target()>& target) {
    return helpers::as_user(nobody, [&] {
      if (::chdir(working.c_str()) != 0) return std::string("no chdir");
      auto found = target();
      return found ? "" : vyr_support::error_report(found.error());
    });
  }

  static std::string denied(const fs::path& path, const fs::path& directory, const std::string& owner) {
    return fmt::format("Error: create {}\n\nCaused by:\n    0: write into the directory \"{}\", owned by {}\n    1: "
                       "Permission denied (os error 13)",
                       path.string(), directory.string(), owner);
  }

  helpers::ScopedDirectory scoped_{helpers::reachable_place(nobody)};
  const fs::path d_ = scoped_.path();
  const std::string root_ = "user \"root\"";
};

// A file the user may not make in its directory is refused naming that
// directory, the last one of the path that exists (through any link), and
// its owner above the system's reason: the output's path names only the
// file, and the directory is often one another user (root) made. A
// directory the user may write into, as owner, group or other, takes the
// file; a FIFO is written in place, whoever owns its directory.
TEST_F(OthersDirectories, ADirectoryTheUserMayNotWriteIntoIsNamedWithItsOwner) {
  const fs::path& d = d_;
  std::ofstream(d / "roots" / "file") << "root's";
  ASSERT_EQ(::chmod((d / "roots" / "file").c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo((d / "roots" / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((d / "roots" / "fifo").c_str(), 0666), 0);
  const std::string& root = root_;
  struct Case {
    fs::path working;  // the user's working directory
    fs::path file;
    OtherFiles others;
    MissingDirectories directories;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {d, d / "roots" / "app", OtherFiles::Refused, MissingDirectories::Refused,
       denied(d / "roots" / "app", d / "roots", root)},
      // The directory as the path spells it: relative, or the working
      // directory itself.
      {d, "roots/app", OtherFiles::Refused, MissingDirectories::Refused, denied("roots/app", "roots", root)},
      {d / "roots", "app", OtherFiles::Refused, MissingDirectories::Refused, denied("app", ".", root)},
      // Directories still to be made: the last existing one.
      {d, d / "roots" / "a" / "b", OtherFiles::Refused, MissingDirectories::Made,
       denied(d / "roots" / "a" / "b", d / "roots", root)},
      // Through a link: the directory it leads to.
      {d, d / "link" / "app", OtherFiles::Refused, MissingDirectories::Refused,
       denied(d / "link" / "app", d / "roots", root)},
      // A regular file is replaced, a new file in its directory.
      {d, d / "roots" / "file", OtherFiles::WrittenInPlace, MissingDirectories::Refused,
       denied(d / "roots" / "file", d / "roots", root)},
      {d, d / "roots" / "fifo", OtherFiles::WrittenInPlace, MissingDirectories::Refused, ""},
      {d, d / "nameless" / "app", OtherFiles::Refused, MissingDirectories::Refused,
       denied(d / "nameless" / "app", d / "nameless", "uid 4242")},
      {d, d / "closed" / "app", OtherFiles::Refused, MissingDirectories::Refused,
       denied(d / "closed" / "app", d / "closed", "user \"nobody\"")},
      {d, d / "group-reads" / "app", OtherFiles::Refused, MissingDirectories::Refused,
       denied(d / "group-reads" / "app", d / "group-reads", root)},
      {d, d / "group-writes" / "app", OtherFiles::Refused, MissingDirectories::Refused, ""},
      {d, d / "open" / "app", OtherFiles::Refused, MissingDirectories::Refused, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_as_nobody(c.working, [&] { return output_target(c.file, c.others, c.directories); }), c.refusal)
        << c.file;
  }
}

// A directory output still to be made is refused as a file there is: naming
// the last existing directory of its path, which the user may not make it
// in, and that directory's owner, above the system's reason. An existing
// directory the user may not write into is the output's own path, refused
// with the system's reason alone.
TEST_F(OthersDirectories, ADirectoryStillToBeMadeNamesTheOneItCannotBeMadeIn) {
  const fs::path& d = d_;
  const std::string& root = root_;
  const std::tuple<fs::path, fs::path, std::string> cases[] = {
      // working directory, directory output, refusal (empty: accepted)
      {d, d / "roots" / "new", denied(d / "roots" / "new", d / "roots", root)},
      {d, d / "roots" / "new" / "below", denied(d / "roots" / "new" / "below", d / "roots", root)},
      {d, "roots/new/below", denied("roots/new/below", "roots", root)},
      {d / "roots", "new", denied("new", ".", root)},
      {d, d / "link" / "new", denied(d / "link" / "new", d / "roots", root)},
      {d, d / "nameless" / "new", denied(d / "nameless" / "new", d / "nameless", "uid 4242")},
      {d, d / "closed" / "new", denied(d / "closed" / "new", d / "closed", "user \"nobody\"")},
      {d, d / "group-reads" / "new", denied(d / "group-reads" / "new", d / "group-reads", root)},
      {d, d / "roots", fmt::format("Error: create {}\n\nCaused by:\n    Permission denied (os error 13)",
                                   (d / "roots").string())},
      {d, d / "group-writes" / "new" / "below", ""},
      {d, d / "open" / "new", ""},
      {d, d / "open", ""},
  };
  for (const auto& [working, directory, refusal] : cases) {
    EXPECT_EQ(refusal_as_nobody(working, [&] { return directory_target(directory); }), refusal) << directory;
  }
  // Nothing was made.
  for (const char* made : {"roots/new", "group-writes/new", "open/new"}) EXPECT_FALSE(fs::exists(d / made)) << made;
}

}  // namespace output_rules_test

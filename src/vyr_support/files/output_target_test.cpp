/*
 * Checks find_output_target and its helpers against real links, directories and special files made
 * in a scoped temporary directory, plus kernel links under /proc. Most tests walk a table of cases
 * in a loop and stream each row's label or path into the failure message, so a failing row names
 * itself. shared_directory_allows is first checked alone with made-up ids. The SharedDirectory
 * fixture then checks the same rule through whole walks, and it skips unless run as root, because
 * handing a link to another user with lchown needs privilege.
 */
#include "vyr_support/files/output_target.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "vyr_support/testing/files.hpp"

namespace output_target_test {

using namespace vyr_support::files;
namespace fs = std::filesystem;
namespace helpers = vyr_support::testing;

// The unnamed user the kernel maps unknown ids to: never this process's.
constexpr uid_t nobody = 65534;

// Only rows with both the sticky bit (01000) and the others-write bit (02), and a link owned by
// neither the user nor the directory owner, are refused. 01002 shows that others-write alone is
// enough; 01775 and 01770 show that group write is not. The row where the user owns the directory
// shows that owning it does not let the user follow another's link.
TEST(OutputTarget, TheKernelsRuleForLinksInSharedDirectories) {
  struct Case {
    const char* label;
    mode_t directory_mode;
    uid_t directory_owner;
    uid_t link_owner;
    bool followed;
  };
  // The ids need not exist, since the rule only compares them; `me` is passed as the user doing
  // the walk.
  const uid_t me = 1000;
  const uid_t other = 2000;
  const uid_t owner = 3000;
  const Case cases[] = {
      {"sticky and world-writable, another's link", 01777, owner, other, false},
      {"sticky and writable by others alone", 01002, owner, other, false},
      {"world-writable, not sticky", 0777, owner, other, true},
      {"sticky, not world-writable", 01775, owner, other, true},
      {"sticky, writable by the group only", 01770, owner, other, true},
      {"the link is the user's", 01777, owner, me, true},
      {"the link is the directory owner's", 01777, owner, owner, true},
      {"the directory is the user's, the link another's", 01777, me, other, false},
      {"a regular directory", 0755, owner, other, true},
  };
  for (const Case& c : cases) {
    // The mode is passed as a full st_mode would be, file type bits included.
    EXPECT_EQ(shared_directory_allows(c.link_owner, S_IFDIR | c.directory_mode, c.directory_owner, me), c.followed)
        << c.label;
  }
}

// The temporary ofstream is closed at the end of the statement, so the file is complete before the
// next line links to it.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Copies the bytes into a string so the SharedDirectory tests can check that the victim file kept
// its text.
std::string text_in(const fs::path& path) {
  const auto bytes = helpers::file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(OutputTarget, WalksToWhatThePathNames) {
  helpers::ScopedDirectory scoped;
  const fs::path dir = scoped.path();
  fs::create_directory(dir / "sub");
  write_text(dir / "sub" / "F", "old");
  // A relative link text resolves from the directory holding the link: L in dir names dir/sub/F,
  // while sub/up needs ../sub/F to reach the same file from inside sub.
  fs::create_symlink("sub/F", dir / "L");
  fs::create_symlink("L", dir / "M");
  fs::create_symlink("sub", dir / "D");
  fs::create_symlink("../sub/F", dir / "sub" / "up");
  // An absolute link to a missing name is still followed: the walk ends at one new name in the
  // existing directory sub.
  fs::create_symlink(dir / "sub" / "missing", dir / "dangling");
  struct stat file{};
  ASSERT_EQ(::stat((dir / "sub" / "F").c_str(), &file), 0);
  // Every existing case must land on this one device and inode, whichever chain of links it took.
  const FileIdentity identity{file.st_dev, file.st_ino};
  struct Case {
    std::string path;
    fs::path file;
    bool exists;
    size_t missing;
  };
  // `missing` counts absent names at the end of the resolved path: none of a, b and c exist in
  // a/b/c, so it is 3, and dir is the last existing directory.
  const Case cases[] = {
      {"sub/F", dir / "sub/F", true, 0},
      {"L", dir / "sub/F", true, 0},
      {"M", dir / "sub/F", true, 0},
      {"D/F", dir / "sub/F", true, 0},
      {"D/./F", dir / "sub/F", true, 0},
      {"sub/up", dir / "sub/F", true, 0},
      {"D/../sub/F", dir / "sub/F", true, 0},  // ".." after a link leaves what the link named
      {"new", dir / "new", false, 1},
      {"D/new", dir / "sub/new", false, 1},
      {"dangling", dir / "sub/missing", false, 1},
      {"a/b/c", dir / "a/b/c", false, 3},
  };
  for (const Case& c : cases) {
    auto target = find_output_target(dir / c.path);
    ASSERT_TRUE(target) << c.path << ": " << target.error().message();
    EXPECT_EQ(target->file, c.file) << c.path;
    EXPECT_EQ(target->exists(), c.exists) << c.path;
    EXPECT_EQ(target->missing, c.missing) << c.path;
    if (c.exists) {
      EXPECT_EQ(target->type, std::optional<mode_t>(S_IFREG)) << c.path;
      EXPECT_EQ(target->identity, identity) << c.path;
    } else {
      // A new name has no identity; its place comes from the existing directory and the new names
      // instead.
      EXPECT_FALSE(target->identity) << c.path;
    }
  }
  // identity_of follows the same chain (M to L to sub/F) but gives nothing for a dangling link
  // rather than a new name.
  EXPECT_EQ(identity_of(dir / "M"), identity);
  EXPECT_EQ(identity_of(dir / "dangling"), std::nullopt);
}

// A relative input gives a relative `file`: D is replaced by sub and sub/.. is folded away, with
// nothing made absolute against the working directory.
TEST(OutputTarget, RelativePathsStayRelative) {
  helpers::ScopedDirectory scoped;
  // The working directory is restored before any assertion, so a failed ASSERT cannot leave later
  // tests running inside a directory that `scoped` removes.
  const fs::path saved = fs::current_path();
  fs::current_path(scoped.path());
  fs::create_directory("sub");
  fs::create_symlink("sub", "D");
  auto inside = find_output_target("D/app.vyrexe");
  auto up = find_output_target("sub/../app.vyrexe");
  auto here = find_output_target(".");
  fs::current_path(saved);
  ASSERT_TRUE(inside && up && here);
  EXPECT_EQ(inside->file, fs::path("sub/app.vyrexe"));
  EXPECT_EQ(up->file, fs::path("app.vyrexe"));
  // "." stays "." and counts as an existing directory, not as a new name.
  EXPECT_EQ(here->file, fs::path("."));
  EXPECT_EQ(here->type, std::optional<mode_t>(S_IFDIR));
}

// Each kind of file is made for real, and /dev/null stands for a character device; file_type_text
// turns the type bits the walk reports into words.
TEST(OutputTarget, KindsOfFiles) {
  helpers::ScopedDirectory scoped;
  const fs::path dir = scoped.path();
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const helpers::BoundSocket bound(dir / "socket");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "pipe", "a FIFO"},
      {dir / "socket", "a socket"},
      {dir, "a directory"},
      {"/dev/null", "a character device"},
  };
  for (const auto& [path, kind] : cases) {
    auto target = find_output_target(path);
    ASSERT_TRUE(target) << path;
    ASSERT_TRUE(target->exists()) << path;
    EXPECT_EQ(file_type_text(*target->type), kind) << path;
  }
  // No case above has a regular file or a block device, so their texts are checked straight from
  // the type bits.
  EXPECT_EQ(file_type_text(S_IFREG), "a regular file");
  EXPECT_EQ(file_type_text(S_IFBLK), "a block device");
}

TEST(OutputTarget, WalksThatCannotEnd) {
  helpers::ScopedDirectory scoped;
  const fs::path dir = scoped.path();
  write_text(dir / "file", "x");
  // A link that names itself never reaches a non-link, so the walk stops at the limit with ELOOP.
  fs::create_symlink("loop", dir / "loop");
  // 41 links in a row: one more than the kernel follows in one walk.
  for (int i = 0; i < 41; ++i) fs::create_symlink(fmt::format("c{}", i + 1), dir / fmt::format("c{}", i));
  // c0 through c40 are links and c41 is the file: from c0 the walk needs 41 links, and from c1
  // exactly 40.
  write_text(dir / "c41", "end");
  // A regular file used as a directory fails with ENOTDIR, a trailing slash included. "missing/.."
  // is not folded away but fails with ENOENT, like the empty path.
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "loop", "Too many levels of symbolic links (os error 40)"},
      {dir / "c0", "Too many levels of symbolic links (os error 40)"},
      {dir / "file" / "x", "Not a directory (os error 20)"},
      {dir / "file/", "Not a directory (os error 20)"},
      {dir / "missing" / ".." / "x", "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& [path, text] : cases) {
    auto target = find_output_target(path);
    ASSERT_FALSE(target) << path;
    EXPECT_EQ(vyr_support::error_chain_text(target.error()), text) << path;
  }
  // 40 links are followed.
  auto last = find_output_target(dir / "c1");
  ASSERT_TRUE(last) << last.error().message();
  // From c1 the walk passes 40 links, the most it follows, and ends at the file c41.
  EXPECT_EQ(last->file, dir / "c41");
}

// Links under /proc are the kernel's: their text ("pipe:[N]", a deleted
// file's old name) is no path, so the walk lets the kernel follow them and
// finds the open file itself.
TEST(OutputTarget, KernelLinksNameTheOpenFile) {
  // A pipe has no path of its own: its write end is reached only through /proc/self/fd/N,
  // /dev/fd/N, or a plain link whose text is that /proc path.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  struct stat pipe_status{};
  ASSERT_EQ(::fstat(ends[1], &pipe_status), 0);
  helpers::ScopedDirectory scoped;
  // This link is in an ordinary directory, so its text is read and followed to /proc/self/fd/N,
  // where the kernel link takes over.
  fs::create_symlink(fmt::format("/proc/self/fd/{}", ends[1]), scoped.path() / "to-pipe");
  for (const fs::path& path : {fs::path(fmt::format("/proc/self/fd/{}", ends[1])),
                               fs::path(fmt::format("/dev/fd/{}", ends[1])), scoped.path() / "to-pipe"}) {
    auto target = find_output_target(path);
    ASSERT_TRUE(target) << path << ": " << target.error().message();
    EXPECT_EQ(target->type, std::optional<mode_t>(S_IFIFO)) << path;
    // fstat on the open write end gives the pipe's own identity, which shows the walk reached the
    // pipe rather than stopping at a link.
    EXPECT_EQ(target->identity, (FileIdentity{pipe_status.st_dev, pipe_status.st_ino})) << path;
    EXPECT_TRUE(target->through_kernel_link) << path;
  }
  ::close(ends[0]);
  ::close(ends[1]);
  // A file named below a kernel link to a directory.
  auto below = find_output_target("/proc/self/cwd/.");
  ASSERT_TRUE(below) << below.error().message();
  // /proc/self/cwd is a kernel link to the working directory, so "." below it is that directory.
  EXPECT_EQ(below->identity, identity_of("."));
  // A descriptor this process does not have open makes the kernel link fail with ENOENT instead of
  // yielding a new name.
  auto closed = find_output_target("/proc/self/fd/999999");
  ASSERT_FALSE(closed);
  EXPECT_EQ(vyr_support::error_chain_text(closed.error()), "No such file or directory (os error 2)");
  // A link elsewhere to a file is still walked by its text.
  auto plain = find_output_target("/proc/self/fd/../fd");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->through_kernel_link);
}

// Two outputs are one file when they are one existing file, or the same
// new names below one existing directory, however spelt.
TEST(OutputTarget, TheSameFileExistingOrNew) {
  helpers::ScopedDirectory scoped;
  const fs::path dir = scoped.path();
  fs::create_directory(dir / "sub");
  write_text(dir / "sub" / "F", "x");
  // A hard link is a second name for the same inode, so "hard" and "sub/F" share one identity and
  // one place.
  fs::create_hard_link(dir / "sub" / "F", dir / "hard");
  fs::create_symlink("sub", dir / "D");
  // A failed walk on either side counts as a different output.
  const auto same = [&](const std::string& a, const std::string& b) {
    auto ta = find_output_target(dir / a);
    auto tb = find_output_target(dir / b);
    if (!ta || !tb) return false;
    return place_of(*ta) == place_of(*tb);
  };
  // New names compare by the last existing directory plus the names' text: new/x and sub/new/x
  // differ in the directory, and new/x/y and new/x differ in the names. A directory never equals a
  // file inside it.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"sub/F", "hard", true},
      {"sub/F", "D/F", true},
      {"sub/F", "sub/G", false},
      {"sub/new", "D/new", true},
      {"sub/new", "sub/./new", true},
      {"sub/new", "sub/other", false},
      {"new/x", "D/../new/x", true},
      {"new/x", "sub/new/x", false},
      {"new/x", "new/y", false},
      {"new/x/y", "new/x", false},
      {"sub", "sub/F", false},
  };
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(same(a, b), expected) << a << " " << b;
  auto nested = find_output_target(dir / "new" / "x");
  ASSERT_TRUE(nested);
  // For new/x the last existing directory is dir itself, because new does not exist; for D/F it is
  // sub, reached through D.
  EXPECT_EQ(nested->existing_directory(), dir);
  EXPECT_EQ(nested->directory.identity, identity_of(dir));
  auto file = find_output_target(dir / "D" / "F");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->existing_directory(), dir / "sub");
  EXPECT_EQ(file->directory.identity, identity_of(dir / "sub"));
}

// The places of a target's file and of the directories above it, existing
// or still to be made, are those of the same names walked on their own.
TEST(OutputTarget, PlacesAboveAFile) {
  helpers::ScopedDirectory scoped;
  const fs::path dir = scoped.path();
  fs::create_directories(dir / "a" / "b");
  write_text(dir / "a" / "b" / "F", "x");
  fs::create_symlink("a/b", dir / "link");
  // A failed walk yields an empty place, so its comparison fails and is reported alongside the
  // EXPECT_TRUE.
  const auto place = [&](const fs::path& path) {
    auto target = find_output_target(path);
    EXPECT_TRUE(target) << path;
    return target ? place_of(*target) : OutputPlace{};
  };
  struct Case {
    fs::path file;
    size_t levels;
    fs::path directory;
  };
  // Levels count upward from the file. For a/x/y/new, where only a exists, level 1 is a/x/y, level
  // 2 is a/x, level 3 is a and level 4 is dir. link/x/new at level 1 is a/b/x, because the link is
  // resolved before any name above is placed.
  const Case cases[] = {
      // An existing file: its directory, that one's and so on.
      {dir / "a" / "b" / "F", 0, dir / "a" / "b" / "F"},
      {dir / "a" / "b" / "F", 1, dir / "a" / "b"},
      {dir / "a" / "b" / "F", 2, dir / "a"},
      {dir / "a" / "b" / "F", 3, dir},
      {dir / "link" / "F", 2, dir / "a"},
      // New names: below, at and above the last existing directory.
      {dir / "a" / "new", 1, dir / "a"},
      {dir / "a" / "new", 2, dir},
      {dir / "a" / "x" / "y" / "new", 1, dir / "a" / "x" / "y"},
      {dir / "a" / "x" / "y" / "new", 2, dir / "a" / "x"},
      {dir / "a" / "x" / "y" / "new", 3, dir / "a"},
      {dir / "a" / "x" / "y" / "new", 4, dir},
      {dir / "link" / "x" / "new", 1, dir / "a" / "b" / "x"},
  };
  for (const Case& c : cases) {
    auto target = find_output_target(c.file);
    ASSERT_TRUE(target) << c.file;
    EXPECT_EQ(place_above(*target, c.levels), place(c.directory)) << c.file << " " << c.levels;
  }
  // A new directory's place names it below the existing one.
  EXPECT_EQ(place(dir / "a" / "x" / "y"), (OutputPlace{*identity_of(dir / "a"), "x/y"}));
  EXPECT_NE(place(dir / "a" / "x" / "y"), place(dir / "a" / "y" / "x"));
  EXPECT_EQ(place(dir / "a" / "b"), (OutputPlace{*identity_of(dir / "a" / "b"), ""}));
}

// Links owned by other users: only root can make them.
class SharedDirectory : public ::testing::Test {
 protected:
  // The chmod sets 01777 exactly, because the mode create_directory gives passes through the
  // umask.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    shared_ = scoped_.path() / "shared";
    fs::create_directory(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    fs::create_directory(scoped_.path() / "private");
    write_text(scoped_.path() / "private" / "victim", "root's data");
  }

  // A link at `link` to `target`, owned by `owner`.
  void link_of(uid_t owner, const fs::path& target, const fs::path& link) {
    fs::create_symlink(target, link);
    // lchown changes the link itself, not the file it names, and the rule looks at the link's
    // owner.
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
  }

  fs::path victim() const { return scoped_.path() / "private" / "victim"; }

  helpers::ScopedDirectory scoped_;
  fs::path shared_;
};

// Builds the refusal text that find_output_target documents, so the tests compare whole messages.
std::string refusal(const fs::path& link, const std::string& owner, const fs::path& directory) {
  return fmt::format("symbolic link \"{}\" is owned by {} in the sticky, world-writable directory \"{}\"; it is not "
                     "followed",
                     link.string(), owner, directory.string());
}

TEST_F(SharedDirectory, AnotherUsersLinkIsRefused) {
  link_of(nobody, victim(), shared_ / "pkg.vyrexe");
  auto target = find_output_target(shared_ / "pkg.vyrexe");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().message(), refusal(shared_ / "pkg.vyrexe", "user \"nobody\"", shared_));
  // The victim's text is checked after the refusal to show that nothing reached it.
  EXPECT_EQ(text_in(victim()), "root's data");
}

TEST_F(SharedDirectory, AnOwnerWithoutANameIsShownByUid) {
  // 54321 stands for a uid with no name, so the message falls back to the uid form.
  link_of(54321, victim(), shared_ / "pkg.vyrexe");
  auto target = find_output_target(shared_ / "pkg.vyrexe");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().message(), refusal(shared_ / "pkg.vyrexe", "uid 54321", shared_));
}

TEST_F(SharedDirectory, LinksTheKernelFollowsAreFollowed) {
  // This user's own link.
  link_of(::geteuid(), victim(), shared_ / "mine");
  auto mine = find_output_target(shared_ / "mine");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->file, victim());
  // The directory owner's link, in a directory another user owns.
  const fs::path theirs = scoped_.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
  // The directory and the link both belong to nobody, and the rule follows the link because it is
  // the directory owner's, even though the walking user is root.
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
  link_of(nobody, victim(), theirs / "owners");
  auto owners = find_output_target(theirs / "owners");
  ASSERT_TRUE(owners) << owners.error().message();
  EXPECT_EQ(owners->file, victim());
  // Another user's link where the directory is not both sticky and
  // world-writable.
  for (mode_t mode : {mode_t{0777}, mode_t{01775}}) {
    // The mode is written in octal into the directory name, so each mode gets its own directory.
    const fs::path open = scoped_.path() / fmt::format("open-{:o}", mode);
    fs::create_directory(open);
    ASSERT_EQ(::chmod(open.c_str(), mode), 0);
    link_of(nobody, victim(), open / "link");
    auto followed = find_output_target(open / "link");
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->file, victim()) << fmt::format("{:o}", mode);
  }
}

// Each link is judged in the directory that holds it. The first link is root's, in the scoped
// directory, and is followed; the one it leads to, in shared, is refused, and the error names that
// second link.
TEST_F(SharedDirectory, EveryLinkOfTheWalkIsChecked) {
  // The first link is this user's, the second, in the shared directory,
  // another user's.
  link_of(nobody, victim(), shared_ / "planted");
  link_of(::geteuid(), shared_ / "planted", scoped_.path() / "mine");
  auto chain = find_output_target(scoped_.path() / "mine");
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().message(), refusal(shared_ / "planted", "user \"nobody\"", shared_));
  // A planted link to a directory, as a directory of the path.
  link_of(nobody, scoped_.path() / "private", shared_ / "dir");
  // A planted link used as a directory inside the path, not as the last name, is refused too.
  auto through = find_output_target(shared_ / "dir" / "victim");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), refusal(shared_ / "dir", "user \"nobody\"", shared_));
  EXPECT_EQ(text_in(victim()), "root's data");
}

}  // namespace output_target_test

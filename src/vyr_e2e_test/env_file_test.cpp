#include "vyr_e2e_test/env_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/temporary.hpp"

namespace {

using vyr_e2e_test::parse_env_text;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Loads the file from `start` and logs its warnings at once, as the entry
// does once logging is set up: the file applied, if any.
std::optional<std::filesystem::path> load_env_file(const std::filesystem::path& start) {
  const vyr_e2e_test::EnvLoad load = vyr_e2e_test::load_env_file(start);
  vyr_e2e_test::log_env_warnings(load.warnings);
  return load.applied;
}

TEST(EnvFile, ParsesCommonForms) {
  const auto text =
      parse_env_text("A=1\n\n# note\nexport B = two words \nC='x # y'\nD=\"a\\nb\\\"\"\nE=\nF=v # comment\n");
  EXPECT_EQ(text.entries,
            (Entries{{"A", "1"}, {"B", "two words"}, {"C", "x # y"}, {"D", "a\nb\""}, {"E", ""}, {"F", "v"}}));
  EXPECT_EQ(text.malformed_line, std::nullopt);
  EXPECT_EQ(parse_env_text("A=1\r\nB=2").entries, (Entries{{"A", "1"}, {"B", "2"}}));
}

TEST(EnvFile, MalformedLineEndsLoading) {
  for (const char* bad : {"no equals", "1A=x", "A-B=x", "=x", "Q=\"open", "Q='open", "Q=\"x\" tail", "Q=a\"b",
                          "Q=\"\\q\""}) {
    const auto text = parse_env_text(std::string("A=1\n\n") + bad + "\nB=2\n");
    EXPECT_EQ(text.entries, (Entries{{"A", "1"}})) << bad;
    EXPECT_EQ(text.malformed_line, 3u) << bad;
  }
}

// A NUL byte in a key or a value makes the line malformed rather than
// cutting the value short at it; one in a comment after a value is no part
// of it.
TEST(EnvFile, ANulByteInAKeyOrValueIsAMalformedLine) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    Entries entries;  // after A=1
  };
  const Case cases[] = {
      {"VYR_LOG_FORMAT=json\0x"s, {}},
      {"VYR_LOG_FORMAT=\0"s, {}},
      {"VYR_LOG_FORMAT='json\0x'"s, {}},
      {"VYR_LOG_FORMAT=\"json\0x\""s, {}},
      {"VYR_LOG\0FORMAT=json"s, {}},
      {"\0VYR_LOG_FORMAT=json"s, {}},
      {"VYR_LOG_FORMAT=json # \0x"s, {{"VYR_LOG_FORMAT", "json"}}},
      {"# VYR_LOG_FORMAT=json\0x"s, {}},
  };
  for (const Case& c : cases) {
    const auto text = parse_env_text("A=1\n" + c.line + "\nB=2\n");
    Entries expected = {{"A", "1"}};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    const bool malformed = c.entries.empty() && !c.line.starts_with('#');
    if (!malformed) expected.emplace_back("B", "2");
    EXPECT_EQ(text.entries, expected) << c.line;
    EXPECT_EQ(text.malformed_line, malformed ? std::optional<size_t>(2) : std::nullopt) << c.line;
  }
}

class EnvFileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vyr_support::testing::temporary_directory() / fmt::format("vyr-env-{}", ::getpid());
    std::filesystem::create_directories(root_ / "a" / "b");
    ::unsetenv("VYR_ENV_TEST_ONE");
    ::unsetenv("VYR_ENV_TEST_TWO");
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    ::unsetenv("VYR_ENV_TEST_ONE");
    ::unsetenv("VYR_ENV_TEST_TWO");
  }
  void write_env(const std::filesystem::path& dir, const std::string& text, mode_t mode = 0600) {
    std::ofstream(dir / ".env") << text;
    ::chmod((dir / ".env").c_str(), mode);
  }
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::filesystem::path root_;
};

TEST_F(EnvFileLoad, NearestAncestorFileWithoutOverriding) {
  write_env(root_, "VYR_ENV_TEST_ONE=far\n");
  write_env(root_ / "a", "VYR_ENV_TEST_ONE=near\nVYR_ENV_TEST_TWO=from-file\n");
  ::setenv("VYR_ENV_TEST_TWO", "already", 1);
  EXPECT_EQ(load_env_file(root_ / "a" / "b"), root_ / "a" / ".env");
  EXPECT_EQ(get("VYR_ENV_TEST_ONE"), "near");
  EXPECT_EQ(get("VYR_ENV_TEST_TWO"), "already");
}

// A malformed line, one with a NUL byte in its value among them, ends the
// loading with a warning naming the file and the line; the entries above
// it stay applied.
TEST_F(EnvFileLoad, MalformedLineKeepsEntriesAbove) {
  using namespace std::string_literals;
  for (const std::string& broken : {"broken line"s, "VYR_ENV_TEST_TWO=json\0x"s}) {
    ::unsetenv("VYR_ENV_TEST_ONE");
    write_env(root_ / "a" / "b", "VYR_ENV_TEST_ONE=kept\n\n" + broken + "\nVYR_ENV_TEST_TWO=lost\n");
    vyr_support::log::Capture capture(vyr_support::log::Level::Warn);
    EXPECT_TRUE(load_env_file(root_ / "a" / "b"));
    EXPECT_EQ(get("VYR_ENV_TEST_ONE"), "kept");
    EXPECT_EQ(get("VYR_ENV_TEST_TWO"), std::nullopt);
    const auto warned = capture.find("stopped reading environment file at a malformed line");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("path"), (root_ / "a" / "b" / ".env").string());
    EXPECT_EQ(warned[0].field_text("line"), "3");
  }
  write_env(root_ / "a" / "b", "VYR_ENV_TEST_ONE=whole\n");
  vyr_support::log::Capture capture(vyr_support::log::Level::Warn);
  EXPECT_TRUE(load_env_file(root_ / "a" / "b"));
  EXPECT_TRUE(capture.find("stopped reading environment file at a malformed line").empty());
}

TEST_F(EnvFileLoad, NoFileInTheTreeChangesNothing) {
  auto found = load_env_file(root_ / "a" / "b");
  EXPECT_TRUE(!found || !found->string().starts_with(root_.string()));
  EXPECT_EQ(get("VYR_ENV_TEST_ONE"), std::nullopt);
}

TEST_F(EnvFileLoad, WritableByOthersIsSkippedWithWarning) {
  for (mode_t mode : {mode_t{0620}, mode_t{0602}}) {
    write_env(root_ / "a", "VYR_ENV_TEST_ONE=planted\n", mode);
    vyr_support::log::Capture capture(vyr_support::log::Level::Warn);
    EXPECT_EQ(load_env_file(root_ / "a" / "b"), std::nullopt);
    EXPECT_EQ(get("VYR_ENV_TEST_ONE"), std::nullopt);
    auto warned = capture.find("skipped environment file of the user's own that the group or others may write");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("path"), (root_ / "a" / ".env").string());
  }
  write_env(root_ / "a", "VYR_ENV_TEST_ONE=mine\n", 0644);
  EXPECT_TRUE(load_env_file(root_ / "a" / "b"));
  EXPECT_EQ(get("VYR_ENV_TEST_ONE"), "mine");
}

// Another user's file is the file found: skipped, and the user's own file
// above it is not read either.
TEST_F(EnvFileLoad, OwnedByAnotherUserIsSkipped) {
  write_env(root_, "VYR_ENV_TEST_ONE=above\n");
  write_env(root_ / "a", "VYR_ENV_TEST_ONE=planted\n", 0644);
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  if (::chown((root_ / "a" / ".env").c_str(), other, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give the file to another user here";
  }
  vyr_support::log::Capture capture(vyr_support::log::Level::Warn);
  EXPECT_EQ(load_env_file(root_ / "a" / "b"), std::nullopt);
  EXPECT_EQ(get("VYR_ENV_TEST_ONE"), std::nullopt);
  EXPECT_EQ(capture.find("skipped environment file that another user owns").size(), 1u);
}

// Loading logs nothing itself: the file may set the log's own variables, so
// its warnings are kept, in the order met, and logged when asked, as
// warnings of this module with their fields.
TEST_F(EnvFileLoad, WarningsWaitUntilLogged) {
  write_env(root_ / "a", "VYR_ENV_TEST_ONE=kept\nbroken\n");
  vyr_support::log::Capture capture(vyr_support::log::Level::Trace);
  const vyr_e2e_test::EnvLoad load = vyr_e2e_test::load_env_file(root_ / "a" / "b");
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(load.applied, root_ / "a" / ".env");
  EXPECT_EQ(get("VYR_ENV_TEST_ONE"), "kept");
  ASSERT_EQ(load.warnings.size(), 1u);
  vyr_e2e_test::log_env_warnings(load.warnings);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vyr_support::log::Level::Warn);
  EXPECT_EQ(events[0].target, "vyr_e2e_test::env_file");
  EXPECT_EQ(events[0].message, "stopped reading environment file at a malformed line");
  EXPECT_EQ(events[0].field_text("path"), (root_ / "a" / ".env").string());
  EXPECT_EQ(events[0].field_text("line"), "2");
}

// What `check` returns when run in a child process that SIGALRM ends after
// ten seconds ("within 10 s: the child failed"): a file that blocks its
// reader holds it for ever, and then fails the test instead of holding the
// suite. Reading the file takes milliseconds; the bound leaves room for a
// busy machine.
std::string within_ten_seconds(const std::function<std::string()>& check) {
  return vyr_support::testing::in_child(
      [&] {
        ::alarm(10);
        return check();
      },
      "within 10 s");
}

// The outcome of loading from root_/a/b as one line: the file applied or
// "none", VYR_ENV_TEST_ONE's value or "unset", and each warning with its
// fields.
std::string load_outcome(const std::filesystem::path& start) {
  vyr_support::log::Capture capture(vyr_support::log::Level::Warn);
  const auto applied = load_env_file(start);
  const char* value = std::getenv("VYR_ENV_TEST_ONE");
  std::string outcome = fmt::format("{} {}", applied ? applied->string() : "none", value ? value : "unset");
  for (const char* message : {"skipped environment file that is not a regular file",
                              "skipped environment file that cannot be read",
                              "skipped environment file that another user owns",
                              "skipped environment file of the user's own that the group or others may write",
                              "stopped reading environment file at a malformed line"}) {
    for (const auto& event : capture.find(message)) {
      outcome += fmt::format("; {} path={}", message, event.field_text("path").value_or("(none)"));
      for (const char* field : {"kind", "reason"}) {
        if (const auto text = event.field_text(field)) outcome += fmt::format(" {}={}", field, *text);
      }
    }
  }
  return outcome;
}

// Whatever ".env" is when it is not a regular file of the user's own, it
// is the file found: the load ends at once, applies nothing, not even the
// user's own file above it, and says why. A dangling link is a file found
// that cannot be read. A directory of that name is no file: the search
// passes over it without a word and applies the file above.
TEST_F(EnvFileLoad, AnythingButTheUsersRegularFileIsSkippedWithoutWaiting) {
  const std::filesystem::path env = root_ / "a" / ".env";
  const std::string path = env.string();
  const std::string above = (root_ / ".env").string() + " above";
  const std::string not_regular = "skipped environment file that is not a regular file path=" + path;
  const std::string unreadable = "skipped environment file that cannot be read path=" + path;
  // Exactly the limit, with the variable in its first line.
  const std::string at_limit = [] {
    std::string text = "VYR_ENV_TEST_ONE=at-limit\n#";
    text += std::string((std::size_t{1} << 20) - text.size() - 1, 'x');
    return text + "\n";
  }();
  struct Case {
    const char* label;
    std::function<void()> prepare;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0); }, "none unset; " + not_regular + " kind=a FIFO"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", env); },
       "none unset; " + not_regular + " kind=a character device"},
      {"a link loop", [&] { std::filesystem::create_symlink(".env", env); },
       "none unset; " + unreadable + " reason=Too many levels of symbolic links (os error 40)"},
      {"one byte past the limit", [&] { write_env(root_ / "a", at_limit + "#"); },
       fmt::format("none unset; {} reason=\"{}\" is larger than 1048576 bytes, the most a .env file can hold",
                   unreadable, path)},
      {"the user's own file that others may write", [&] { write_env(root_ / "a", "VYR_ENV_TEST_ONE=open\n", 0602); },
       "none unset; skipped environment file of the user's own that the group or others may write path=" + path},
      {"a dangling link", [&] { std::filesystem::create_symlink("missing", env); },
       "none unset; " + unreadable + " reason=No such file or directory (os error 2)"},
      {"a dangling link into a missing directory", [&] { std::filesystem::create_symlink("missing/.env", env); },
       "none unset; " + unreadable + " reason=No such file or directory (os error 2)"},
      {"exactly the limit", [&] { write_env(root_ / "a", at_limit); }, path + " at-limit"},
      {"a directory", [&] { std::filesystem::create_directory(env); }, above},
      {"a link to a directory", [&] { std::filesystem::create_directory_symlink(root_ / "a" / "b", env); }, above},
      {"nothing", [] {}, above},
  };
  for (const Case& c : cases) {
    write_env(root_, "VYR_ENV_TEST_ONE=above\n");
    c.prepare();
    EXPECT_EQ(within_ten_seconds([&] { return load_outcome(root_ / "a" / "b"); }), c.outcome) << c.label;
    std::filesystem::remove_all(env);
    std::filesystem::remove(root_ / ".env");
  }
}

// As root, another user's link in a sticky, world-writable directory is not
// followed, even to a file of the user's own; the user's own link there is.
TEST_F(EnvFileLoad, AnotherUsersLinkInASharedDirectoryIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  write_env(root_, "VYR_ENV_TEST_ONE=mine\n");
  const std::filesystem::path env = root_ / "a" / ".env";
  ASSERT_EQ(::chmod((root_ / "a").c_str(), 01777), 0);
  std::filesystem::create_symlink(root_ / ".env", env);
  ASSERT_EQ(::lchown(env.c_str(), 65534, 65534), 0);
  EXPECT_EQ(within_ten_seconds([&] { return load_outcome(root_ / "a" / "b"); }),
            fmt::format("none unset; skipped environment file that cannot be read path={0} reason=symbolic link "
                        "\"{0}\" is owned by user \"nobody\" in the sticky, world-writable directory \"{1}\"; it "
                        "is not followed",
                        env.string(), (root_ / "a").string()));
  ASSERT_EQ(::lchown(env.c_str(), 0, 0), 0);
  EXPECT_EQ(within_ten_seconds([&] { return load_outcome(root_ / "a" / "b"); }), env.string() + " mine");
}

}  // namespace

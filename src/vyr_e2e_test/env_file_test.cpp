#include "vyr_e2e_test/env_file.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vyr_support/log.hpp"

namespace {

using vyr_e2e_test::load_env_file;
using vyr_e2e_test::parse_env_text;
using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(EnvFile, ParsesCommonForms) {
  EXPECT_EQ(parse_env_text("A=1\n\n# note\nexport B = two words \nC='x # y'\nD=\"a\\nb\\\"\"\nE=\nF=v # comment\n"),
            (Entries{{"A", "1"}, {"B", "two words"}, {"C", "x # y"}, {"D", "a\nb\""}, {"E", ""}, {"F", "v"}}));
  EXPECT_EQ(parse_env_text("A=1\r\nB=2"), (Entries{{"A", "1"}, {"B", "2"}}));
}

TEST(EnvFile, MalformedLineEndsLoading) {
  for (const char* bad : {"no equals", "1A=x", "A-B=x", "=x", "Q=\"open", "Q='open", "Q=\"x\" tail", "Q=a\"b",
                          "Q=\"\\q\""}) {
    EXPECT_EQ(parse_env_text(std::string("A=1\n") + bad + "\nB=2\n"), (Entries{{"A", "1"}})) << bad;
  }
}

class EnvFileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / fmt::format("vyr-env-{}", ::getpid());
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

TEST_F(EnvFileLoad, MalformedLineKeepsEntriesAbove) {
  write_env(root_ / "a" / "b", "VYR_ENV_TEST_ONE=kept\nbroken line\nVYR_ENV_TEST_TWO=lost\n");
  EXPECT_TRUE(load_env_file(root_ / "a" / "b"));
  EXPECT_EQ(get("VYR_ENV_TEST_ONE"), "kept");
  EXPECT_EQ(get("VYR_ENV_TEST_TWO"), std::nullopt);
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
    auto warned = capture.find("skipped environment file that another user owns or may write");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("path"), (root_ / "a" / ".env").string());
  }
  write_env(root_ / "a", "VYR_ENV_TEST_ONE=mine\n", 0644);
  EXPECT_TRUE(load_env_file(root_ / "a" / "b"));
  EXPECT_EQ(get("VYR_ENV_TEST_ONE"), "mine");
}

TEST_F(EnvFileLoad, OwnedByAnotherUserIsSkipped) {
  write_env(root_ / "a", "VYR_ENV_TEST_ONE=planted\n", 0644);
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  if (::chown((root_ / "a" / ".env").c_str(), other, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give the file to another user here";
  }
  EXPECT_EQ(load_env_file(root_ / "a" / "b"), std::nullopt);
  EXPECT_EQ(get("VYR_ENV_TEST_ONE"), std::nullopt);
}

// What `check` returns when run in a child process that must end within ten
// seconds, or "did not end within 10 s": a file that blocks its reader holds
// it for ever, and then fails the test instead of holding the suite. Reading
// the file takes milliseconds; the bound leaves room for a busy machine.
std::string within_ten_seconds(const std::function<std::string()>& check) {
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    const std::string result = check();
    const bool sent = ::write(channel[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(channel[1]);
  std::string result = "did not end within 10 s";
  pollfd ready{channel[0], POLLIN, 0};
  if (::poll(&ready, 1, 10000) > 0) {
    result.clear();
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
  }
  ::close(channel[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return result;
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
                              "skipped environment file that another user owns or may write"}) {
    for (const auto& event : capture.find(message)) {
      outcome += fmt::format("; {} path={}", message, event.field_text("path").value_or("(none)"));
      for (const char* field : {"kind", "reason"}) {
        if (const auto text = event.field_text(field)) outcome += fmt::format(" {}={}", field, *text);
      }
    }
  }
  return outcome;
}

// Whatever ".env" is when it is not a regular file of the user's own, the
// load ends at once, applies nothing and says why; a dangling link is no
// file, and the search goes on above it.
TEST_F(EnvFileLoad, AnythingButTheUsersRegularFileIsSkippedWithoutWaiting) {
  const std::filesystem::path env = root_ / "a" / ".env";
  const std::string path = env.string();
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
      {"a directory", [&] { std::filesystem::create_directory(env); },
       "none unset; " + not_regular + " kind=a directory"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", env); },
       "none unset; " + not_regular + " kind=a character device"},
      {"a link loop", [&] { std::filesystem::create_symlink(".env", env); },
       "none unset; " + unreadable + " reason=Too many levels of symbolic links (os error 40)"},
      {"one byte past the limit", [&] { write_env(root_ / "a", at_limit + "#"); },
       fmt::format("none unset; {} reason=\"{}\" is larger than 1048576 bytes, the most a .env file can hold",
                   unreadable, path)},
      {"exactly the limit", [&] { write_env(root_ / "a", at_limit); }, path + " at-limit"},
      {"a dangling link, below a file", [&] {
         std::filesystem::create_symlink("missing", env);
         write_env(root_, "VYR_ENV_TEST_ONE=above\n");
       }, (root_ / ".env").string() + " above"},
  };
  for (const Case& c : cases) {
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

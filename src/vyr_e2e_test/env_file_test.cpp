#include "vyr_e2e_test/env_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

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

}  // namespace

/*
 * Checks the temporary-name helpers against each other and against a real directory.
 * `temporary_name` and `temporary_owner` are tested as a round trip and over a table of near-miss
 * names. The sweep test fills a scoped directory with temporaries of a reaped process, of live
 * ones and of look-alike names, then compares what `remove_stale_temporaries` returns with what
 * stays on disk.
 */
#include "vyr_e2e_test/temporary_file.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "vyr_e2e_test/testing.hpp"

namespace temporary_file_test {

using namespace vyr_e2e_test;
namespace helpers = vyr_e2e_test::testing;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  // The child exits at once and the parent reaps it with `waitpid`, so the returned id names no
  // running process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(TemporaryFile, NameCarriesTheFinalNameProcessAndCounter) {
  // The name is the final name with a dot before it, then ".4242-7.partial".
  EXPECT_EQ(temporary_name("app.vyrexe", 4242, 7), ".app.vyrexe.4242-7.partial");
  EXPECT_EQ(temporary_owner(temporary_name("app.vyrexe", 4242, 7), "app.vyrexe"), 4242);
}

TEST(TemporaryFile, OwnerOnlyOfAnExactTemporaryName) {
  struct Case {
    std::string_view entry;
    std::string_view name;
    std::optional<pid_t> owner;
  };
  const Case cases[] = {
      {".app.vyrexe.123-0.partial", "app.vyrexe", 123},
      {".app.vyrexe.1-45.partial", "app.vyrexe", 1},
      {".app.vyrexe.2147483647-0.partial", "app.vyrexe", 2147483647},
      {".app.vyrexe.2147483648-0.partial", "app.vyrexe", std::nullopt},  // beyond any process id
      {".app.vyrexe.123-18446744073709551615.partial", "app.vyrexe", 123},
      {".app.vyrexe.123-18446744073709551616.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.0-0.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.0123-0.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.123-01.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.-1-0.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.+1-0.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.12a-0.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.123-0-1.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.123.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.123-.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.-0.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe..partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.123-0.partial.old", "app.vyrexe", std::nullopt},
      {".app.vyrexe.123-0.partia", "app.vyrexe", std::nullopt},
      {"app.vyrexe.123-0.partial", "app.vyrexe", std::nullopt},
      {"..app.vyrexe.123-0.partial", "app.vyrexe", std::nullopt},
      {".app.vyrexe.123-0.partial", "app", std::nullopt},  // another final name's
      {".app.123-0.partial", "app.vyrexe", std::nullopt},
      {".app.123-0.partial", "app", 123},
  };
  // Streaming the entry and name makes a failure show which of the many rows broke.
  for (const Case& c : cases) EXPECT_EQ(temporary_owner(c.entry, c.name), c.owner) << c.entry << " of " << c.name;
}

TEST(TemporaryFile, SweepRemovesOnlyTheEndedProcessesTemporariesOfThatName) {
  helpers::ScopedDirectory dir;
  const pid_t ended = ended_process();
  // This test's own process is alive for the whole test, so its temporary must stay.
  const pid_t live = ::getpid();
  const std::string stale0 = temporary_name("app.vyrexe", ended, 0);
  const std::string stale17 = temporary_name("app.vyrexe", ended, 17);
  const std::vector<std::string> kept_files = {
      "app.vyrexe",
      temporary_name("app.vyrexe", live, 0),
      temporary_name("app.vyrexe", 1, 0),  // init is always alive
      temporary_name("other.vyrexe", ended, 0),
      temporary_name("app", ended, 0),
      temporary_name("app.vyrexe", ended, 0) + ".old",
      fmt::format(".app.vyrexe.0{}-0.partial", ended),
  };
  // Each kept file holds "kept", so the symlink's target can be checked for its bytes afterwards.
  for (const auto& name : kept_files) std::ofstream(dir.path() / name) << "kept";
  for (const auto& name : {stale0, stale17}) std::ofstream(dir.path() / name) << "stale";
  // Names that match but are not files the writer makes: a directory and a
  // link (whose target must survive too).
  const std::string stale_directory = temporary_name("app.vyrexe", ended, 3);
  const std::string stale_link = temporary_name("app.vyrexe", ended, 4);
  std::filesystem::create_directory(dir.path() / stale_directory);
  // The link points at "app.vyrexe"; removing its target instead of the link would show up in the
  // bytes check below.
  std::filesystem::create_symlink("app.vyrexe", dir.path() / stale_link);

  auto removed = remove_stale_temporaries(dir.path() / "app.vyrexe");
  // Directory iteration order is not fixed, so both sides are sorted before comparing.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::filesystem::path>{dir.path() / stale0, dir.path() / stale17}));
  std::vector<std::string> expected = kept_files;
  expected.push_back(stale_directory);
  // The directory and the link match the name pattern of a dead process, yet stay because neither
  // is a regular file.
  expected.push_back(stale_link);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(helpers::entry_names(dir.path()), expected);
  EXPECT_EQ(helpers::file_bytes(dir.path() / "app.vyrexe"), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

TEST(TemporaryFile, SweepOfAMissingDirectoryRemovesNothing) {
  helpers::ScopedDirectory dir;
  // A parent directory that does not exist makes the sweep return an empty list rather than fail.
  EXPECT_TRUE(remove_stale_temporaries(dir.path() / "missing" / "app.vyrexe").empty());
}

}  // namespace temporary_file_test

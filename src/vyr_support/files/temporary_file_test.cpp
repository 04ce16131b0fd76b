#include "vyr_support/files/temporary_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyr_support/files/liveness_lock.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/maker_process.hpp"

namespace temporary_file_test {

using namespace vyr_support::files;
namespace helpers = vyr_support::testing;

using helpers::ended_process;
using helpers::HeldLock;
using helpers::MakerProcess;

TEST(TemporaryFile, NameCarriesTheFinalNameProcessAndCounter) {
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
  for (const Case& c : cases) EXPECT_EQ(temporary_owner(c.entry, c.name), c.owner) << c.entry << " of " << c.name;
}

TEST(TemporaryFile, SweepRemovesOnlyTheEndedProcessesTemporariesOfThatName) {
  helpers::ScopedDirectory dir;
  const pid_t ended = ended_process();
  const pid_t live = ::getpid();
  // Whose lock is free: ended, whatever process id the name carries (a
  // live one's here too, as a name from another PID namespace may).
  const std::vector<std::string> stale = {
      temporary_name("app.vyrexe", ended, 0),
      temporary_name("app.vyrexe", ended, 17),
      temporary_name("app.vyrexe", live, 1),
      temporary_name("app.vyrexe", 1, 0),
  };
  // Whose lock is held: live, whatever process id the name carries.
  const std::string held_live = temporary_name("app.vyrexe", live, 0);
  const std::string held_ended = temporary_name("app.vyrexe", ended, 5);
  const std::vector<std::string> kept_files = {
      "app.vyrexe",
      held_live,
      held_ended,
      temporary_name("other.vyrexe", ended, 0),
      temporary_name("app", ended, 0),
      temporary_name("app.vyrexe", ended, 0) + ".old",
      fmt::format(".app.vyrexe.0{}-0.partial", ended),
  };
  for (const auto& name : kept_files) std::ofstream(dir.path() / name) << "kept";
  for (const auto& name : stale) std::ofstream(dir.path() / name) << "stale";
  const HeldLock live_lock(dir.path() / held_live);
  const HeldLock ended_lock(dir.path() / held_ended);
  // Names that match but are not files the writer makes: a directory and a
  // link (whose target must survive too).
  const std::string stale_directory = temporary_name("app.vyrexe", ended, 3);
  const std::string stale_link = temporary_name("app.vyrexe", ended, 4);
  std::filesystem::create_directory(dir.path() / stale_directory);
  std::filesystem::create_symlink("app.vyrexe", dir.path() / stale_link);

  vyr_support::log::Capture capture;
  auto removed = remove_stale_temporaries(dir.path() / "app.vyrexe");
  std::sort(removed.begin(), removed.end());
  std::vector<std::filesystem::path> expected_removed;
  for (const auto& name : stale) expected_removed.push_back(dir.path() / name);
  std::sort(expected_removed.begin(), expected_removed.end());
  EXPECT_EQ(removed, expected_removed);
  std::vector<std::string> logged;
  for (const auto& event : capture.find("removed the temporary output file of an ended process")) {
    logged.push_back(event.field_text("path").value_or(""));
  }
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{expected_removed.begin(), expected_removed.end()}));
  std::vector<std::string> expected = kept_files;
  expected.push_back(stale_directory);
  expected.push_back(stale_link);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(helpers::entry_names(dir.path()), expected);
  EXPECT_EQ(helpers::file_bytes(dir.path() / "app.vyrexe"), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

// A temporary whose writer runs stays through sweeps, the writer here, in
// a PID namespace of its own (root only can make one), or one whose name
// carries a process id that ended here; once the writer is killed, the
// next sweep removes it.
TEST(TemporaryFile, ATemporaryLivesUntilItsWriterEndsWhereverItRuns) {
  helpers::ScopedDirectory dir;
  const helpers::OpenedDirectory opened(dir.path());
  const int directory = opened.fd();
  const pid_t ended = ended_process();
  struct Case {
    const char* what;
    MakerProcess::Namespace where;
    bool own_id;
  };
  const Case cases[] = {
      {"here", MakerProcess::Namespace::Shared, true},
      {"in a PID namespace of its own", MakerProcess::Namespace::Own, true},
      {"under an ended process id", MakerProcess::Namespace::Shared, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.where == MakerProcess::Namespace::Own && ::geteuid() != 0) continue;
    MakerProcess writer([&] {
      const std::string name = temporary_name("app.vyrexe", c.own_id ? ::getpid() : ended, 0);
      return create_locked_file(directory, name, 0666) ? name : std::string("failed");
    }, c.where);
    ASSERT_TRUE(temporary_owner(writer.made(), "app.vyrexe")) << writer.made();
    if (c.where == MakerProcess::Namespace::Own) {
      EXPECT_EQ(temporary_owner(writer.made(), "app.vyrexe"), 1);
    }
    for (int sweep = 0; sweep < 2; ++sweep) EXPECT_TRUE(remove_stale_temporaries(dir.path() / "app.vyrexe").empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / writer.made()));
    writer.kill();
    EXPECT_EQ(remove_stale_temporaries(dir.path() / "app.vyrexe"),
              std::vector<std::filesystem::path>{dir.path() / writer.made()});
    EXPECT_TRUE(helpers::entry_names(dir.path()).empty());
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root; the other cases ran";
}

// Anyone who may write a directory may leave a file of a temporary's name
// in it: the sweep removes only the running user's own, root's as any
// other user's, and leaves another user's file with its bytes. Checked
// both ways, in a directory every user may write and that is not sticky:
// as nobody beside root's file, and as root beside nobody's.
TEST(TemporaryFile, SweepRemovesOnlyTheRunningUsersOwnTemporaries) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t nobody = 65534;
  helpers::ScopedDirectory dir(helpers::reachable_place(nobody));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const pid_t ended = ended_process();
  const std::filesystem::path roots = dir.path() / temporary_name("app.vyrexe", ended, 0);
  const std::filesystem::path nobodys = dir.path() / temporary_name("app.vyrexe", ended, 1);
  const auto leave = [](const std::filesystem::path& path, uid_t owner) {
    std::ofstream(path) << "data";
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  };
  const auto sweep = [&] {
    std::string names;
    for (const auto& path : remove_stale_temporaries(dir.path() / "app.vyrexe")) names += path.filename().string() + ";";
    return names;
  };
  leave(roots, 0);
  leave(nobodys, nobody);
  EXPECT_EQ(helpers::as_user(nobody, sweep), nobodys.filename().string() + ";");
  EXPECT_EQ(helpers::file_bytes(roots), (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
  leave(nobodys, nobody);
  EXPECT_EQ(sweep(), roots.filename().string() + ";");
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{nobodys.filename().string()});
  EXPECT_EQ(helpers::file_bytes(nobodys), (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
}

// A name of up to 214 bytes keeps today's form; a longer one is cut to a
// prefix and a hash of the whole name, so that the temporary of the largest
// process id and counter still fits 255 bytes, and two long names that
// share their prefix still have temporaries of their own.
TEST(TemporaryFile, LongNamesAreShortenedToFitTheLimit) {
  const pid_t largest_pid = 2147483647;
  const uint64_t largest_counter = 18446744073709551615u;
  const std::string whole(214, 'a');
  EXPECT_EQ(temporary_name(whole, largest_pid, largest_counter),
            "." + whole + ".2147483647-18446744073709551615.partial");
  EXPECT_EQ(temporary_name(whole, largest_pid, largest_counter).size(), 255u);
  for (size_t length : {size_t{215}, size_t{236}, size_t{255}}) {
    const std::string name(length, 'a');
    const std::string longest = temporary_name(name, largest_pid, largest_counter);
    EXPECT_EQ(longest.size(), 255u) << length;
    EXPECT_TRUE(longest.starts_with("." + std::string(197, 'a') + "~")) << longest;
    EXPECT_EQ(temporary_owner(longest, name), largest_pid) << length;
    EXPECT_EQ(temporary_owner(temporary_name(name, 12, 3), name), 12) << length;
  }
  const std::string one = std::string(240, 'b') + "1";
  const std::string two = std::string(240, 'b') + "2";
  EXPECT_NE(temporary_name(one, 12, 0), temporary_name(two, 12, 0));
  EXPECT_EQ(temporary_owner(temporary_name(one, 12, 0), two), std::nullopt);
  EXPECT_EQ(temporary_owner(temporary_name(one, 12, 0), one), 12);
}

TEST(TemporaryFile, SweepFindsTheTemporariesOfLongNames) {
  helpers::ScopedDirectory dir;
  const pid_t ended = ended_process();
  const std::string name = std::string(245, 'p') + ".vyrexe";
  const std::string other = std::string(245, 'p') + ".vyrexf";
  const std::string stale = temporary_name(name, ended, 0);
  const std::vector<std::string> kept = {name, temporary_name(name, ::getpid(), 0), temporary_name(other, ended, 0)};
  for (const auto& entry : kept) std::ofstream(dir.path() / entry) << "kept";
  const HeldLock live(dir.path() / kept[1]);
  std::ofstream(dir.path() / stale) << "stale";
  EXPECT_EQ(remove_stale_temporaries(dir.path() / name), std::vector<std::filesystem::path>{dir.path() / stale});
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(helpers::entry_names(dir.path()), expected);
}

TEST(TemporaryFile, SweepOfAMissingDirectoryRemovesNothing) {
  helpers::ScopedDirectory dir;
  EXPECT_TRUE(remove_stale_temporaries(dir.path() / "missing" / "app.vyrexe").empty());
}

}  // namespace temporary_file_test

#include "vyr_support/files/output_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>
#include <thread>

#include "vyr_support/files/error.hpp"
#include "vyr_support/files/temporary_file.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/left_processes.hpp"

namespace output_file_test {

using namespace vyr_support::files;
namespace helpers = vyr_support::testing;

std::string text_in(const std::filesystem::path& path) {
  const auto bytes = helpers::file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

OutputWriter writes(std::string text) {
  return [text = std::move(text)](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    out << text;
    return {};
  };
}

// Where each case's path sits and what must hold afterwards.
struct PathCase {
  std::string label;
  std::function<void(const std::filesystem::path& dir)> prepare;
  std::string path;                      // relative to the directory
  std::string file;                      // the regular file that gets the bytes
  std::vector<std::string> links;        // link name and the target text it keeps
  std::vector<std::string> names;        // what the directory holds afterwards
};

void link(const std::filesystem::path& dir, const std::string& name, const std::string& target) {
  std::filesystem::create_symlink(target, dir / name);
}

TEST(OutputFile, EachKindOfPathIsWrittenWhereItLeads) {
  const std::vector<PathCase> cases = {
      {"new name", [](const auto&) {}, "app.vyrexe", "app.vyrexe", {}, {"app.vyrexe"}},
      {"regular file", [](const auto& d) { std::ofstream(d / "app.vyrexe") << std::string(5000, 'o'); },
       "app.vyrexe", "app.vyrexe", {}, {"app.vyrexe"}},
      {"link", [](const auto& d) {
         std::ofstream(d / "F") << "old bytes";
         link(d, "L", "F");
       }, "L", "F", {"L", "F"}, {"F", "L"}},
      {"link chain", [](const auto& d) {
         std::ofstream(d / "F") << "old bytes";
         link(d, "M", "F");
         link(d, "L", "M");
       }, "L", "F", {"L", "M", "M", "F"}, {"F", "L", "M"}},
      {"dangling link", [](const auto& d) { link(d, "L", "F"); }, "L", "F", {"L", "F"}, {"F", "L"}},
      {"link into another directory", [](const auto& d) {
         std::filesystem::create_directory(d / "sub");
         std::ofstream(d / "sub" / "F") << "old bytes";
         link(d, "L", "sub/F");
       }, "L", "sub/F", {"L", "sub/F"}, {"L", "sub"}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    helpers::ScopedDirectory dir;
    c.prepare(dir.path());
    ASSERT_TRUE(write_output_file(dir.path() / c.path, writes("the new package")));
    struct stat status{};
    ASSERT_EQ(::lstat((dir.path() / c.file).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(text_in(dir.path() / c.file), "the new package");
    EXPECT_EQ(text_in(dir.path() / c.path), "the new package");  // read back through the path itself
    for (size_t i = 0; i < c.links.size(); i += 2) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / c.links[i])) << c.links[i];
      EXPECT_EQ(std::filesystem::read_symlink(dir.path() / c.links[i]), c.links[i + 1]);
    }
    EXPECT_EQ(helpers::entry_names(dir.path()), c.names) << "no temporary left";
  }
}

// The temporary sits beside the file it becomes, so the rename stays within
// one directory (and one file system), and that directory is swept.
TEST(OutputFile, ALinksTemporaryIsBesideItsTarget) {
  helpers::ScopedDirectory dir;
  std::filesystem::create_directory(dir.path() / "sub");
  link(dir.path(), "L", "sub/F");
  std::vector<std::string> during_write;
  auto written = write_output_file(dir.path() / "L", [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    during_write = helpers::entry_names(dir.path() / "sub");
    out << "bytes";
    return {};
  });
  ASSERT_TRUE(written);
  ASSERT_EQ(during_write.size(), 1u);
  EXPECT_EQ(temporary_owner(during_write[0], "F"), ::getpid()) << during_write[0];
  EXPECT_EQ(helpers::entry_names(dir.path() / "sub"), std::vector<std::string>{"F"});
}

TEST(OutputFile, StaleTemporariesOfTheTargetAreSweptBeforeTheWrite) {
  helpers::ScopedDirectory dir;
  const pid_t child = helpers::ended_process();
  std::filesystem::create_directory(dir.path() / "sub");
  link(dir.path(), "L", "sub/F");
  std::ofstream(dir.path() / "sub" / temporary_name("F", child, 0)) << "stale";
  std::ofstream(dir.path() / temporary_name("L", child, 0)) << "not the target's";
  ASSERT_TRUE(write_output_file(dir.path() / "L", writes("bytes")));
  EXPECT_EQ(helpers::entry_names(dir.path() / "sub"), std::vector<std::string>{"F"});
  EXPECT_EQ(helpers::entry_names(dir.path()), (std::vector<std::string>{temporary_name("L", child, 0), "L", "sub"}));
}

// While one write of a path is under way, its temporary holds its lock:
// another process's write of the same path, its sweep first, leaves it, and
// both finish, the later one's bytes in place. A temporary whose writer
// ended, whatever process id its name carries, is swept by the first
// write, once.
TEST(OutputFile, ALiveWritersTemporarySurvivesAnotherWriteOfThePath) {
  helpers::ScopedDirectory dir;
  const std::filesystem::path file = dir.path() / "F";
  std::ofstream(dir.path() / temporary_name("F", 1, 0)) << "ended";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // The other writer, started before this process's write takes its
  // cleanup's lock: it waits for the word, then writes the path.
  const pid_t other = helpers::fork_child([&] {
    char word = 0;
    if (::read(go[0], &word, 1) != 1) return 2;
    return write_output_file(file, writes("other")) ? 0 : 1;
  });
  ::close(go[0]);
  std::vector<std::string> during;
  vyr_support::log::Capture capture;
  int other_status = -1;
  auto written = write_output_file(file, [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    out << "this";
    (void)!::write(go[1], "w", 1);
    ::waitpid(other, &other_status, 0);
    during = helpers::entry_names(dir.path());
    return {};
  });
  ::close(go[1]);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(other_status, 0);
  ASSERT_EQ(during.size(), 2u) << "F and this write's temporary";
  EXPECT_EQ(temporary_owner(during[0], "F"), ::getpid()) << during[0];
  EXPECT_EQ(during[1], "F");
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"F"});
  EXPECT_EQ(helpers::file_bytes(file), (std::vector<uint8_t>{'t', 'h', 'i', 's'}));
  EXPECT_EQ(capture.find("removed the temporary output file of an ended process").size(), 1u);
}

// Names of this process's id that are taken (a process of the same id in
// another PID namespace writes there too) are passed over: the write takes
// the next free name and leaves what is at the taken ones.
TEST(OutputFile, TakenTemporaryNamesArePassedOver) {
  helpers::ScopedDirectory dir;
  const std::filesystem::path file = dir.path() / "F";
  std::string first;
  ASSERT_TRUE(write_output_file(file, [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    first = helpers::entry_names(dir.path()).at(0);
    out << "first";
    return {};
  }));
  // The counter after the first write's, read back from its name.
  const std::string counter_text = first.substr(first.rfind('-') + 1, first.size() - first.rfind('-') - 1 - 8);
  const uint64_t next = std::stoull(counter_text) + 1;
  std::vector<std::string> taken;
  for (uint64_t counter = next; counter < next + 8; ++counter) {
    taken.push_back(temporary_name("F", ::getpid(), counter));
    std::filesystem::create_directory(dir.path() / taken.back());
  }
  std::string used;
  ASSERT_TRUE(write_output_file(file, [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    for (const std::string& name : helpers::entry_names(dir.path())) {
      if (name != "F" && std::find(taken.begin(), taken.end(), name) == taken.end()) used = name;
    }
    out << "second";
    return {};
  }));
  EXPECT_EQ(used, temporary_name("F", ::getpid(), next + 8));
  EXPECT_EQ(helpers::file_bytes(file), (std::vector<uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}));
  for (const std::string& name : taken) EXPECT_TRUE(std::filesystem::is_directory(dir.path() / name)) << name;
}

TEST(OutputFile, AFifoIsWrittenInPlace) {
  helpers::ScopedDirectory dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading and writing, the FIFO has a reader from the start (the
  // write's open does not wait) and never reports an end: the reader takes
  // the package's length, or stops after a second without data.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::string package(300000, 'p');  // beyond a pipe's buffer
  std::string received;
  std::thread reader([&] {
    char buffer[1 << 16];
    pollfd ready{fd, POLLIN, 0};
    while (received.size() < package.size() && ::poll(&ready, 1, 1000) > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
    }
  });
  auto written = write_output_file(fifo, writes(package));
  reader.join();
  ::close(fd);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(received == package) << received.size() << " bytes received";
  struct stat status{};
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"pipe"});
}

TEST(OutputFile, PathsThatCannotHoldTheFileFail) {
  helpers::ScopedDirectory dir;
  link(dir.path(), "loop", "loop");
  std::filesystem::create_directory(dir.path() / "directory");
  link(dir.path(), "to-directory", "directory");
  const std::string directory_refusal =
      fmt::format("\"{}\" is a directory, not a regular file, a device or a FIFO", (dir.path() / "directory").string());
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {"loop", "Too many levels of symbolic links (os error 40)"},
      // No write opens a directory or a socket: refused before any open.
      {"directory", directory_refusal},
      {"to-directory", directory_refusal},
      {"missing/app.vyrexe", "No such file or directory (os error 2)"},
      {"missing/", "Is a directory (os error 21)"},
      {"directory/", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    const auto path = dir.path() / c.path;
    auto written = write_output_file(path, writes("bytes"));
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(vyr_support::error_report(written.error()),
              fmt::format("Error: create {}\n\nCaused by:\n    {}", path.string(), c.cause));
  }
  EXPECT_EQ(helpers::entry_names(dir.path()), (std::vector<std::string>{"directory", "loop", "to-directory"}));
  EXPECT_TRUE(helpers::entry_names(dir.path() / "directory").empty());
}

// A writer that does not look at its stream: a write the stream saw fail
// still fails the output, under its context, and leaves the earlier file.
TEST(OutputFile, AWriteTheStreamSawFailIsAFailure) {
  helpers::ScopedDirectory dir;
  const auto path = dir.path() / "report";
  std::ofstream(path) << "earlier report";
  std::expected<void, vyr_support::AnyError> written;
  {
    helpers::FileSizeLimit limit(1000);
    written = write_output_file(path, writes(std::string(1 << 20, 'r')));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(vyr_support::error_report(written.error()),
            fmt::format("Error: create {}\n\nCaused by:\n    File too large (os error 27)", path.string()));
  EXPECT_EQ(text_in(path), "earlier report");
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"report"});
}

// Memory that runs out in the middle of a write ends the write by an
// exception: the temporary goes with it, whether the file is new or replaces
// another, and the earlier file stays.
TEST(OutputFile, MemoryRunningOutMidWriteRemovesTheTemporary) {
  for (const bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "replacing a file" : "a new file");
    helpers::ScopedDirectory dir;
    const auto path = dir.path() / "report";
    if (replaces) std::ofstream(path) << "earlier report";
    const OutputWriter runs_out = [](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
      out << std::string(1 << 16, 'r') << std::flush;
      throw std::bad_alloc();
    };
    EXPECT_THROW((void)write_output_file(path, runs_out), std::bad_alloc);
    EXPECT_EQ(helpers::entry_names(dir.path()), replaces ? std::vector<std::string>{"report"} : std::vector<std::string>{});
    if (replaces) {
      EXPECT_EQ(text_in(path), "earlier report");
    }
  }
}

// The package is read back after it is written: a file of another kind is
// refused before anything is opened for writing (a FIFO without a reader
// would hold the open for ever; this one has a reader, so a write into it
// shows instead of hanging), and the writer never runs.
TEST(OutputFile, FilesOtherThanRegularOnesAreRefusedWhenAsked) {
  helpers::ScopedDirectory dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  const int reader = ::open((dir.path() / "pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::filesystem::create_directory(dir.path() / "directory");
  link(dir.path(), "to-pipe", "pipe");
  struct Case {
    std::filesystem::path path;
    std::filesystem::path file;
    std::string kind;
  };
  const Case cases[] = {
      {dir.path() / "pipe", dir.path() / "pipe", "a FIFO"},
      {dir.path() / "to-pipe", dir.path() / "pipe", "a FIFO"},
      {dir.path() / "directory", dir.path() / "directory", "a directory"},
      {"/dev/null", "/dev/null", "a character device"},
  };
  for (const Case& c : cases) {
    bool wrote = false;
    auto written = write_output_file(
        c.path,
        [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
          wrote = true;
          out << "bytes";
          return {};
        },
        OtherFiles::Refused);
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(vyr_support::error_report(written.error()),
              fmt::format("Error: create {}\n\nCaused by:\n    \"{}\" is {}, not a regular file", c.path.string(),
                          c.file.string(), c.kind));
    EXPECT_FALSE(wrote) << c.path;
  }
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), -1) << "nothing reached the FIFO";
  ::close(reader);
  // A regular file and a new name are still written.
  ASSERT_TRUE(write_output_file(dir.path() / "new", writes("new"), OtherFiles::Refused));
  ASSERT_TRUE(write_output_file(dir.path() / "new", writes("again"), OtherFiles::Refused));
  EXPECT_EQ(text_in(dir.path() / "new"), "again");
}

// Every name the file system takes: the temporary's name stays within the
// limit of 255 bytes, and stays one the sweep recognises.
TEST(OutputFile, NamesUpToTheLimitAreWritten) {
  for (size_t length : {size_t{214}, size_t{215}, size_t{236}, size_t{250}, size_t{255}}) {
    SCOPED_TRACE(length);
    helpers::ScopedDirectory dir;
    const std::string name = std::string(length - 7, 'p') + ".vyrexe";
    std::vector<std::string> during_write;
    auto written = write_output_file(dir.path() / name, [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
      during_write = helpers::entry_names(dir.path());
      out << "long";
      return {};
    });
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_EQ(during_write.size(), 1u);
    EXPECT_LE(during_write[0].size(), 255u);
    EXPECT_EQ(temporary_owner(during_write[0], name), ::getpid()) << during_write[0];
    EXPECT_EQ(text_in(dir.path() / name), "long");
    EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{name});
  }
}

// Links owned by other users: only root can make them.
TEST(OutputFile, APlantedLinkIsNotFollowedAndOnesOwnIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  helpers::ScopedDirectory dir;
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::ofstream(dir.path() / "victim") << "root's data";
  link(shared, "planted", (dir.path() / "victim").string());
  ASSERT_EQ(::lchown((shared / "planted").c_str(), 65534, 65534), 0);
  auto written = write_output_file(shared / "planted", writes("package"));
  ASSERT_FALSE(written);
  EXPECT_EQ(vyr_support::error_report(written.error()),
            fmt::format("Error: create {0}/planted\n\nCaused by:\n    symbolic link \"{0}/planted\" is owned by user "
                        "\"nobody\" in the sticky, world-writable directory \"{0}\"; it is not followed",
                        shared.string()));
  EXPECT_EQ(text_in(dir.path() / "victim"), "root's data");
  EXPECT_EQ(helpers::entry_names(shared), std::vector<std::string>{"planted"});
  EXPECT_EQ(helpers::entry_names(dir.path()), (std::vector<std::string>{"shared", "victim"}));

  link(shared, "mine", (dir.path() / "victim").string());
  ASSERT_TRUE(write_output_file(shared / "mine", writes("package")));
  EXPECT_EQ(text_in(dir.path() / "victim"), "package");
  EXPECT_TRUE(std::filesystem::is_symlink(shared / "mine"));
}

// The wait status of `child`; one still running after five seconds is
// killed, so that a write that fails to end fails the test instead of
// hanging it.
int bounded_wait(pid_t child) {
  int status = 0;
  for (int waited_ms = 0; waited_ms < 5000; waited_ms += 10) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return status;
}

// Runs `body` in a child process with the signals that end a run unblocked
// and no core file; returns its wait status.
int wait_status_of(const std::function<int()>& body) {
  const pid_t child = helpers::fork_child([&] {
    helpers::end_by_default({SIGHUP, SIGINT, SIGQUIT, SIGTERM});
    return body();
  });
  return bounded_wait(child);
}

// Whether this process's temporary for `file` is there.
bool temporary_exists(const std::filesystem::path& file) {
  const auto names = helpers::entry_names(file.parent_path());
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return temporary_owner(name, file.filename().string()) == ::getpid();
  });
}

// Writes a megabyte, then raises `signal` once the temporary for `file` is
// there (and fails if it is not).
OutputWriter raising_mid_write(const std::filesystem::path& file, int signal) {
  return [file, signal](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    out << std::string(1 << 20, 'n') << std::flush;
    if (!temporary_exists(file)) return std::unexpected(vyr_support::AnyError(vyr_support::files::IoError::other("no temporary")));
    ::raise(signal);
    out << "the rest";
    return {};
  };
}

TEST(OutputFile, ASignalMidWriteRemovesTheTemporaryAndEndsTheProcess) {
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    helpers::ScopedDirectory dir;
    const auto path = dir.path() / "app.vyrexe";
    std::ofstream(path) << "earlier package";
    const int status = wait_status_of([&] { return write_output_file(path, raising_mid_write(path, signal)) ? 0 : 2; });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"app.vyrexe"});
    EXPECT_EQ(text_in(path), "earlier package");
    ASSERT_TRUE(write_output_file(path, writes("next package")));
    EXPECT_EQ(text_in(path), "next package");
  }
}

TEST(OutputFile, ATerminationFromOutsideWhileTheWriteWaitsRemovesTheTemporary) {
  helpers::ScopedDirectory dir;
  const auto path = dir.path() / "app.vyrexe";
  std::ofstream(path) << "earlier package";
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  const pid_t child = helpers::fork_child([&] {
    helpers::end_by_default({SIGTERM});
    auto written = write_output_file(path, [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
      out << std::string(1 << 20, 'n') << std::flush;
      (void)!::write(started[1], "w", 1);
      ::pause();
      return {};
    });
    return written ? 0 : 2;
  });
  ASSERT_GE(child, 0);
  char c = 0;
  ASSERT_EQ(::read(started[0], &c, 1), 1);
  EXPECT_EQ(helpers::entry_names(dir.path()).size(), 2u) << "a temporary beside the package mid-write";
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  const int status = bounded_wait(child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"app.vyrexe"});
  EXPECT_EQ(text_in(path), "earlier package");
  ::close(started[0]);
  ::close(started[1]);
}

TEST(OutputFile, AnIgnoredSignalStaysIgnoredAndTheWriteCompletes) {
  helpers::ScopedDirectory dir;
  const auto path = dir.path() / "app.vyrexe";
  const int status = wait_status_of([&] {
    ::signal(SIGTERM, SIG_IGN);
    if (!write_output_file(path, raising_mid_write(path, SIGTERM))) return 2;
    struct sigaction after{};
    ::sigaction(SIGTERM, nullptr, &after);
    return after.sa_handler == SIG_IGN ? 0 : 3;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(text_in(path) == std::string(1 << 20, 'n') + "the rest") << "the whole package";
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"app.vyrexe"});
}

volatile sig_atomic_t earlier_handler_runs = 0;
void earlier_handler(int) { earlier_handler_runs = earlier_handler_runs + 1; }

// An earlier handler still runs (after the temporary is gone, so the write
// fails), and every signal has its earlier action again after a write.
TEST(OutputFile, AnEarlierHandlerRunsAfterTheCleanupAndIsRestored) {
  helpers::ScopedDirectory dir;
  const auto path = dir.path() / "app.vyrexe";
  std::ofstream(path) << "earlier package";
  const int status = wait_status_of([&] {
    ::signal(SIGINT, earlier_handler);
    auto interrupted = write_output_file(path, raising_mid_write(path, SIGINT));
    if (interrupted || earlier_handler_runs != 1) return 2;
    if (vyr_support::error_report(interrupted.error()) !=
        fmt::format("Error: create {}\n\nCaused by:\n    No such file or directory (os error 2)", path.string())) {
      return 3;
    }
    if (!write_output_file(path, writes("next package"))) return 4;
    struct sigaction interrupt{}, terminate{};
    ::sigaction(SIGINT, nullptr, &interrupt);
    ::sigaction(SIGTERM, nullptr, &terminate);
    return interrupt.sa_handler == earlier_handler && terminate.sa_handler == SIG_DFL ? 0 : 5;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text_in(path), "next package");
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"app.vyrexe"});
}

// The counter the next temporary name of this process takes, read back
// from the name a write of a file beside `dir` used.
uint64_t next_counter(const std::filesystem::path& dir) {
  std::string used;
  const bool written = static_cast<bool>(
      write_output_file(dir / "probe", [&](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
        for (const std::string& name : helpers::entry_names(dir)) {
          if (temporary_owner(name, "probe")) used = name;
        }
        out << "probe";
        return {};
      }));
  std::filesystem::remove(dir / "probe");
  if (!written || used.empty()) return 0;
  const size_t dash = used.rfind('-');
  return std::stoull(used.substr(dash + 1, used.size() - dash - 1 - std::string(".partial").size())) + 1;
}

// A run of this process's id in another PID namespace writes the same
// package: its live temporary (locked, one file linked at many names)
// holds the names this write tries first. SIGINT sent by another thread
// once the write's cleanup is in place, while the write passes those names
// over or later, ends the process and leaves every one of them: the
// cleanup is armed with the file the write made, never with a name it
// tried: one armed with each name before trying it would remove one of
// the other run's names.
TEST(OutputFile, AnInterruptWhileTakenNamesArePassedOverLeavesThem) {
  helpers::ScopedDirectory dir;
  const auto path = dir.path() / "same.vyrexe";
  const auto theirs = dir.path() / "theirs";
  constexpr uint64_t taken = 4000;
  const int status = wait_status_of([&] {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const uint64_t next = next_counter(dir.path());
    const int held = ::open(theirs.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (next == 0 || held < 0 || ::write(held, "theirs", 6) != 6 || ::flock(held, LOCK_EX) != 0) return 3;
    for (uint64_t counter = next; counter < next + taken; ++counter) {
      const auto name = dir.path() / temporary_name("same.vyrexe", ::getpid(), counter);
      if (::link(theirs.c_str(), name.c_str()) != 0) return 3;
    }
    // The cleanup takes SIGTERM last of the signals it handles.
    const pthread_t writer = ::pthread_self();
    std::thread interrupter([writer] {
      for (struct sigaction now{}; ::sigaction(SIGTERM, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;) {
      }
      ::pthread_kill(writer, SIGINT);
    });
    interrupter.detach();
    (void)write_output_file(path, [](std::ostream&) -> std::expected<void, vyr_support::AnyError> {
      for (;;) ::pause();
    });
    return 2;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  struct stat left{};
  ASSERT_EQ(::stat(theirs.c_str(), &left), 0);
  EXPECT_EQ(left.st_nlink, taken + 1) << "every name of the other run's temporary stays";
  EXPECT_FALSE(std::filesystem::exists(path));
}


mode_t mode_of(const std::filesystem::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

OutputWriter text(std::string bytes) {
  return [bytes = std::move(bytes)](std::ostream& out) -> std::expected<void, vyr_support::AnyError> {
    out << bytes;
    return {};
  };
}

// A replaced file keeps its permission bits, also bits the process mask
// would take from a new file; its other hard links keep the old bytes. A
// new name gets 0666 less the mask.
TEST(OutputFileModes, AReplacedFileKeepsItsModeAndANewOneTheUsual) {
  helpers::ScopedDirectory dir;
  const mode_t mask = ::umask(022);
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0666}, mode_t{0751}, mode_t{0}}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    const auto path = dir.path() / "app.vyrexe";
    std::ofstream(path) << "old";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    std::filesystem::create_hard_link(path, dir.path() / "other");
    ASSERT_TRUE(write_output_file(path, text("new")));
    EXPECT_EQ(mode_of(path), mode);
    // The old file's own mode may keep even its owner from reading it: it
    // is given one that lets the owner read, which the new file at `path`,
    // another file by now, does not take.
    ASSERT_EQ(::chmod((dir.path() / "other").c_str(), 0600), 0);
    EXPECT_EQ(mode_of(path), mode);
    const auto bytes = helpers::file_bytes(dir.path() / "other");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old");
    std::filesystem::remove(path);
    std::filesystem::remove(dir.path() / "other");
  }
  ASSERT_TRUE(write_output_file(dir.path() / "new", text("new")));
  EXPECT_EQ(mode_of(dir.path() / "new"), 0644u);
  ::umask(mask);
}

// The group of the replaced file stays where the user may give it (root
// may give any).
TEST(OutputFileModes, AReplacedFileKeepsItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root";
  helpers::ScopedDirectory dir;
  const auto path = dir.path() / "app.vyrexe";
  std::ofstream(path) << "old";
  ASSERT_EQ(::chown(path.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(write_output_file(path, text("new")));
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// A file another user owned passes on neither its mode nor its group, which
// would keep the new file open to that user: the new one is made as a new
// name is. Where it may be replaced: in a directory that is not shared,
// and in a shared directory of that user's own.
TEST(OutputFileModes, AnotherUsersFileGivesNoModeOrGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  helpers::ScopedDirectory dir;
  const mode_t mask = ::umask(022);
  for (const mode_t directory_mode : {mode_t{0755}, mode_t{01777}}) {
    SCOPED_TRACE(fmt::format("{:o}", directory_mode));
    const auto directory = dir.path() / fmt::format("{:o}", directory_mode);
    std::filesystem::create_directory(directory);
    ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(directory.c_str(), directory_mode), 0);
    const auto path = directory / "app.vyrexe";
    std::ofstream(path) << "theirs";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    auto written = write_output_file(path, text("new"));
    ASSERT_TRUE(written) << written.error().message();
    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, ::getegid());
    EXPECT_EQ(text_in(path), "new");
  }
  ::umask(mask);
}

// The writer's own failure names the output too.
TEST(OutputFileModes, TheWritersFailureNamesTheFile) {
  helpers::ScopedDirectory dir;
  const auto path = dir.path() / "report";
  auto written = write_output_file(path, [](std::ostream&) -> std::expected<void, vyr_support::AnyError> {
    return std::unexpected(vyr_support::AnyError(IoError::other("write failed: No space left on device")));
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(vyr_support::error_report(written.error()),
            fmt::format("Error: create {}\n\nCaused by:\n    write failed: No space left on device", path.string()));
  EXPECT_TRUE(helpers::entry_names(dir.path()).empty());
  // A device that takes no bytes: more than the stream's buffer fails while
  // the writer writes, less (a writer that does not flush) only when the
  // stream is closed.
  for (const size_t size : {size_t{1} << 16, size_t{16}}) {
    auto full = write_output_file("/dev/full", text(std::string(size, 'x')));
    ASSERT_FALSE(full) << size << " bytes";
    EXPECT_EQ(vyr_support::error_report(full.error()),
              "Error: create /dev/full\n\nCaused by:\n    No space left on device (os error 28)")
        << size << " bytes";
  }
}

// What a child process whose standard output is `out` leaves there: it
// prints "before", writes `path` through write_output_file as `others`
// says, then prints "after" (or the error).
std::string child_output(int out, const std::string& path, OtherFiles others) {
  const pid_t child = helpers::fork_child([&] {
    ::dup2(out, 1);
    std::fputs("before\n", stdout);  // still in the C stream's buffer
    auto written = write_output_file(path, text("report\n"), others);
    std::fputs(written ? "after\n" : (vyr_support::error_chain_text(written.error()) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
  });
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the child failed";
}

// This process's standard output, named as /dev/stdout, as /proc/self/fd/1
// or by the file's own path, is written where the stream stands: every
// line printed before and after stays, and the file is not replaced.
TEST(OutputFileModes, TheStandardOutputIsWrittenIntoTheStream) {
  helpers::ScopedDirectory dir;
  const auto file = dir.path() / "out.txt";
  for (const std::string& path : {std::string("/dev/stdout"), std::string("/proc/self/fd/1"), file.string()}) {
    SCOPED_TRACE(path);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    struct stat before{};
    ASSERT_EQ(::fstat(out, &before), 0);
    EXPECT_EQ(child_output(out, path, OtherFiles::WrittenInPlace), "");
    ::close(out);
    EXPECT_EQ(text_in(file), "before\nreport\nafter\n");
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  // A pipe, which has no name but the kernel's.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(child_output(pipe_ends[1], "/dev/stdout", OtherFiles::WrittenInPlace), "");
  ::close(pipe_ends[1]);
  std::string piped;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<size_t>(n));
  ::close(pipe_ends[0]);
  EXPECT_EQ(piped, "before\nreport\nafter\n");
  // A file read back is not written into a stream: refused, naming it.
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  EXPECT_EQ(child_output(out, file.string(), OtherFiles::Refused), "");
  ::close(out);
  EXPECT_EQ(text_in(file), fmt::format("before\ncreate {0}: \"{0}\" is the same file as the run's standard output, which "
                                       "the run also writes\n",
                                       file.string()));
}

// The same for standard error, as `--profile-output /dev/stderr 2> log`.
TEST(OutputFileModes, TheStandardErrorIsWrittenIntoTheStream) {
  helpers::ScopedDirectory dir;
  const auto file = dir.path() / "log";
  const int err = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(err, 0);
  const pid_t child = helpers::fork_child([&] {
    ::dup2(err, 2);
    std::fputs("log before\n", stderr);
    auto written = write_output_file("/dev/stderr", text("report\n"));
    std::fputs(written ? "log after\n" : "failed\n", stderr);
    return 0;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(err);
  EXPECT_EQ(text_in(file), "log before\nreport\nlog after\n");
}

// A file reached through another kernel link (an open descriptor's) is
// written in place, truncated as a redirection would: no rename can reach
// it through /proc.
TEST(OutputFileModes, AnOpenFileNamedUnderProcIsWrittenInPlace) {
  helpers::ScopedDirectory dir;
  const auto file = dir.path() / "held";
  std::ofstream(file) << "older and longer";
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat before{};
  ASSERT_EQ(::fstat(fd, &before), 0);
  ASSERT_TRUE(write_output_file(fmt::format("/proc/self/fd/{}", fd), text("new")));
  ::close(fd);
  EXPECT_EQ(text_in(file), "new");
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(helpers::entry_names(dir.path()), std::vector<std::string>{"held"});
}

}  // namespace output_file_test

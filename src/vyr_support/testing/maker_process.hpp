// A process that makes a file or directory holding its lock and lives on
// until killed: the live run, or the run killed with SIGKILL, whose objects
// a sweep meets. Optionally the first process of a PID namespace of its own,
// as a run in a container is, whose process ids mean nothing on the host.
// And a lock held by the test itself, as a live maker holds one.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "vyr_support/testing/files.hpp"

namespace vyr_support::testing {

// Holds the lock of `file` through an open file of its own, as a live
// maker does (locks of two open files conflict within one process too),
// until destroyed.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << file;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

class MakerProcess {
 public:
  enum class Namespace : bool { Shared, Own };

  // Runs `make` in a child process, which then waits to be killed; what it
  // returns is made(). With Namespace::Own (root only can) the child is the
  // first process of a new PID namespace. "maker: ..." when no child could
  // make it.
  explicit MakerProcess(const std::function<std::string()>& make, Namespace pid_namespace = Namespace::Shared) {
    int named[2];
    int id[2];
    if (::pipe(named) != 0 || ::pipe(id) != 0) {
      made_ = "maker: no pipe";
      return;
    }
    outer_ = fork_child([&] {
      ::close(named[0]);
      ::close(id[0]);
      if (pid_namespace == Namespace::Own && ::unshare(CLONE_NEWPID) != 0) {
        report(named[1], "maker: no PID namespace");
        return 2;
      }
      const pid_t maker = pid_namespace == Namespace::Own ? ::fork() : 0;
      if (maker == 0) {
        report(named[1], make());
        for (;;) ::pause();
      }
      // The namespace's first process ends with the run it stands for:
      // this process reaps it and ends.
      (void)!::write(id[1], &maker, sizeof maker);
      ::waitpid(maker, nullptr, 0);
      return 0;
    });
    ::close(named[1]);
    ::close(id[1]);
    for (char c; ::read(named[0], &c, 1) == 1 && c != '\n';) made_.push_back(c);
    if (pid_namespace == Namespace::Own && ::read(id[0], &inner_, sizeof inner_) != sizeof inner_) inner_ = -1;
    ::close(named[0]);
    ::close(id[0]);
    if (outer_ < 0 || made_.empty()) made_ = "maker: no child";
  }
  ~MakerProcess() { kill(); }
  MakerProcess(const MakerProcess&) = delete;
  MakerProcess& operator=(const MakerProcess&) = delete;

  const std::string& made() const { return made_; }

  // Ends the maker with SIGKILL, as a run killed mid-work ends, and waits
  // until it is gone, its locks with it.
  void kill() {
    if (outer_ <= 0) return;
    ::kill(inner_ > 0 ? inner_ : outer_, SIGKILL);
    ::waitpid(outer_, nullptr, 0);
    outer_ = -1;
  }

 private:
  static void report(int channel, const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(channel, line.data(), line.size());
    ::close(channel);
  }

  std::string made_;
  pid_t outer_ = -1;
  pid_t inner_ = -1;
};

}  // namespace vyr_support::testing

// Running the SDK tools as child processes. A command is a program path and an
// argument vector handed to the kernel as they are: no shell ever sees them,
// so compiler flags such as -DWORKER_ARGUMENTS=$m3,$m2,$m4 stay plain data.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_elf/error.hpp"

namespace vyr_elf {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program name
  // When not negative, the child's standard output goes to this descriptor;
  // otherwise the child shares the process's standard output.
  int standard_output = -1;
  // When not negative, the child starts in the directory open as this
  // descriptor (O_PATH too), wherever that directory now is; otherwise in
  // the process's working directory. A relative path, the program's among
  // them, is then resolved there.
  int working_directory = -1;
};

// Starts the command, inheriting the environment, the working directory
// (unless the command names one), standard input and standard error, but
// no blocked signal (the terminal's stop signals aside), in a process group
// of its own, and waits for it. A signal that ends the process ends the
// command first (RunningTool). A command that cannot be started is `Io`,
// "start {program}" over the system's error; one that ends without success
// is `Tool` with "{label} exited with {status}".
std::expected<void, ElfError> run(const Command& command, std::string_view label);

// Whether `error` is a command that `run` could not start because the
// system had no process for it (EAGAIN from the start itself, as under a
// process limit), not another I/O error with the same code (a read that
// would block).
bool start_lacked_a_process(const ElfError& error);

// "exit status: 2", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(int wait_status);

}  // namespace vyr_elf

// Stand-in for the vendor SDK's kernel compiler.
//
//   tamc --target vyr21 [-I dir] [-O<level>]... [-D<macro>[=<value>]]... <source> -o <out.tb>
//
// Runs the C preprocessor over the source with the given include directory
// and defines, assembles the result (directive language of
// platform/README.md) into a Vastorn ELF32 relocatable object and writes it,
// with a small metadata text, into the ".tb" file. Exit status 2 for a bad
// command line, 1 for a failed compile.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/assembler.hpp"
#include "sdk/tb_file.hpp"
#include "vyr_elf/inspect.hpp"

extern char** environ;

namespace {

struct Options {
  std::optional<std::string> include;
  std::vector<std::string> optimisation;
  std::vector<std::string> defines;
  std::optional<std::string> source;
  std::optional<std::string> output;
};

int usage(const std::string& problem) {
  std::fprintf(stderr, "tamc: %s\nusage: tamc --target vyr21 [-I dir] [-O<level>] [-D<macro>[=<value>]]... <source> -o <out.tb>\n",
               problem.c_str());
  return 2;
}

int failure(const std::string& problem) {
  std::fprintf(stderr, "tamc: %s\n", problem.c_str());
  return 1;
}

// Writes `bytes` as the whole file `path`: 0, or the system's error of the
// open, a write (a full disk's among them) or the close.
int write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

// The output file as the compiler's working directory resolves it: a
// driver may run it in a build directory of its own and name the file
// relative to that, and a failed write names the file where it is.
std::string output_name(const std::string& output) {
  if (output.starts_with('/')) return output;
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::current_path(error);
  return error ? output : (directory / output).string();
}

// Runs the preprocessor from an argument vector and collects its output.
std::optional<std::string> preprocess(const Options& o) {
  // The line markers stay in: the assembler reads them to name the source's
  // own lines (and included files) in its messages.
  std::vector<std::string> args = {VYR_CPP_PROGRAM, "-undef", "-nostdinc", "-x", "assembler-with-cpp"};
  if (o.include) {
    args.emplace_back("-I");
    args.push_back(*o.include);
  }
  for (const std::string& d : o.defines) args.push_back(d);
  args.push_back(*o.source);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, VYR_CPP_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    std::fprintf(stderr, "tamc: cannot start %s: %s\n", VYR_CPP_PROGRAM, std::strerror(rc));
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::optional<std::string> target;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* option) -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      (void)option;
      return std::string(argv[++i]);
    };
    if (a == "--target") {
      target = value("--target");
      if (!target) return usage("--target needs a value");
    } else if (a == "-I") {
      if (o.include) return usage("only one -I directory is accepted");
      o.include = value("-I");
      if (!o.include) return usage("-I needs a directory");
    } else if (a == "-o") {
      if (o.output) return usage("only one -o file is accepted");
      o.output = value("-o");
      if (!o.output) return usage("-o needs a file");
    } else if (a.starts_with("-O")) {
      o.optimisation.push_back(a);
    } else if (a.starts_with("-D")) {
      if (a.size() == 2 || a[2] == '=' || a[2] == '-') return usage("invalid define " + a);
      o.defines.push_back(a);
    } else if (a.starts_with("-")) {
      return usage("unknown option " + a);
    } else {
      if (o.source) return usage("only one source file is accepted");
      o.source = a;
    }
  }
  if (!target) return usage("missing --target");
  if (*target != "vyr21") return usage("unsupported target " + *target);
  if (!o.source) return usage("missing source file");
  if (!o.output) return usage("missing -o file");

  auto text = preprocess(o);
  if (!text) return failure("preprocessing " + *o.source + " failed");
  const std::string file_name = std::filesystem::path(*o.source).filename().string();
  auto object = vyr_sdk::assemble(*text, file_name);
  if (!object) return failure(object.error().text());

  auto summary = vyr_elf::inspect_object(object.value());
  if (!summary) return failure("assembled object is unreadable: " + summary.error().message());
  // Names from the command line need not be UTF-8: the metadata shows them
  // with invalid bytes replaced rather than failing.
  nlohmann::ordered_json metadata = {
      {"target", "vyr21"},
      {"source", file_name},
      {"include", o.include ? nlohmann::ordered_json(*o.include) : nlohmann::ordered_json(nullptr)},
      {"optimization", o.optimisation.empty() ? std::string() : o.optimisation.back()},
      {"defines", o.defines},
      {"sections", summary->sections},
      {"defined", summary->defined},
      {"undefined", summary->undefined},
      {"relocation_types", summary->relocation_types},
  };
  const std::string metadata_text =
      metadata.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::vector<uint8_t> tb = vyr_sdk::encode_tb({"vyr21", std::move(object.value()), metadata_text});

  if (const int error = write_file(*o.output, tb); error != 0) {
    return failure("cannot write " + output_name(*o.output) + ": " + std::strerror(error));
  }
  return 0;
}

#include "vyr_e2e_test/file_plan.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyr_e2e_test/testing.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"

namespace file_plan_test {

using namespace vyr_e2e_test;
namespace fs = std::filesystem;

// A run's files in a directory of the test's: the configuration image, the
// bootloader, the runtime source and a kernel source beside it, an SDK with
// its two tools, a tile mapping, and a fixture of one case whose files are
// "p.bin", "x.bin" and "y.bin".
class FilePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some checks run as user nobody, who reads the run's files whatever
    // the caller's umask.
    const vyr_support::testing::UmaskScope umask(022);
    const fs::path d = dir_.path();
    for (const char* name : {"config.bin", "boot.elf", "runtime.S", "kernel.S", "mapping.json"}) {
      std::ofstream(d / name) << name;
    }
    fs::create_directories(d / "sdk" / "bin");
    for (const char* name : {"tamc", "tam-objdump"}) std::ofstream(d / "sdk" / "bin" / name) << name;
    arguments_.sdk = (d / "sdk").string();
    fs::create_directory(d / "fixture");
    for (const char* name : {"p.bin", "x.bin", "y.bin"}) std::ofstream(d / "fixture" / name) << name;
    nlohmann::json manifest = {
        {"parameters", {{"w", {{"shape", {1}}, {"file", "p.bin"}}}}},
        {"cases", {{{"inputs", {{"x", {{"shape", {1}}, {"file", "x.bin"}}}}}, {"expected", {{"shape", {1}}, {"file", "y.bin"}}}}}}};
    std::ofstream(d / "fixture" / "manifest.json") << manifest.dump();
    arguments_.configuration = (d / "config.bin").string();
    arguments_.package = (d / "app.vyrexe").string();
    derived_.bootloader = d / "boot.elf";
    // Given, as the checks derive it from --runtime-source.
    arguments_.runtime_source = (d / "runtime.S").string();
    derived_.runtime_source = d / "runtime.S";
  }

  std::string checked() { return checked(arguments_); }

  std::string checked(const Arguments& arguments) {
    auto result = plan_files(arguments, derived_);
    return result ? "" : vyr_support::error_report(result.error());
  }

  // The plan's word with the environment variable `name` set to `value`
  // (none: unset) and the arguments as `change` leaves them.
  std::string checked_with(const char* name, const std::optional<std::string>& value,
                           const std::function<void(Arguments&)>& change) {
    vyr_elf::testing::EnvironmentChange variable(name, value);
    Arguments arguments = arguments_;
    change(arguments);
    return checked(arguments);
  }

  // Where user nobody, as whom some checks run, reaches the run's files.
  vyr_e2e_test::testing::ScopedDirectory dir_{vyr_support::testing::reachable_place(65534)};
  // The kernel cache is an output of the run, found from the environment.
  vyr_elf::testing::EnvironmentChange kernel_cache_{"VYR_KERNEL_CACHE", (dir_.path() / "kernel-cache").string()};
  Arguments arguments_;
  Derived derived_;
};

// The run's inputs and outputs as the plan lists them: a fixture whose
// manifest the plan refuses adds only the manifest, and no device outputs.
std::optional<nlohmann::json> manifest_or_none(const Arguments& arguments) {
  auto manifest = fixture_manifest(arguments);
  return manifest ? *manifest : std::nullopt;
}
std::vector<RunFile> listed_inputs(const Arguments& arguments, const Derived& derived) {
  return run_inputs(arguments, derived, manifest_or_none(arguments));
}
std::vector<RunOutput> listed_outputs(const Arguments& arguments) {
  return run_outputs(arguments, manifest_or_none(arguments));
}

TEST_F(FilePlanTest, TheInputsOfARun) {
  const fs::path d = dir_.path();
  EXPECT_EQ(listed_inputs(arguments_, derived_).size(), 6u);
  arguments_.tile_mapping = (d / "mapping.json").string();
  arguments_.reuse_package = true;
  arguments_.reference_fixture = (d / "fixture").string();
  std::vector<std::string> listed;
  for (const RunFile& input : listed_inputs(arguments_, derived_)) {
    listed.push_back(input.role + " " + input.path.lexically_relative(d).string());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"the configuration image config.bin", "the bootloader boot.elf",
                                              "the runtime source runtime.S", "the device source kernel.S",
                                              "the SDK's compiler sdk/bin/tamc",
                                              "the SDK's object tool sdk/bin/tam-objdump",
                                              "the tile mapping mapping.json",
                                              "the reused package app.vyrexe",
                                              "the reference fixture manifest fixture/manifest.json",
                                              "the reference fixture tensor fixture/p.bin",
                                              "the reference fixture tensor fixture/x.bin",
                                              "the reference fixture tensor fixture/y.bin"}));
  // A manifest whose cases do not match is reported by the fixture check;
  // only the manifest itself is an input then.
  arguments_.reference_inferences = 2;
  EXPECT_EQ(listed_inputs(arguments_, derived_).size(), 9u);
}

// Each case changes the arguments or the files and names the refusal; every
// case also leaves the inputs' bytes as they were.
TEST_F(FilePlanTest, OutputsThatMustNotBeWrittenAreRefused) {
  const fs::path d = dir_.path();
  struct Case {
    std::string label;
    std::function<void(Arguments&)> change;
    std::string error;  // empty: accepted
  };
  const auto same = [&](const std::string& output, const std::string& role, const std::string& input) {
    return fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is the same file as {1} \"{2}\", which the run reads",
                       output, role, (d / input).string());
  };
  const auto also = [&](const std::string& output, const std::string& role, const std::string& earlier) {
    return fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is the same file as {1} \"{2}\", which the run "
                       "also writes",
                       output, role, earlier);
  };
  const auto a_package = [&] { return (d / "app.vyrexe").string(); };
  const auto fifo = [&](const std::string& name) {
    if (::mkfifo((d / name).c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
    return (d / name).string();
  };
  const std::string config = (d / "config.bin").string();
  const std::string spelt_otherwise = (d / "fixture" / ".." / "config.bin").string();
  const std::vector<Case> cases = {
      {"a new package", [](Arguments&) {}, ""},
      {"an existing package", [&](Arguments& a) { std::ofstream(a.package) << "old"; }, ""},
      {"the package is the configuration image", [&](Arguments& a) { a.package = config; },
       same(config, "the configuration image", "config.bin")},
      {"spelt otherwise", [&](Arguments& a) { a.package = spelt_otherwise; },
       same(spelt_otherwise, "the configuration image", "config.bin")},
      {"through a link", [&](Arguments& a) {
         fs::create_symlink("config.bin", d / "link.vyrexe");
         a.package = (d / "link.vyrexe").string();
       }, same((d / "link.vyrexe").string(), "the configuration image", "config.bin")},
      {"a hard link", [&](Arguments& a) {
         fs::create_hard_link(d / "boot.elf", d / "hard.vyrexe");
         a.package = (d / "hard.vyrexe").string();
       }, same((d / "hard.vyrexe").string(), "the bootloader", "boot.elf")},
      {"the runtime source", [&](Arguments& a) { a.package = (d / "runtime.S").string(); },
       same((d / "runtime.S").string(), "the runtime source", "runtime.S")},
      {"the tile mapping as the profile report", [&](Arguments& a) {
         a.tile_mapping = (d / "mapping.json").string();
         a.profile_output = a.tile_mapping;
       }, same((d / "mapping.json").string(), "the tile mapping", "mapping.json")},
      {"the reused package as the profile report", [&](Arguments& a) {
         std::ofstream(a.package) << "stored";
         a.reuse_package = true;
         a.profile_output = a.package;
       }, same((d / "app.vyrexe").string(), "the reused package", "app.vyrexe")},
      {"a reused package that is a FIFO is a read", [&](Arguments& a) {
         a.package = fifo("stored-pipe");
         a.reuse_package = true;
       }, ""},
      {"a fixture tensor as the profile report", [&](Arguments& a) {
         a.reference_fixture = (d / "fixture").string();
         a.profile_output = (d / "fixture" / "x.bin").string();
       }, same((d / "fixture" / "x.bin").string(), "the reference fixture tensor", "fixture/x.bin")},
      {"a fixture case's device output is its expected tensor", [&](Arguments& a) {
         a.reference_fixture = (d / "fixture").string();
         fs::create_symlink("y.bin", d / "fixture" / "device-0.bin");
       }, same((d / "fixture" / "device-0.bin").string(), "the reference fixture tensor", "fixture/y.bin")},
      {"no case writes a device output past the last", [&](Arguments& a) {
         a.reference_fixture = (d / "fixture").string();
         fs::create_symlink("y.bin", d / "fixture" / "device-1.bin");
       }, ""},
      {"the fixture's own device outputs", [&](Arguments& a) {
         a.reference_fixture = (d / "fixture").string();
         std::ofstream(d / "fixture" / "device-0.bin") << "earlier run";
       }, ""},
      {"the manifest as a saved file", [&](Arguments& a) {
         a.reference_fixture = (d / "fixture").string();
         fs::create_symlink("fixture/manifest.json", d / "weights.bin");
         a.save_reference_inputs = d.string();
       }, same((d / "weights.bin").string(), "the reference fixture manifest", "fixture/manifest.json")},
      {"the configuration image as the saved output", [&](Arguments& a) {
         fs::create_directory(d / "saved");
         fs::create_symlink("../config.bin", d / "saved" / "output.bin");
         a.save_reference_inputs = (d / "saved").string();
       }, same((d / "saved" / "output.bin").string(), "the configuration image", "config.bin")},
      {"a missing save directory", [&](Arguments& a) { a.save_reference_inputs = (d / "new" / "saved").string(); }, ""},
      {"a save directory that is a file", [&](Arguments& a) { a.save_reference_inputs = config; },
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a regular file, not a directory", config)},
      {"a save directory under a file", [&](Arguments& a) { a.save_reference_inputs = config + "/saved"; },
       fmt::format("Error: create {}/saved\n\nCaused by:\n    Not a directory (os error 20)", config)},
      // The package's directory that cannot be made is named, not the
      // package.
      {"a package under a file", [&](Arguments& a) { a.package = config + "/sub/app.vyrexe"; },
       fmt::format("Error: create {}/sub\n\nCaused by:\n    Not a directory (os error 20)", config)},
      {"a package in a file", [&](Arguments& a) { a.package = config + "/app.vyrexe"; },
       fmt::format("Error: create {}\n\nCaused by:\n    Not a directory (os error 20)", config)},
      {"a memory profile directory that is a FIFO", [&](Arguments& a) { a.memory_profile_directory = fifo("profiles"); },
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a FIFO, not a directory", (d / "profiles").string())},
      {"a package that is a FIFO", [&](Arguments& a) { a.package = fifo("pipe"); },
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a FIFO, not a regular file", (d / "pipe").string())},
      {"a profile report that is a FIFO", [&](Arguments& a) { a.profile_output = fifo("report-pipe"); }, ""},
      {"a package that is a directory", [&](Arguments& a) { a.package = (d / "fixture").string(); },
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a directory, not a regular file",
                   (d / "fixture").string())},
      {"a package that is a character device", [&](Arguments& a) { a.package = "/dev/null"; },
       "Error: create /dev/null\n\nCaused by:\n    \"/dev/null\" is a character device, not a regular file"},
      // Its directories are made once the plan passes.
      {"a package in a missing directory", [&](Arguments& a) { a.package = (d / "a" / "b" / "app.vyrexe").string(); },
       ""},
      {"a package that is a device source", [&](Arguments& a) { a.package = (d / "kernel.S").string(); },
       same((d / "kernel.S").string(), "the device source", "kernel.S")},
      {"a package that is the SDK's compiler", [&](Arguments& a) { a.package = (d / "sdk/bin/tamc").string(); },
       same((d / "sdk/bin/tamc").string(), "the SDK's compiler", "sdk/bin/tamc")},
      {"a package that is the SDK's object tool", [&](Arguments& a) {
         a.package = (d / "sdk/bin/../bin/tam-objdump").string();
       }, same((d / "sdk/bin/../bin/tam-objdump").string(), "the SDK's object tool", "sdk/bin/tam-objdump")},
      // No directory is made for a profile output.
      {"a profile output in a missing directory", [&](Arguments& a) {
         a.profile_output = (d / "new" / "profile.bin").string();
       }, fmt::format("Error: create {}/new/profile.bin\n\nCaused by:\n    No such file or directory (os error 2)",
                      d.string())},
      {"a package path that ends in a slash", [&](Arguments& a) { a.package = (d / "new" / "app.vyrexe/").string(); },
       fmt::format("Error: create {}/new/app.vyrexe/\n\nCaused by:\n    Is a directory (os error 21)", d.string())},
      {"the profile output is the new package", [&](Arguments& a) { a.profile_output = a.package; },
       also(a_package(), "the package", a_package())},
      {"the profile output is the existing package", [&](Arguments& a) {
         std::ofstream(a.package) << "old";
         a.profile_output = a.package;
       }, also(a_package(), "the package", a_package())},
      {"the profile output is the package spelt otherwise", [&](Arguments& a) {
         a.profile_output = (d / "fixture" / ".." / "app.vyrexe").string();
       }, also((d / "fixture" / ".." / "app.vyrexe").string(), "the package", a_package())},
      {"the package is the saved output of a new directory", [&](Arguments& a) {
         a.package = (d / "new" / "output.bin").string();
         a.save_reference_inputs = (d / "new").string();
       }, also((d / "new" / "output.bin").string(), "the package", (d / "new" / "output.bin").string())},
      {"the profile output is a saved output", [&](Arguments& a) {
         fs::create_directory(d / "saved");
         a.profile_output = (d / "saved" / "output.bin").string();
         a.save_reference_inputs = (d / "saved").string();
       }, also((d / "saved" / "output.bin").string(), "the profile output", (d / "saved" / "output.bin").string())},
      {"the profile output is the new saved directory", [&](Arguments& a) {
         a.profile_output = (d / "new").string();
         a.save_reference_inputs = (d / "new").string();
       }, also((d / "new").string(), "the profile output", (d / "new").string())},
      {"the saved and memory profile directories are one", [&](Arguments& a) {
         a.save_reference_inputs = (d / "new").string();
         a.memory_profile_directory = (d / "new").string();
       }, ""},
      {"the profile output is the placement profile", [&](Arguments& a) {
         a.memory_profile_directory = (d / "fixture").string();
         a.profile_output = (d / "fixture" / fmt::format("placement-{}.html", ::getpid())).string();
       }, also((d / "fixture" / fmt::format("placement-{}.html", ::getpid())).string(), "the profile output",
               (d / "fixture" / fmt::format("placement-{}.html", ::getpid())).string())},
      {"the device lock is the package", [&](Arguments& a) { a.device_lock = (d / "." / "app.vyrexe").string(); },
       fmt::format("Error: open device lock {0}/./app.vyrexe\n\nCaused by:\n    \"{0}/./app.vyrexe\" is the same file "
                   "as the package \"{0}/app.vyrexe\", which the run also writes", d.string())},
      {"a profile output that is a directory", [&](Arguments& a) { a.profile_output = (d / "fixture").string(); },
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a directory, not a regular file, a device or a "
                   "FIFO", (d / "fixture").string())},
      {"a saved file name that is a directory", [&](Arguments& a) {
         fs::create_directories(d / "saved" / "output.bin");
         a.save_reference_inputs = (d / "saved").string();
       }, fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a directory, not a regular file, a device or a "
                      "FIFO", (d / "saved" / "output.bin").string())},
  };
  const auto inputs = [&] {
    std::vector<std::vector<uint8_t>> bytes;
    for (const char* name : {"config.bin", "boot.elf", "runtime.S", "kernel.S", "sdk/bin/tamc", "sdk/bin/tam-objdump",
                             "mapping.json", "fixture/x.bin", "fixture/y.bin", "fixture/manifest.json"}) {
      bytes.push_back(vyr_e2e_test::testing::file_bytes(d / name));
    }
    return bytes;
  };
  const auto before = inputs();
  for (const Case& c : cases) {
    Arguments arguments = arguments_;
    c.change(arguments);
    EXPECT_EQ(checked(arguments), c.error) << c.label;
    EXPECT_EQ(inputs(), before) << c.label;
    // The plan makes nothing.
    EXPECT_FALSE(fs::exists(d / "a")) << c.label;
    EXPECT_FALSE(fs::exists(d / "new")) << c.label;
    for (const char* name : {"link.vyrexe", "hard.vyrexe", "weights.bin", "fixture/device-0.bin",
                             "fixture/device-1.bin", "app.vyrexe"}) {
      fs::remove(d / name);
    }
    fs::remove_all(d / "saved");
  }
}

TEST_F(FilePlanTest, ASocketIsNoOutput) {
  const std::string path = (dir_.path() / "socket").string();
  const vyr_support::testing::BoundSocket bound(path);
  Arguments package = arguments_;
  package.package = path;
  EXPECT_EQ(checked(package),
            fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a socket, not a regular file", path));
  Arguments profile = arguments_;
  profile.profile_output = path;
  EXPECT_EQ(checked(profile), fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a socket, not a regular "
                                          "file, a device or a FIFO",
                                          path));
}

// Every missing directory of the outputs is made once the plan passed, and
// none before.
TEST_F(FilePlanTest, MissingDirectoriesAreMadeOnceThePlanPassed) {
  const fs::path d = dir_.path();
  arguments_.package = (d / "a" / "b" / "app.vyrexe").string();
  arguments_.save_reference_inputs = (d / "saved" / "inputs").string();
  arguments_.memory_profile_directory = (d / "profiles").string();
  auto plan = plan_files(arguments_, derived_);
  ASSERT_TRUE(plan) << vyr_support::error_report(plan.error());
  for (const char* name : {"a", "saved", "profiles"}) EXPECT_FALSE(fs::exists(d / name)) << name;
  ASSERT_TRUE(plan->make_directories());
  for (const char* name : {"a/b", "saved/inputs", "profiles"}) EXPECT_TRUE(fs::is_directory(d / name)) << name;
  EXPECT_FALSE(fs::exists(d / "a" / "b" / "app.vyrexe"));
  // Made already: a second plan has nothing to make.
  auto again = plan_files(arguments_, derived_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->make_directories());
}

// A link put on the way after the plan passed is not followed to make the
// directories elsewhere.
TEST_F(FilePlanTest, ALinkPutOnTheWayLaterIsNotFollowed) {
  const fs::path d = dir_.path();
  fs::create_directory(d / "elsewhere");
  arguments_.package = (d / "a" / "b" / "app.vyrexe").string();
  auto plan = plan_files(arguments_, derived_);
  ASSERT_TRUE(plan);
  fs::create_directory_symlink(d / "elsewhere", d / "a");
  auto made = plan->make_directories();
  ASSERT_FALSE(made);
  EXPECT_EQ(vyr_support::error_report(made.error()),
            fmt::format("Error: create {}\n\nCaused by:\n    Not a directory (os error 20)", (d / "a" / "b").string()));
  EXPECT_TRUE(vyr_e2e_test::testing::entry_names(d / "elsewhere").empty());
}

// What the user cannot write, checked as another user than root: a
// directory without write permission, named with its owner also where the
// output's directories are still to be made in it, another user's file in a
// sticky directory, which the rename could not replace, and a FIFO the user
// may not write.
TEST_F(FilePlanTest, OutputsTheUserCannotWriteAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the plan as another user, which only root can";
  const fs::path d = dir_.path();
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  fs::create_directory(d / "closed");
  ASSERT_EQ(::chmod((d / "closed").c_str(), 0755), 0);
  fs::create_directory(d / "sticky");
  ASSERT_EQ(::chmod((d / "sticky").c_str(), 01777), 0);
  std::ofstream(d / "sticky" / "app.vyrexe") << "root's package";
  // A FIFO is written in place: one the user may not write is refused,
  // without an open that would wait for its reader; one the user may write
  // passes.
  for (const auto& [name, mode] : {std::pair{"closed.fifo", 0644}, std::pair{"open.fifo", 0666}}) {
    ASSERT_EQ(::mkfifo((d / name).c_str(), 0600), 0);
    ASSERT_EQ(::chmod((d / name).c_str(), static_cast<mode_t>(mode)), 0);
  }
  // A kernel cache that user may write into.
  vyr_elf::testing::EnvironmentChange cache("VYR_KERNEL_CACHE", (d / "sticky").string());
  // The plan as nobody in `d`, the arguments as `change` leaves them.
  const auto as_nobody = [&](const std::function<void(Arguments&)>& change) {
    Arguments arguments = arguments_;
    arguments.package = (d / "sticky" / "new.vyrexe").string();
    change(arguments);
    return vyr_e2e_test::testing::as_user(65534, [&] {
      if (::chdir(d.c_str()) != 0) return std::string("no chdir");
      return checked(arguments);
    });
  };
  const auto in_closed = [](const fs::path& created, const fs::path& closed) {
    return fmt::format("Error: create {}\n\nCaused by:\n    0: write into the directory \"{}\", owned by user "
                       "\"root\"\n    1: Permission denied (os error 13)",
                       created.string(), closed.string());
  };
  const auto denied = [](const fs::path& created) {
    return fmt::format("Error: create {}\n\nCaused by:\n    Permission denied (os error 13)", created.string());
  };
  const fs::path closed = d / "closed";
  const fs::path sticky = d / "sticky" / "app.vyrexe";
  struct Case {
    const char* label;
    std::function<void(Arguments&)> change;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"package in the closed directory", [&](Arguments& a) { a.package = (closed / "app.vyrexe").string(); },
       in_closed(closed / "app.vyrexe", closed)},
      // The package's directory that the user cannot make there is named,
      // as its making would name it, relative as given too.
      {"package's directory to be made", [&](Arguments& a) { a.package = (closed / "new" / "app.vyrexe").string(); },
       in_closed(closed / "new", closed)},
      {"package's directories to be made, relative", [](Arguments& a) { a.package = "closed/new/sub/app.vyrexe"; },
       in_closed("closed/new/sub", "closed")},
      // Directories the run writes into.
      {"reference inputs to be made", [&](Arguments& a) { a.save_reference_inputs = (closed / "saved").string(); },
       in_closed(closed / "saved", closed)},
      {"reference inputs to be made, relative", [](Arguments& a) { a.save_reference_inputs = "closed/saved/more"; },
       in_closed("closed/saved/more", "closed")},
      {"memory profiles to be made", [&](Arguments& a) { a.memory_profile_directory = (closed / "profiles").string(); },
       in_closed(closed / "profiles", closed)},
      // An existing directory the user may not write into is the output
      // itself: the system's reason.
      {"existing reference inputs directory", [&](Arguments& a) { a.save_reference_inputs = closed.string(); },
       denied(closed)},
      {"closed FIFO", [&](Arguments& a) { a.profile_output = (d / "closed.fifo").string(); }, denied(d / "closed.fifo")},
      {"root's package in the sticky directory", [&](Arguments& a) { a.package = sticky.string(); },
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is owned by user \"root\" in the sticky directory "
                   "\"{1}/sticky\"; only its owner may replace it",
                   sticky.string(), d.string())},
      {"open FIFO", [&](Arguments& a) { a.profile_output = (d / "open.fifo").string(); }, ""},
      // A new name there, and directories made there, are the user's to write.
      {"new package", [](Arguments&) {}, ""},
      {"reference inputs to be made in the sticky directory",
       [&](Arguments& a) { a.save_reference_inputs = (d / "sticky" / "saved" / "more").string(); }, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(as_nobody(c.change), c.refusal) << c.label;
  EXPECT_EQ(checked([&] {
              Arguments a = arguments_;
              a.package = sticky.string();
              return a;
            }()),
            "");
  EXPECT_FALSE(fs::exists(closed / "new"));
  EXPECT_FALSE(fs::exists(closed / "saved"));
}

// Only root can give a link to another user.
TEST_F(FilePlanTest, APlantedLinkIsRefusedAsEveryOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const fs::path shared = dir_.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto planted = [&](const std::string& name) {
    fs::create_symlink(dir_.path() / "victim", shared / name);
    if (::lchown((shared / name).c_str(), 65534, 65534) != 0) ADD_FAILURE() << "lchown";
    return shared / name;
  };
  const auto refusal = [&](const fs::path& output, const fs::path& link) {
    return fmt::format("Error: create {}\n\nCaused by:\n    symbolic link \"{}\" is owned by user \"nobody\" in the "
                       "sticky, world-writable directory \"{}\"; it is not followed",
                       output.string(), link.string(), shared.string());
  };
  const fs::path package = planted("pkg.vyrexe");
  arguments_.package = package.string();
  EXPECT_EQ(checked(), refusal(package, package));
  arguments_.package = (dir_.path() / "app.vyrexe").string();
  const fs::path report = planted("report");
  arguments_.profile_output = report.string();
  EXPECT_EQ(checked(), refusal(report, report));
  arguments_.profile_output.reset();
  arguments_.save_reference_inputs = shared.string();
  const fs::path weights = planted("weights.bin");
  EXPECT_EQ(checked(), refusal(weights, weights));
  const fs::path directory = planted("profiles");
  arguments_.save_reference_inputs.reset();
  arguments_.memory_profile_directory = directory.string();
  EXPECT_EQ(checked(), refusal(directory, directory));
  arguments_.memory_profile_directory.reset();
  const fs::path lock = planted("device.lock");
  arguments_.device_lock = lock.string();
  EXPECT_EQ(checked(), fmt::format("Error: open device lock {0}\n\nCaused by:\n    symbolic link \"{0}\" is owned by "
                                   "user \"nobody\" in the sticky, world-writable directory \"{1}\"; it is not "
                                   "followed",
                                   lock.string(), shared.string()));
  arguments_.device_lock.reset();
  EXPECT_FALSE(fs::exists(dir_.path() / "victim"));
  // A planted link to a directory, with directories still to make below it:
  // the package's directory is refused, and nothing made in the directory
  // the link names.
  fs::create_directory(dir_.path() / "victim");
  const fs::path through = planted("dir") / "new" / "deeper" / "x.vyrexe";
  arguments_.package = through.string();
  EXPECT_EQ(checked(), refusal(through.parent_path(), shared / "dir"));
  // The kernel cache's root, through the link or the link itself.
  arguments_.package = (dir_.path() / "app.vyrexe").string();
  for (const fs::path& link : {shared / "dir", planted("kc")}) {
    const fs::path root = link == shared / "dir" ? link / "kc" : link;
    vyr_elf::testing::EnvironmentChange cache("VYR_KERNEL_CACHE", root.string());
    EXPECT_EQ(checked(), refusal(root, link));
  }
  // The temporary directory, through the link or the link itself.
  for (const fs::path& link : {shared / "dir", planted("tmp")}) {
    const fs::path temporary = link == shared / "dir" ? link / "tmp" : link;
    vyr_elf::testing::EnvironmentChange tmpdir("TMPDIR", temporary.string());
    EXPECT_EQ(checked(), refusal(temporary, link));
  }
  EXPECT_TRUE(vyr_e2e_test::testing::entry_names(dir_.path() / "victim").empty());
}

// The kernel cache's root is a directory the run writes into, unless the
// package is reused: a file there is refused, and so is the same new name
// as another output; a directory that another directory output also names
// is not, nor the working directory that an empty root names.
TEST_F(FilePlanTest, TheKernelCacheIsADirectoryOutput) {
  const fs::path d = dir_.path();
  const std::string config = (d / "config.bin").string();
  const std::string fresh = (d / "fresh").string();
  struct Case {
    std::string cache;
    std::function<void(Arguments&)> change;
    std::string error;
  };
  const Case cases[] = {
      {config, [](Arguments&) {},
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a regular file, not a directory", config)},
      {config,
       [](Arguments& a) {
         a.reuse_package = true;
         std::ofstream(a.package) << "a stored package";
       },
       ""},
      {fresh, [&](Arguments& a) { a.package = fresh; },
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is the same file as the package \"{0}\", which the "
                   "run also writes",
                   fresh)},
      {fresh, [&](Arguments& a) { a.memory_profile_directory = fresh; }, ""},
      {"", [](Arguments&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache);
    EXPECT_EQ(checked_with("VYR_KERNEL_CACHE", c.cache, c.change), c.error);
  }
  EXPECT_FALSE(fs::exists(d / "fresh"));
}

// The temporary directory, where the compile makes the run's own kernel
// directory when it needs one, is the last output of a run that compiles.
// One the run could not use (missing, below a missing one, a file) is
// left to the compile, which reports it only when it needs the directory;
// the kernel cache's root or another directory output may be the same
// directory. Where the kernel cache's root lies in it, which every compile
// uses, a missing one or a file is refused naming it, in the words the
// compile uses for its own directory there, and nothing is made.
TEST_F(FilePlanTest, AnUnusableTemporaryDirectoryIsLeftToTheCompile) {
  const fs::path d = dir_.path();
  const std::string config = (d / "config.bin").string();
  const std::string missing = (d / "missing").string();
  fs::create_directory(d / "kernel-cache");
  struct Case {
    std::string label;
    std::optional<std::string> tmpdir;  // none: unset
    std::function<void(Arguments&)> change;
    std::string error;  // empty: accepted
  };
  const std::string not_there = fmt::format(
      "Error: create {0}\n\nCaused by:\n    the temporary directory \"{0}\" does not exist", missing);
  const std::vector<Case> cases = {
      {"unset: /tmp", std::nullopt, [](Arguments&) {}, ""},
      {"empty: /tmp", "", [](Arguments&) {}, ""},
      {"an existing directory", d.string(), [](Arguments&) {}, ""},
      {"a missing one", missing, [](Arguments&) {}, ""},
      {"below a missing one", missing + "/below", [](Arguments&) {}, ""},
      {"a file", config, [](Arguments&) {}, ""},
      {"below a file", config + "/below", [](Arguments&) {}, ""},
      {"no compile with a reused package", missing,
       [](Arguments& a) {
         a.reuse_package = true;
         std::ofstream(a.package) << "a stored package";
       },
       ""},
      {"the kernel cache's root", (d / "kernel-cache").string(), [](Arguments&) {}, ""},
      {"the memory profile directory", (d / "kernel-cache").string(),
       [&](Arguments& a) { a.memory_profile_directory = (d / "kernel-cache").string(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(checked_with("TMPDIR", c.tmpdir, c.change), c.error);
    fs::remove(arguments_.package);
  }
  // The kernel cache's root in a temporary directory that is missing or a
  // file.
  vyr_elf::testing::EnvironmentChange no_cache("VYR_KERNEL_CACHE", std::nullopt);
  vyr_elf::testing::EnvironmentChange no_xdg("XDG_CACHE_HOME", std::nullopt);
  vyr_elf::testing::EnvironmentChange no_home("HOME", std::nullopt);
  const std::pair<std::string, std::string> fallbacks[] = {
      {missing, not_there},
      {config,
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is a regular file, not a directory", config)},
  };
  for (const auto& [tmpdir, error] : fallbacks) {
    SCOPED_TRACE(tmpdir);
    EXPECT_EQ(checked_with("TMPDIR", tmpdir, [](Arguments&) {}), error);
  }
  EXPECT_FALSE(fs::exists(missing));
  vyr_elf::testing::EnvironmentChange tmpdir("TMPDIR", missing);
  const std::vector<RunOutput> outputs = listed_outputs(arguments_);
  ASSERT_GE(outputs.size(), 2u);
  EXPECT_EQ(outputs.back().role, "the temporary directory");
  EXPECT_EQ(outputs.back().path, fs::path(missing));
  EXPECT_EQ(outputs[outputs.size() - 2].path, fs::path(missing) / "vyr-stack-kernels");
}

// The inputs a run cannot do without are refused before the compile when
// they are missing or cannot be read, with the words their readers use;
// inputs this run does not read, and those the fixture check reports, are
// left alone.
TEST_F(FilePlanTest, NeededInputsThatCannotBeReadAreRefused) {
  const fs::path d = dir_.path();
  if (::mkfifo((d / "config.fifo").c_str(), 0600) != 0) FAIL() << "mkfifo";
  struct Case {
    std::string label;
    std::function<void(Arguments&, Derived&)> change;
    std::string error;  // empty: accepted
  };
  const auto read = [](const fs::path& path, const std::string& reason) {
    return fmt::format("Error: read {}\n\nCaused by:\n    {}", path.string(), reason);
  };
  const std::string missing = "No such file or directory (os error 2)";
  const std::string config = (d / "config.bin").string();
  const std::vector<Case> cases = {
      {"every input there", [](Arguments&, Derived&) {}, ""},
      {"a missing configuration image", [&](Arguments& a, Derived&) { a.configuration = (d / "absent.cfg").string(); },
       read(d / "absent.cfg", missing)},
      {"a configuration image under a file", [&](Arguments& a, Derived&) { a.configuration = config + "/x"; },
       read(config + "/x", "Not a directory (os error 20)")},
      {"a directory as configuration image", [&](Arguments& a, Derived&) { a.configuration = (d / "fixture").string(); },
       read(d / "fixture", "Is a directory (os error 21)")},
      // Asked, never opened: a FIFO would wait for its writer.
      {"a FIFO as configuration image", [&](Arguments& a, Derived&) { a.configuration = (d / "config.fifo").string(); },
       ""},
      {"a missing bootloader", [&](Arguments&, Derived& v) { v.bootloader = d / "absent.elf"; },
       read(d / "absent.elf", missing)},
      {"both missing: the configuration image first", [&](Arguments& a, Derived& v) {
         a.configuration = (d / "absent.cfg").string();
         v.bootloader = d / "absent.elf";
       }, read(d / "absent.cfg", missing)},
      {"an inspection opens no card", [&](Arguments& a, Derived& v) {
         a.inspect_exchanges = true;
         a.configuration = (d / "absent.cfg").string();
         v.bootloader = d / "absent.elf";
       }, ""},
      {"a replay before the inspection opens the card", [&](Arguments& a, Derived&) {
         a.inspect_exchanges = true;
         a.exchange_replay_phase = 0;
         a.configuration = (d / "absent.cfg").string();
       }, read(d / "absent.cfg", missing)},
      {"a missing runtime source", [&](Arguments&, Derived& v) { v.runtime_source = d / "absent.S"; },
       read(d / "absent.S", missing)},
      // Not the user's path but the one the tool was built with: the
      // report says so, and how to name another.
      {"a missing default runtime source", [&](Arguments& a, Derived& v) {
         a.runtime_source.reset();
         v.runtime_source = d / "absent.S";
       }, fmt::format("Error: the runtime source is the default fixed when vyr-tests was built; --runtime-source "
                      "names another\n\nCaused by:\n    0: read {}\n    1: {}", (d / "absent.S").string(), missing)},
      {"a default runtime source that is a directory", [&](Arguments& a, Derived& v) {
         a.runtime_source.reset();
         v.runtime_source = d / "fixture";
       }, fmt::format("Error: the runtime source is the default fixed when vyr-tests was built; --runtime-source "
                      "names another\n\nCaused by:\n    0: read {}\n    1: Is a directory (os error 21)",
                      (d / "fixture").string())},
      {"a reused package needs no runtime source", [&](Arguments& a, Derived& v) {
         std::ofstream(a.package) << "stored";
         a.reuse_package = true;
         v.runtime_source = d / "absent.S";
       }, ""},
      {"the stress road compiles its runtime", [&](Arguments& a, Derived& v) {
         a.workload = Workload::ExchangeStress;
         v.runtime_source = d / "absent.S";
       }, read(d / "absent.S", missing)},
      // "runtime source has no parent directory" is the configuration's.
      {"a runtime source without a directory", [&](Arguments&, Derived& v) { v.runtime_source = "/"; }, ""},
      // A replay needs a new compile: that run ends before it reads a thing.
      {"a replay of a reused package", [&](Arguments& a, Derived&) {
         a.reuse_package = true;
         a.exchange_replay_phase = 0;
         a.configuration = (d / "absent.cfg").string();
       }, ""},
      {"a missing reused package", [&](Arguments& a, Derived&) { a.reuse_package = true; },
       fmt::format("Error: open {}\n\nCaused by:\n    {}", (d / "app.vyrexe").string(), missing)},
      // Its reader refuses what is not a regular file in words of its own.
      {"a directory as reused package", [&](Arguments& a, Derived&) {
         a.package = (d / "fixture").string();
         a.reuse_package = true;
       }, ""},
      {"a missing tile mapping", [&](Arguments& a, Derived&) { a.tile_mapping = (d / "absent.json").string(); },
       read(d / "absent.json", missing)},
      {"the stress road reads no tile mapping", [&](Arguments& a, Derived&) {
         a.workload = Workload::ExchangeStress;
         a.tile_mapping = (d / "absent.json").string();
       }, ""},
      {"a missing SDK", [&](Arguments& a, Derived&) { a.sdk = (d / "no-sdk").string(); }, ""},
      {"a missing fixture tensor is the fixture check's", [&](Arguments& a, Derived&) {
         a.reference_fixture = (d / "fixture").string();
         fs::remove(d / "fixture" / "x.bin");
       }, ""},
  };
  for (const Case& c : cases) {
    Arguments arguments = arguments_;
    Derived derived = derived_;
    c.change(arguments, derived);
    auto plan = plan_files(arguments, derived);
    EXPECT_EQ(plan ? "" : vyr_support::error_report(plan.error()), c.error) << c.label;
    fs::remove(d / "app.vyrexe");
  }
}

// As another user, below root's directory that user may not write into:
// a missing temporary directory that the kernel cache's root lies in is
// named as missing, as the compile names it, not refused as a root the
// user could not make; an existing one the user may not write into is.
TEST_F(FilePlanTest, AMissingTemporaryDirectoryOfTheCachesRootIsNamedAsMissingToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the plan as another user, which only root can";
  const fs::path d = dir_.path();
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  fs::create_directory(d / "open");
  ASSERT_EQ(::chmod((d / "open").c_str(), 0777), 0);
  Arguments arguments = arguments_;
  arguments.package = (d / "open" / "app.vyrexe").string();
  const auto missing = [](const fs::path& directory) {
    return fmt::format("Error: create {0}\n\nCaused by:\n    the temporary directory \"{0}\" does not exist",
                       directory.string());
  };
  const std::pair<fs::path, std::string> cases[] = {
      {d / "gone", missing(d / "gone")},
      {d / "gone" / "below", missing(d / "gone" / "below")},
      {d, fmt::format("Error: create {0}/vyr-stack-kernels\n\nCaused by:\n    0: kernel cache root "
                      "{0}/vyr-stack-kernels\n    1: Permission denied (os error 13)",
                      d.string())},
      {d / "open", ""},
  };
  // The plan as nobody, whose kernel cache's root falls back to `temporary`.
  const auto checked_in = [&](const fs::path& temporary) {
    return vyr_e2e_test::testing::as_user(65534, [&] {
      vyr_elf::testing::EnvironmentChange tmpdir("TMPDIR", temporary.string());
      vyr_elf::testing::EnvironmentChange cache("VYR_KERNEL_CACHE", std::nullopt);
      vyr_elf::testing::EnvironmentChange xdg("XDG_CACHE_HOME", std::nullopt);
      vyr_elf::testing::EnvironmentChange home("HOME", std::nullopt);
      return checked(arguments);
    });
  };
  for (const auto& [temporary, error] : cases) {
    SCOPED_TRACE(temporary);
    EXPECT_EQ(checked_in(temporary), error);
  }
  EXPECT_FALSE(fs::exists(d / "gone"));
  EXPECT_FALSE(fs::exists(d / "open" / "vyr-stack-kernels"));
}

// As another user, a kernel cache root that user may not write into, or
// not make, is refused naming it as the kernel cache's root: the empty
// root, the working directory, by that directory's path. A root the user
// may write into passes.
TEST_F(FilePlanTest, ARootTheUserMayNotWriteIsNamedAsTheKernelCachesRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the plan as another user, which only root can";
  const fs::path d = dir_.path();
  // The run's files readable to that user whatever the umask they were
  // made under.
  for (const auto& entry : fs::recursive_directory_iterator(d)) {
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644), 0) << entry.path();
  }
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  const fs::path closed = d / "closed";
  const fs::path open = d / "open";
  fs::create_directory(closed);
  fs::create_directory(open);
  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  Arguments arguments = arguments_;
  arguments.package = (open / "app.vyrexe").string();
  const auto denied = [](const fs::path& shown, const std::string& root) {
    return fmt::format("Error: create {}\n\nCaused by:\n    0: {}\n    1: Permission denied (os error 13)",
                       shown.string(), root);
  };
  const struct {
    std::string cache;
    fs::path working;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", closed,
       denied(".", fmt::format("kernel cache root {} (the working directory: VYR_KERNEL_CACHE is set but empty)",
                               closed.string()))},
      {"", open, ""},
      {closed.string(), d, denied(closed, "kernel cache root " + closed.string())},
      {(closed / "new").string(), d, denied(closed / "new", "kernel cache root " + (closed / "new").string())},
      {(open / "new").string(), d, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.cache + "\" in " + c.working.string());
    EXPECT_EQ(vyr_e2e_test::testing::as_user(65534,
                                             [&] {
                                               if (::chdir(c.working.c_str()) != 0) return std::string("no chdir");
                                               vyr_elf::testing::EnvironmentChange cache("VYR_KERNEL_CACHE", c.cache);
                                               return checked(arguments);
                                             }),
              c.error);
  }
  EXPECT_TRUE(vyr_support::testing::entry_names(closed).empty());
  EXPECT_TRUE(vyr_support::testing::entry_names(open).empty());
}

// Read permission is the running user's: root reads every file, so the
// plan runs as another user there.
TEST_F(FilePlanTest, AnInputTheUserMayNotReadIsRefused) {
  const fs::path d = dir_.path();
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((d / "boot.elf").c_str(), 0600), 0);
  const auto plan = [&] { return checked(); };
  const std::string error = ::geteuid() == 0 ? vyr_e2e_test::testing::as_user(65534, plan) : [&] {
    if (::chmod((d / "boot.elf").c_str(), 0) != 0) ADD_FAILURE() << "chmod";
    return plan();
  }();
  EXPECT_EQ(error, fmt::format("Error: read {}\n\nCaused by:\n    Permission denied (os error 13)",
                               (d / "boot.elf").string()));
}

// A fixture that cannot hold one case per inference is refused before a
// single output is listed, however large the count; one that does has a
// device output per case.
TEST_F(FilePlanTest, AFixtureMustHoldOneCasePerInference) {
  const fs::path d = dir_.path();
  const std::string fixture = (d / "fixture").string();
  fs::create_directory(d / "empty");
  std::ofstream(d / "empty" / "manifest.json") << "{}";
  fs::create_directory(d / "cases-object");
  std::ofstream(d / "cases-object" / "manifest.json") << R"({"cases": {}})";
  struct Case {
    std::string directory;
    uint32_t inferences;
    std::string error;  // empty: accepted
  };
  // The fixture's own words are the error, under no headline of the plan's.
  const std::string one_case = "Error: fixture has 1 cases; set --reference-inferences accordingly";
  const std::string no_cases = "Error: fixture has no cases";
  const Case cases[] = {
      {fixture, 1, ""},
      {fixture, 0, one_case},
      {fixture, 2, one_case},
      {fixture, 4000000000, one_case},
      {(d / "empty").string(), 4000000000, no_cases},
      {(d / "cases-object").string(), 1, no_cases},
      {(d / "absent").string(), 4000000000,
       fmt::format("Error: read {}/absent/manifest.json\n\nCaused by:\n    No such file or directory (os error 2)",
                   d.string())},
  };
  for (const Case& c : cases) {
    Arguments arguments = arguments_;
    arguments.reference_fixture = c.directory;
    arguments.reference_inferences = c.inferences;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(checked(arguments), c.error) << c.directory << " " << c.inferences;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.inferences;
    // The manifest the plan reads reports the same refusal, or holds the
    // fixture's cases.
    const auto manifest = fixture_manifest(arguments);
    EXPECT_EQ(manifest ? "" : vyr_support::error_report(manifest.error()), c.error) << c.directory;
    if (manifest) {
      EXPECT_EQ(manifest->value()["cases"].size(), 1u) << c.directory;
    }
  }
  arguments_.reference_fixture = fixture;
  const auto devices = [&] {
    std::vector<std::string> names;
    for (const RunOutput& output : listed_outputs(arguments_)) {
      if (output.path.parent_path() == d / "fixture") names.push_back(output.path.filename().string());
    }
    return names;
  };
  EXPECT_EQ(devices(), std::vector<std::string>{"device-0.bin"});
  arguments_.reference_inferences = 4000000000;
  EXPECT_EQ(devices(), std::vector<std::string>{});
}

// Outputs are compared through sets of their places: ten thousand fixture
// cases plan in a second or two (more under the sanitizers on a busy
// machine), where comparing each output with every earlier one did not end
// in two minutes.
TEST_F(FilePlanTest, ThePlanGrowsWithItsFilesNotTheirSquare) {
  const fs::path d = dir_.path();
  constexpr uint32_t count = 10000;
  nlohmann::json cases = nlohmann::json::array();
  for (uint32_t n = 0; n < count; ++n) cases.push_back(nlohmann::json::object());
  std::ofstream(d / "fixture" / "manifest.json") << nlohmann::json{{"cases", cases}}.dump();
  arguments_.reference_fixture = (d / "fixture").string();
  arguments_.reference_inferences = count;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(checked(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The last case's output is still compared with the others.
  std::ofstream(d / "fixture" / "device-0.bin") << "earlier run";
  fs::create_hard_link(d / "fixture" / "device-0.bin", d / "fixture" / fmt::format("device-{}.bin", count - 1));
  EXPECT_EQ(checked(), fmt::format("Error: create {0}/device-{1}.bin\n\nCaused by:\n    \"{0}/device-{1}.bin\" is the "
                                   "same file as the reference fixture device output \"{0}/device-0.bin\", which the "
                                   "run also writes",
                                   (d / "fixture").string(), count - 1));
}

// The names the compile's profile writers give their files: any sequence of
// memory profiles, the placement profile's files, data folder and chunks,
// each exactly as its writer spells it and only for this process.
TEST(ProfileWriterNames, AreKnownByTheirForm) {
  const std::optional<std::string_view> memory = "the memory profile", placement = "the placement profile", none;
  const std::tuple<std::string, std::string, std::optional<std::string_view>> cases[] = {
      {"", "baseline-4242-0000.json", memory},
      {"", "baseline-4242-0000.html", memory},
      {"", "baseline-4242-9999.json", memory},
      {"", "baseline-4242-10000.json", memory},
      {"", "baseline-4242-18446744073709551615.html", memory},
      {"", "baseline-4242-18446744073709551616.html", none},
      {"", "baseline-4242-000.json", none},
      {"", "baseline-4242-00000.json", none},
      {"", "baseline-4242-01000.json", none},
      {"", "baseline-4242-0000.txt", none},
      {"", "baseline-4242-0000.json.tmp", none},
      {"", "baseline-4243-0000.json", none},
      {"", "baseline-424-0000.json", none},
      {"", "xbaseline-4242-0000.json", none},
      {"", "placement-4242.json", placement},
      {"", "placement-4242.html", placement},
      {"", "placement-4242.data", placement},
      {"", "placement-4242.txt", none},
      {"", "placement-42420.json", none},
      {"", "placement-4243.json", none},
      {"", "tiles-0.json", none},
      {"placement-4242.data", "tiles-0.json", placement},
      {"placement-4242.data", "tiles-17.json", placement},
      {"placement-4242.data", "tiles-00.json", none},
      {"placement-4242.data", "tiles-0.html", none},
      {"placement-4242.data", "other.json", none},
      {"placement-4242.data", "baseline-4242-0000.json", none},
      {"placement-4243.data", "tiles-0.json", none},
      {"sub", "baseline-4242-0000.json", none},
  };
  for (const auto& [parent, name, writer] : cases) {
    EXPECT_EQ(profile_writer(parent, name, 4242), writer) << parent << "/" << name;
  }
}

// An output in the memory profile directory under a name of the compile's
// profile writers is refused before the compile, however the directory is
// spelt and whether it exists yet; the same name elsewhere is not.
TEST_F(FilePlanTest, AnOutputNamedAsAProfileWritersFileIsRefused) {
  const fs::path d = dir_.path();
  const fs::path profiles = d / "profiles";
  fs::create_directory(profiles);
  fs::create_directory(profiles / "sub");
  fs::create_directory_symlink("profiles", d / "spelt");
  const std::string pid = std::to_string(::getpid());
  const std::string memory = "baseline-" + pid + "-0000.json", page = "baseline-" + pid + "-0000.html";
  const std::string data = "placement-" + pid + ".data";
  struct Case {
    std::string label;
    std::function<void(Arguments&)> change;
    std::string error;  // empty: accepted
  };
  const auto refused = [](const std::string& context, const fs::path& output, const std::string& writer,
                          const fs::path& file) {
    return fmt::format("Error: {} {}\n\nCaused by:\n    \"{}\" is the same file as {} \"{}\", which the run also writes",
                       context, output.string(), output.string(), writer, file.string());
  };
  const std::vector<Case> cases = {
      {"the package as a memory profile", [&](Arguments& a) { a.package = (profiles / memory).string(); },
       refused("create", profiles / memory, "the memory profile", profiles / memory)},
      {"the package as a later memory profile", [&](Arguments& a) {
         a.package = (profiles / ("baseline-" + pid + "-0001.json")).string();
       }, refused("create", profiles / ("baseline-" + pid + "-0001.json"), "the memory profile",
                  profiles / ("baseline-" + pid + "-0001.json"))},
      {"the profile output as a memory profile page", [&](Arguments& a) { a.profile_output = (profiles / page).string(); },
       refused("create", profiles / page, "the memory profile", profiles / page)},
      {"the package as a placement chunk", [&](Arguments& a) { a.package = (profiles / data / "tiles-0.json").string(); },
       refused("create", profiles / data / "tiles-0.json", "the placement profile", profiles / data / "tiles-0.json")},
      {"the package as the placement data folder", [&](Arguments& a) { a.package = (profiles / data).string(); },
       refused("create", profiles / data, "the placement profile", profiles / data)},
      {"the saved reference directory as the placement data folder", [&](Arguments& a) {
         a.save_reference_inputs = (profiles / data).string();
       }, refused("create", profiles / data, "the placement profile", profiles / data)},
      {"the device lock as a memory profile", [&](Arguments& a) { a.device_lock = (profiles / memory).string(); },
       refused("open device lock", profiles / memory, "the memory profile", profiles / memory)},
      {"through another spelling of the directory", [&](Arguments& a) { a.package = (d / "spelt" / memory).string(); },
       refused("create", d / "spelt" / memory, "the memory profile", profiles / memory)},
      {"the directory spelt through a link", [&](Arguments& a) {
         a.memory_profile_directory = (d / "spelt").string();
         a.package = (profiles / data / "tiles-3.json").string();
       }, refused("create", profiles / data / "tiles-3.json", "the placement profile",
                  d / "spelt" / data / "tiles-3.json")},
      {"a directory still to be made", [&](Arguments& a) {
         a.memory_profile_directory = (d / "new" / "profiles").string();
         a.package = (d / "new" / "profiles" / memory).string();
       }, refused("create", d / "new" / "profiles" / memory, "the memory profile", d / "new" / "profiles" / memory)},
      {"another name in the directory", [&](Arguments& a) { a.package = (profiles / (memory + ".vyrexe")).string(); },
       ""},
      {"another file in the data folder", [&](Arguments& a) { a.package = (profiles / data / "other.json").string(); },
       ""},
      {"a chunk's name in the directory itself", [&](Arguments& a) { a.package = (profiles / "tiles-0.json").string(); },
       ""},
      {"a memory profile's name in a folder of the directory", [&](Arguments& a) {
         a.package = (profiles / "sub" / memory).string();
       }, ""},
      {"a memory profile's name beside the directory", [&](Arguments& a) { a.package = (d / memory).string(); }, ""},
      {"a memory profile's name without a memory profile directory", [&](Arguments& a) {
         a.memory_profile_directory.reset();
         a.package = (profiles / memory).string();
       }, ""},
  };
  for (const Case& c : cases) {
    Arguments arguments = arguments_;
    arguments.memory_profile_directory = profiles.string();
    c.change(arguments);
    EXPECT_EQ(checked(arguments), c.error) << c.label;
    // The plan makes nothing.
    EXPECT_FALSE(fs::exists(profiles / data)) << c.label;
    EXPECT_FALSE(fs::exists(d / "new")) << c.label;
  }
}

}  // namespace file_plan_test

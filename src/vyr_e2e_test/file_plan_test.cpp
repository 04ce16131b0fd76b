#include "vyr_e2e_test/file_plan.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyr_e2e_test/testing.hpp"
#include "vyr_elf/test_support.hpp"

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
    derived_.runtime_source = d / "runtime.S";
  }

  std::string checked() { return checked(arguments_); }

  std::string checked(const Arguments& arguments) {
    auto result = plan_files(arguments, derived_);
    return result ? "" : vyr_support::error_report(result.error());
  }

  vyr_e2e_test::testing::ScopedDirectory dir_;
  // The kernel cache is an output of the run, found from the environment.
  vyr_elf::testing::EnvironmentChange kernel_cache_{"VYR_KERNEL_CACHE", (dir_.path() / "kernel-cache").string()};
  Arguments arguments_;
  Derived derived_;
};

TEST_F(FilePlanTest, TheInputsOfARun) {
  const fs::path d = dir_.path();
  EXPECT_EQ(run_inputs(arguments_, derived_).size(), 6u);
  arguments_.tile_mapping = (d / "mapping.json").string();
  arguments_.reuse_package = true;
  arguments_.reference_fixture = (d / "fixture").string();
  std::vector<std::string> listed;
  for (const RunFile& input : run_inputs(arguments_, derived_)) {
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
  EXPECT_EQ(run_inputs(arguments_, derived_).size(), 9u);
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
            fmt::format("Error: create {}\n\nCaused by:\n    Not a directory (os error 20)", arguments_.package));
  EXPECT_TRUE(vyr_e2e_test::testing::entry_names(d / "elsewhere").empty());
}

// What the user cannot write, checked as another user than root: a
// directory without write permission, and another user's file in a sticky
// directory, which the rename could not replace.
TEST_F(FilePlanTest, OutputsTheUserCannotWriteAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the plan as another user, which only root can";
  const fs::path d = dir_.path();
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  fs::create_directory(d / "closed");
  fs::create_directory(d / "sticky");
  ASSERT_EQ(::chmod((d / "sticky").c_str(), 01777), 0);
  std::ofstream(d / "sticky" / "app.vyrexe") << "root's package";
  // A kernel cache that user may write into.
  vyr_elf::testing::EnvironmentChange cache("VYR_KERNEL_CACHE", (d / "sticky").string());
  const auto as_nobody = [&](const std::function<void(Arguments&)>& change) {
    Arguments arguments = arguments_;
    arguments.package = (d / "sticky" / "new.vyrexe").string();
    change(arguments);
    return vyr_e2e_test::testing::as_user(65534, [&] { return checked(arguments); });
  };
  const std::string closed = (d / "closed" / "app.vyrexe").string();
  EXPECT_EQ(as_nobody([&](Arguments& a) { a.package = closed; }),
            fmt::format("Error: create {}\n\nCaused by:\n    Permission denied (os error 13)", closed));
  EXPECT_EQ(as_nobody([&](Arguments& a) { a.save_reference_inputs = (d / "closed" / "saved").string(); }),
            fmt::format("Error: create {}/closed/saved\n\nCaused by:\n    Permission denied (os error 13)", d.string()));
  const std::string sticky = (d / "sticky" / "app.vyrexe").string();
  EXPECT_EQ(as_nobody([&](Arguments& a) { a.package = sticky; }),
            fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is owned by user \"root\" in the sticky directory "
                        "\"{1}/sticky\"; only its owner may replace it",
                        sticky, d.string()));
  // A new name there, and the user's own directory, are theirs to write.
  EXPECT_EQ(as_nobody([](Arguments&) {}), "");
  EXPECT_EQ(checked([&] {
              Arguments a = arguments_;
              a.package = sticky;
              return a;
            }()),
            "");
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
  // refused, and nothing made in the directory it names.
  fs::create_directory(dir_.path() / "victim");
  const fs::path through = planted("dir") / "new" / "deeper" / "x.vyrexe";
  arguments_.package = through.string();
  EXPECT_EQ(checked(), refusal(through, shared / "dir"));
  // The kernel cache's root, through the link or the link itself.
  arguments_.package = (dir_.path() / "app.vyrexe").string();
  for (const fs::path& link : {shared / "dir", planted("kc")}) {
    const fs::path root = link == shared / "dir" ? link / "kc" : link;
    vyr_elf::testing::EnvironmentChange cache("VYR_KERNEL_CACHE", root.string());
    EXPECT_EQ(checked(), refusal(root, link));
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
      {config, [](Arguments& a) { a.reuse_package = true; }, ""},
      {fresh, [&](Arguments& a) { a.package = fresh; },
       fmt::format("Error: create {0}\n\nCaused by:\n    \"{0}\" is the same file as the package \"{0}\", which the "
                   "run also writes",
                   fresh)},
      {fresh, [&](Arguments& a) { a.memory_profile_directory = fresh; }, ""},
      {"", [](Arguments&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache);
    vyr_elf::testing::EnvironmentChange cache("VYR_KERNEL_CACHE", c.cache);
    Arguments arguments = arguments_;
    c.change(arguments);
    EXPECT_EQ(checked(arguments), c.error);
  }
  EXPECT_FALSE(fs::exists(d / "fresh"));
}

}  // namespace file_plan_test

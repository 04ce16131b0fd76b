// The environment the tool tests give their child processes.
#include "vyr_e2e_test/tool_testing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>

#include "vyr_elf/test_support.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

using vyr_e2e_test::tool_testing::inherited_variables;
using vyr_elf::testing::EnvironmentChange;

std::vector<std::string> environment_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The child's whole environment, as `env` prints it, with `set` set (and
// every other inherited variable unset) in the test's own environment.
std::vector<std::string> child_sees(const std::vector<std::pair<const char*, std::string>>& set) {
  std::vector<std::unique_ptr<EnvironmentChange>> changes;
  for (const char* name : inherited_variables) changes.push_back(std::make_unique<EnvironmentChange>(name, std::nullopt));
  for (const auto& [name, value] : set) changes.push_back(std::make_unique<EnvironmentChange>(name, value));
  vyr_support::testing::ScopedDirectory dir;
  const auto run = vyr_e2e_test::tool_testing::run_executable("/usr/bin/env", dir.path(), {}, {"ADDED=1"});
  EXPECT_EQ(run.status, 0) << run.err;
  return environment_lines(run.out);
}

TEST(ToolTestingEnvironment, EachSanitizerOptionThatIsSetReachesTheChild) {
  for (const char* name : inherited_variables) {
    SCOPED_TRACE(name);
    const std::string value = std::string("suppressions=/tmp/") + name + ".supp:halt_on_error=1";
    EXPECT_EQ(child_sees({{name, value}}),
              (std::vector<std::string>{"PATH=/usr/bin:/bin", "VYR_KERNEL_CACHE=" VYR_TEST_KERNEL_CACHE,
                                        std::string(name) + "=" + value, "ADDED=1"}));
  }
}

TEST(ToolTestingEnvironment, UnsetOptionsAndOtherVariablesStayOut) {
  const std::vector<std::string> clean = {"PATH=/usr/bin:/bin", "VYR_KERNEL_CACHE=" VYR_TEST_KERNEL_CACHE,
                                          "ADDED=1"};
  EXPECT_EQ(child_sees({}), clean);
  // Only the listed names pass: not another variable, nor one that merely
  // ends like them.
  EXPECT_EQ(child_sees({{"VYR_LOG", "debug"}, {"HWASAN_OPTIONS", "x=1"}, {"ASAN_OPTIONS_EXTRA", "x=1"}}), clean);
  // An empty value is a set variable.
  EXPECT_EQ(child_sees({{"LSAN_OPTIONS", ""}}),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "VYR_KERNEL_CACHE=" VYR_TEST_KERNEL_CACHE,
                                      "LSAN_OPTIONS=", "ADDED=1"}));
}

// A variable the test gives replaces the clean environment's own of that
// name, in its place among the added ones; a name that merely begins like
// it replaces nothing.
TEST(ToolTestingEnvironment, AddedVariablesReplaceTheirDefaults) {
  vyr_support::testing::ScopedDirectory dir;
  const auto run = vyr_e2e_test::tool_testing::run_executable(
      "/usr/bin/env", dir.path(), {}, {"VYR_KERNEL_CACHE=/elsewhere", "PATH_EXTRA=1", "LSAN_OPTIONS=b=2"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> expected = {"PATH=/usr/bin:/bin"};
  for (const char* name : inherited_variables) {
    if (const char* value = std::getenv(name); value != nullptr && std::string(name) != "LSAN_OPTIONS") {
      expected.push_back(std::string(name) + "=" + value);
    }
  }
  expected.insert(expected.end(), {"VYR_KERNEL_CACHE=/elsewhere", "PATH_EXTRA=1", "LSAN_OPTIONS=b=2"});
  EXPECT_EQ(environment_lines(run.out), expected);
}

}  // namespace

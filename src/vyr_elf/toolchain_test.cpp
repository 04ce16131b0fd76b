#include "vyr_elf/toolchain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyr_elf/cache_entry.hpp"
#include "vyr_elf/object.hpp"
#include "vyr_elf/process.hpp"
#include "vyr_elf/sha256.hpp"
#include "vyr_elf/test_support.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/log.hpp"
#include "vyr_support/progress.hpp"
#include "vyr_support/testing/files.hpp"
#include "vyr_support/testing/standard_error.hpp"
#include "vyr_support/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = vyr_support::log;
using vyr_elf::CompiledKernel;
using vyr_elf::KernelArtifact;
using vyr_elf::Toolchain;
using vyr_elf::testing::EnvironmentChange;
using vyr_elf::testing::io_error_chain;
using vyr_elf::testing::write_text;
using vyr_support::testing::ScopedDirectory;

constexpr std::string_view simple_kernel = ".routine copy_u64, copy_u64\n.word 1\n";

nlohmann::json metadata_of(const KernelArtifact& a) {
  return nlohmann::json::parse(vyr_elf::testing::read_text(a.metadata));
}

void copy_entry(const KernelArtifact& from, const KernelArtifact& to) {
  fs::copy_file(from.compiled, to.compiled, fs::copy_options::overwrite_existing);
  fs::copy_file(from.object, to.object, fs::copy_options::overwrite_existing);
  fs::copy_file(from.metadata, to.metadata, fs::copy_options::overwrite_existing);
  fs::copy_file(from.compiled.parent_path() / "kernel.sha256", to.compiled.parent_path() / "kernel.sha256",
                fs::copy_options::overwrite_existing);
}

class ToolchainTest : public ::testing::Test {
 protected:
  Toolchain toolchain_in(const fs::path& root) const {
    return Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({root, false});
  }
  fs::path source(const fs::path& name, std::string_view text = simple_kernel) const {
    write_text(dir / name, text);
    return dir / name;
  }

  ScopedDirectory dir;
  Toolchain toolchain = toolchain_in(dir / "cache");
};

TEST_F(ToolchainTest, FromSdkNamesTheTwoTools) {
  Toolchain t = Toolchain::from_sdk("/opt/sdk");
  EXPECT_EQ(t.compiler, fs::path("/opt/sdk/bin/tamc"));
  EXPECT_EQ(t.object_tool, fs::path("/opt/sdk/bin/tam-objdump"));
  EXPECT_FALSE(t.cache_root.has_value());
}

TEST_F(ToolchainTest, SecondCompileIsACacheHitWithoutRunningTheTools) {
  fs::path src = source("k.S");
  log::Capture capture(log::Level::Debug);
  auto first = toolchain.compile(src, "first", {});
  ASSERT_TRUE(first) << first.error().message();

  const fs::path entry = first->compiled.parent_path();
  EXPECT_EQ(entry.parent_path(), dir / "cache");
  EXPECT_EQ(entry.filename().string().size(), 64u);
  EXPECT_EQ(first->compiled, entry / "kernel.tb");
  EXPECT_EQ(first->object, entry / "kernel.o");
  EXPECT_EQ(first->metadata, entry / "kernel.json");
  EXPECT_TRUE(fs::is_regular_file(entry / "kernel.lock"));
  auto summary = first->inspect();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->defined, std::vector<std::string>{"copy_u64"});

  auto compiling = capture.find("compiling kernel");
  ASSERT_EQ(compiling.size(), 1u);
  EXPECT_EQ(compiling[0].level, log::Level::Info);
  EXPECT_EQ(compiling[0].target, "vyr_elf");
  EXPECT_EQ(compiling[0].field_text("source"), src.string());
  EXPECT_EQ(compiling[0].field_text("name"), "first");
  EXPECT_EQ(compiling[0].field_text("target"), "vyr21");
  auto created = capture.find("kernel artifact created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].field_text("object"), first->object.string());
  EXPECT_EQ(created[0].field_text("metadata"), first->metadata.string());
  EXPECT_TRUE(capture.find("using cached kernel artifact").empty());

  const auto built_at = fs::last_write_time(first->compiled);
  capture.clear();
  auto second = toolchain.compile(src, "second", {});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first) << "the name takes no part in the entry";
  EXPECT_TRUE(capture.find("compiling kernel").empty());
  auto hits = capture.find("using cached kernel artifact");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].level, log::Level::Debug);
  EXPECT_EQ(hits[0].field_text("source"), src.string());
  EXPECT_EQ(hits[0].field_text("name"), "second");
  EXPECT_EQ(fs::last_write_time(second->compiled), built_at);
}

TEST_F(ToolchainTest, FinalArgumentListAddsO2UnlessALevelIsChosen) {
  using V = std::vector<std::string>;
  EXPECT_EQ(vyr_elf::final_arguments({}), V{"-O2"});
  EXPECT_EQ(vyr_elf::final_arguments({"-DX=1"}), (V{"-O2", "-DX=1"}));
  EXPECT_EQ(vyr_elf::final_arguments({"-DX=1", "-O3"}), (V{"-DX=1", "-O3"}));
  EXPECT_EQ(vyr_elf::final_arguments({"-O"}), V{"-O"});
  EXPECT_EQ(vyr_elf::final_arguments({"-Os"}), V{"-Os"});
  EXPECT_EQ(vyr_elf::final_arguments({"-o"}), (V{"-O2", "-o"}));
  EXPECT_EQ(vyr_elf::final_arguments({"-"}), (V{"-O2", "-"}));
}

TEST_F(ToolchainTest, AddedO2IsHashedAndPassedFirst) {
  fs::path src = source("k.S");
  auto a = toolchain.compile(src, "k", {"-DX=1"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, *toolchain.cached_artifact(src, {"-O2", "-DX=1"}));
  EXPECT_NE(*a, *toolchain.cached_artifact(src, {"-DX=1"}));
  auto m = metadata_of(*a);
  EXPECT_EQ(m["optimization"], "-O2");
  EXPECT_EQ(m["defines"], nlohmann::json({"-DX=1"}));

  auto b = toolchain.compile(src, "k", {"-O3"});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *toolchain.cached_artifact(src, {"-O3"}));
  EXPECT_EQ(metadata_of(*b)["optimization"], "-O3");
  auto c = toolchain.compile(src, "k", {"-O"});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *toolchain.cached_artifact(src, {"-O"}));
}

TEST_F(ToolchainTest, ArgumentOrderChangesTheKey) {
  fs::path src = source("k.S");
  EXPECT_NE(*toolchain.cached_artifact(src, {"-O2", "-DA=1", "-DB=2"}),
            *toolchain.cached_artifact(src, {"-O2", "-DB=2", "-DA=1"}));
  // Arguments are NUL-terminated in the key: moving a boundary changes it.
  EXPECT_NE(*toolchain.cached_artifact(src, {"-DA", "B"}), *toolchain.cached_artifact(src, {"-DAB"}));
}

TEST_F(ToolchainTest, IdenticalSourcesShareAnEntryAndBareNamesGetNoIncludeDirectory) {
  fs::path one = source("one/k.S");
  fs::path two = source("two/k.S");
  auto a = toolchain.compile(one, "a", {});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(metadata_of(*a)["include"], (dir / "one").string());
  log::Capture capture(log::Level::Debug);
  auto b = toolchain.compile(two, "b", {});
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);

  Toolchain fresh = toolchain_in(dir / "fresh-cache");
  vyr_elf::testing::WorkingDirectory cwd(dir / "one");
  auto bare = fresh.compile("k.S", "bare", {});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_TRUE(metadata_of(*bare)["include"].is_null());
}

// The tools run inside the build directory: an SDK, a source (with a file
// it includes from its include directory) and a cache root named relative
// to the run's working directory are all found where the run names them,
// and build the object an absolute compile builds.
TEST_F(ToolchainTest, RelativeSdkSourceAndRootAreTheRunsOwn) {
  write_text(dir / "src/main.S", "#include <width.h>\n.routine copy_u64, copy_u64\n.word WIDTH\n");
  write_text(dir / "src/width.h", "#define WIDTH 4\n");
  fs::create_directories(dir / "sdk/bin");
  for (const char* tool : {"tamc", "tam-objdump"}) {
    fs::create_symlink(vyr_elf::testing::standin_sdk() / "bin" / tool, dir / "sdk/bin" / tool);
  }
  auto absolute = toolchain.compile(dir / "src/main.S", "k", {});
  ASSERT_TRUE(absolute) << absolute.error().message();

  vyr_elf::testing::WorkingDirectory cwd(dir.path());
  auto relative = Toolchain::from_sdk("sdk").with_cache_root({"relative-cache", false}).compile("src/main.S", "k", {});
  ASSERT_TRUE(relative) << vyr_support::error_chain_text(relative.error());
  EXPECT_EQ(relative->compiled.parent_path(), fs::path("relative-cache") / absolute->compiled.parent_path().filename());
  EXPECT_EQ(vyr_elf::testing::read_bytes(relative->object), vyr_elf::testing::read_bytes(absolute->object));
  EXPECT_EQ(metadata_of(*relative)["include"], (fs::current_path() / "src").string());
}

TEST_F(ToolchainTest, KeyFollowsTheQuotedIncludeClosureOnly) {
  fs::path src = source("src/main.S",
                        "#include \"local.h\"\n#include <angle.h>\n#include \"elsewhere.h\"\n"
                        ".routine copy_u64, copy_u64\n");
  write_text(dir / "src/local.h", "// v1\n");
  write_text(dir / "src/angle.h", "// v1\n");
  write_text(dir / "include/elsewhere.h", "// v1\n");
  auto key = [&] { return *toolchain.cached_artifact(src, {"-O2"}); };
  const KernelArtifact before = key();

  write_text(dir / "src/angle.h", "// v2\n");
  EXPECT_EQ(key(), before) << "angle-bracket includes are not followed";
  write_text(dir / "include/elsewhere.h", "// v2\n");
  EXPECT_EQ(key(), before) << "a quoted name is looked up beside the includer only";
  write_text(dir / "src/local.h", "// v2\n");
  EXPECT_NE(key(), before);
}

TEST_F(ToolchainTest, TruncatedObjectIsRebuiltSilently) {
  fs::path src = source("k.S");
  auto a = toolchain.compile(src, "k", {});
  ASSERT_TRUE(a);
  const auto good = vyr_elf::testing::read_bytes(a->object);
  fs::resize_file(a->object, 10);

  log::Capture capture(log::Level::Debug);
  auto b = toolchain.compile(src, "k", {});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(capture.find("compiling kernel").size(), 1u);
  EXPECT_TRUE(capture.find("using cached kernel artifact").empty());
  EXPECT_EQ(vyr_elf::testing::read_bytes(b->object), good) << "the stand-in tools are deterministic";
}

// The object is read up to 10,223,616 bytes (16 bytes for each byte of a
// tile's 0x9C000-byte memory): one at the limit is read and checked, a
// larger one is refused naming it and the limit.
TEST_F(ToolchainTest, ObjectIsReadUpToItsLimit) {
  const KernelArtifact a{dir / "kernel.tb", dir / "kernel.o", dir / "kernel.json"};
  write_text(a.object, "");
  fs::resize_file(a.object, 10223616);
  auto at_limit = vyr_elf::testing::inspect_file(a.object);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message(), "link error: kernel object is not little-endian ELF32");
  fs::resize_file(a.object, 10223617);
  auto over = vyr_elf::testing::inspect_file(a.object);
  ASSERT_FALSE(over);
  EXPECT_EQ(vyr_support::error_chain_text(over.error()),
            io_error_chain("read " + a.object.string(),
                           fmt::format("\"{}\" is larger than 10223616 bytes, the most a kernel object can hold",
                                       a.object.string())));
}

// The file offset of the first byte of the object's first executable section.
size_t code_offset(const std::vector<uint8_t>& bytes) {
  auto parsed = vyr_elf::object::Object::parse(bytes);
  if (!parsed) return 0;
  for (const auto& section : parsed->sections()) {
    if ((section.flags & vyr_elf::object::shf_execinstr) != 0 && section.size > 0) return section.offset;
  }
  return 0;
}

constexpr std::string_view digest_warning = "cached kernel artifact does not match its digest; rebuilding";

// Compiles `src` twice: the first compile must rebuild its entry, the second
// find it complete. The digest warnings of the first, and its artifact.
std::pair<std::vector<log::Event>, KernelArtifact> rebuilt_then_hit(const Toolchain& toolchain, const fs::path& src) {
  log::Capture capture(log::Level::Debug);
  auto rebuilt = toolchain.compile(src, "k", {});
  EXPECT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_TRUE(capture.find("using cached kernel artifact").empty());
  EXPECT_EQ(capture.find("compiling kernel").size(), 1u);
  auto warnings = capture.find(digest_warning);
  capture.clear();
  EXPECT_TRUE(toolchain.compile(src, "k", {}));
  EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
  return {warnings, rebuilt ? KernelArtifact(*rebuilt) : KernelArtifact{}};
}

TEST_F(ToolchainTest, ChangedArtifactByteIsRebuiltWithAWarning) {
  fs::path src = source("k.S");
  auto a = toolchain.compile(src, "k", {});
  ASSERT_TRUE(a) << a.error().message();
  const auto good_object = vyr_elf::testing::read_bytes(a->object);
  const size_t at = code_offset(good_object);
  ASSERT_GT(at, 0u);
  const auto flip = [](const fs::path& file, size_t offset) {
    auto bytes = vyr_elf::testing::read_bytes(file);
    bytes.at(offset) ^= 0x01;
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  // One code byte of the object, then the last byte of each other artifact:
  // every change still passes the object check, and each must be caught.
  struct Case {
    fs::path file;
    size_t offset;
  };
  const std::vector<Case> cases = {{a->object, at},
                                   {a->compiled, fs::file_size(a->compiled) - 1},
                                   {a->metadata, fs::file_size(a->metadata) - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const auto good = vyr_elf::testing::read_bytes(c.file);
    flip(c.file, c.offset);
    ASSERT_TRUE(vyr_elf::testing::inspect_file(a->object)) << "the change must not be one the object check sees";
    auto [warnings, rebuilt] = rebuilt_then_hit(toolchain, src);
    EXPECT_EQ(rebuilt, *a);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "vyr_elf");
    EXPECT_EQ(warnings[0].field_text("source"), src.string());
    EXPECT_EQ(vyr_elf::testing::read_bytes(c.file), good);
    EXPECT_EQ(vyr_elf::testing::read_bytes(a->object), good_object);
  }
}

TEST_F(ToolchainTest, EntryWithoutADigestIsRebuiltWithoutAWarning) {
  // As an entry written before entries carried digests.
  fs::path src = source("k.S");
  auto a = toolchain.compile(src, "k", {});
  ASSERT_TRUE(a);
  const fs::path digest = a->compiled.parent_path() / "kernel.sha256";
  ASSERT_TRUE(fs::is_regular_file(digest));
  EXPECT_EQ(vyr_elf::testing::read_text(digest).size(), 65u);
  fs::remove(digest);
  EXPECT_TRUE(rebuilt_then_hit(toolchain, src).first.empty());
  EXPECT_TRUE(fs::is_regular_file(digest));
}

// The digest line an earlier build recorded in an entry: the three files
// alone, each as its length and bytes, without the entry's key.
std::string earlier_digest(const KernelArtifact& a) {
  vyr_elf::Sha256 digest;
  digest.update(std::string_view("vyr-stack-kernel-artifacts-v1\0", 30));
  for (const fs::path& file : {a.compiled, a.object, a.metadata}) {
    const auto bytes = vyr_elf::testing::read_bytes(file);
    digest.update_u64_le(bytes.size());
    digest.update(bytes);
  }
  return vyr_elf::hex_digest(digest.finish()) + "\n";
}

// An entry an earlier build made, whose digest is of that build's form over
// the files as they are, is rebuilt without a word and records the current
// form; one whose files no longer match that digest, and one whose digest
// of the current form does not match, warn that they are rebuilt.
TEST_F(ToolchainTest, AnEarlierBuildsDigestIsRebuiltWithoutAWarning) {
  fs::path src = source("k.S");
  struct Case {
    std::string label;
    // Leaves the entry of `a` as the case finds it.
    std::function<void(const KernelArtifact& a)> change;
    bool warned;
  };
  const auto append_to_metadata = [](const KernelArtifact& a) {
    std::ofstream(a.metadata, std::ios::app) << " ";
  };
  const std::vector<Case> cases = {
      {"the earlier form over the files", [](const KernelArtifact& a) { write_text(a.digest(), earlier_digest(a)); },
       false},
      {"the earlier form over other bytes",
       [&](const KernelArtifact& a) {
         write_text(a.digest(), earlier_digest(a));
         append_to_metadata(a);
       },
       true},
      {"the current form over other bytes", append_to_metadata, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Toolchain t = toolchain_in(dir / ("cache-" + std::to_string(&c - cases.data())));
    auto a = t.compile(src, "k", {});
    ASSERT_TRUE(a) << a.error().message();
    const std::string current = vyr_elf::testing::read_text(a->digest());
    c.change(*a);
    auto [warnings, rebuilt] = rebuilt_then_hit(t, src);
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    EXPECT_EQ(vyr_elf::testing::read_text(a->digest()), current);
  }
}

// A file of a complete entry that has a second name (a hard link, bytes
// unchanged) is no hit: whoever holds the other name could change the bytes
// after they were checked. The entry is rebuilt without a word, its file
// single again, and the other name keeps its bytes.
TEST_F(ToolchainTest, AFileWithASecondNameIsNoHit) {
  fs::path src = source("k.S");
  for (const char* name : {"kernel.o", "kernel.json", "kernel.tb", "kernel.sha256"}) {
    SCOPED_TRACE(name);
    const Toolchain t = toolchain_in(dir / (std::string("cache-") + name));
    auto a = t.compile(src, "k", {});
    ASSERT_TRUE(a) << a.error().message();
    const fs::path file = a->compiled.parent_path() / name;
    const fs::path other = dir / (std::string("other-") + name);
    fs::create_hard_link(file, other);
    const std::string bytes = vyr_elf::testing::read_text(other);
    EXPECT_TRUE(rebuilt_then_hit(t, src).first.empty());
    EXPECT_EQ(fs::hard_link_count(file), 1u);
    EXPECT_EQ(fs::hard_link_count(other), 1u);
    EXPECT_EQ(vyr_elf::testing::read_text(other), bytes);
    EXPECT_EQ(vyr_elf::testing::read_text(file), bytes);
  }
}

// Two complete entries swapped by rename (as the owner of the cache's root
// can) are each a miss under the other's name: the digest covers the key.
// Each is rebuilt with the digest's warning and holds its own kernel again.
TEST_F(ToolchainTest, EntriesSwappedByRenameAreRebuilt) {
  fs::path one = source("one.S");
  fs::path two = source("two.S", ".routine copy_u64, copy_u64\n.word 2\n");
  auto a = toolchain.compile(one, "one", {});
  auto b = toolchain.compile(two, "two", {});
  ASSERT_TRUE(a && b);
  const auto one_object = vyr_elf::testing::read_bytes(a->object);
  const auto two_object = vyr_elf::testing::read_bytes(b->object);
  ASSERT_NE(one_object, two_object);
  const fs::path first = a->compiled.parent_path(), second = b->compiled.parent_path();
  fs::rename(first, dir / "cache" / "aside");
  fs::rename(second, first);
  fs::rename(dir / "cache" / "aside", second);
  for (const auto& [src, artifact, object] : {std::tuple{one, *a, one_object}, std::tuple{two, *b, two_object}}) {
    SCOPED_TRACE(src.filename().string());
    auto [warnings, rebuilt] = rebuilt_then_hit(toolchain, src);
    EXPECT_EQ(rebuilt, artifact);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field_text("entry"), artifact.compiled.parent_path().string());
    EXPECT_EQ(vyr_elf::testing::read_bytes(artifact.object), object);
  }
}

// The recorded digest covers the entry's key and each file's length and
// bytes: the same files under another key, or one byte moved from one file
// to the next, give another digest.
TEST_F(ToolchainTest, TheDigestCoversTheKeyAndEachFile) {
  const auto bytes = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  const std::string a_key(64, 'a');
  const std::string b_key(64, 'b');
  const auto digest = [&](const std::string& key, std::string_view tb, std::string_view o) {
    return vyr_elf::digest_line(key, bytes(tb), bytes(o), bytes("{}"));
  };
  ASSERT_EQ(digest(a_key, "ab", "c").size(), 65u);
  EXPECT_EQ(digest(a_key, "ab", "c").back(), '\n');
  EXPECT_NE(digest(a_key, "ab", "c"), digest(b_key, "ab", "c"));
  EXPECT_NE(digest(a_key, "ab", "c"), digest(a_key, "a", "bc"));
}

TEST_F(ToolchainTest, MissingFileOfAnEntryIsRebuilt) {
  fs::path src = source("k.S");
  auto a = toolchain.compile(src, "k", {});
  ASSERT_TRUE(a);
  fs::remove(a->metadata);
  log::Capture capture(log::Level::Info);
  ASSERT_TRUE(toolchain.compile(src, "k", {}));
  EXPECT_EQ(capture.find("compiling kernel").size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(a->metadata));
}

TEST_F(ToolchainTest, CompilerFailureStopsBeforeTheObjectTool) {
  fs::path src = source("k.S");
  auto r = toolchain.compile(src, "k", {"--no-such-option"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vyr_elf::ElfError::Kind::Tool);
  EXPECT_EQ(r.error().message(), "tool failed: tamc exited with exit status: 2");
  auto artifact = toolchain.cached_artifact(src, {"-O2", "--no-such-option"});
  EXPECT_FALSE(fs::exists(artifact->object)) << "the object tool was never started";
  EXPECT_FALSE(fs::exists(artifact->metadata));
}

TEST_F(ToolchainTest, AssemblyFailureIsACompilerError) {
  fs::path src = source("bad.S", ".routine x, not_a_marker\n");
  auto r = toolchain.compile(src, "bad", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool failed: tamc exited with exit status: 1");
}

TEST_F(ToolchainTest, MissingToolFailsEvenACacheHit) {
  fs::path src = source("k.S");
  ASSERT_TRUE(toolchain.compile(src, "k", {}));
  Toolchain broken = toolchain;
  broken.object_tool = dir / "no-such-objdump";
  auto r = broken.compile(src, "k", {});
  ASSERT_FALSE(r);
  const std::string tool = (dir / "no-such-objdump").string();
  EXPECT_EQ(vyr_support::error_report(r.error()),
            fmt::format("Error: I/O error: read {0}\n\nCaused by:\n    0: read {0}\n    1: No such file or directory "
                        "(os error 2)",
                        tool));
}

TEST_F(ToolchainTest, MissingSourceIsAnIoErrorAndWritesNothing) {
  auto r = toolchain.compile(dir / "absent.S", "k", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vyr_elf::ElfError::Kind::Io);
  EXPECT_EQ(vyr_support::error_chain_text(r.error()),
            io_error_chain("read " + (dir / "absent.S").string(), "No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

// Every file of the cache that cannot be made or opened is named in the
// error, with what was being done to it: a cache root under a regular file
// (as a read-only cache is to a user who is not root), or an entry's file
// that is a directory.
TEST_F(ToolchainTest, CacheFailuresNameTheirFiles) {
  fs::path src = source("k.S");
  write_text(dir / "file", "");
  const Toolchain under_file = toolchain_in(dir / "file" / "cache");
  auto entry = under_file.cached_artifact(src, {"-O2"});
  ASSERT_TRUE(entry);
  auto r = under_file.compile(src, "k", {});
  ASSERT_FALSE(r);
  const std::string created = entry->compiled.parent_path().string();
  EXPECT_EQ(vyr_support::error_chain_text(r.error()),
            io_error_chain("create " + created, "Not a directory (os error 20)"));
  EXPECT_EQ(r.error().kind(), vyr_elf::ElfError::Kind::Io);

  // Each case plants a directory, holding a file so that it is never removed
  // as a stale entry file would be, where the compile opens a file.
  struct Case {
    const char* file;
    const char* verb;
  };
  for (const Case& c : {Case{"kernel.lock", "open"}, Case{"kernel.o", "create"}, Case{"kernel.json", "create"},
                        Case{"kernel.sha256", "create"}}) {
    const Toolchain t = toolchain_in(dir / c.file);
    auto artifact = t.cached_artifact(src, {"-O2"});
    ASSERT_TRUE(artifact);
    const fs::path planted = artifact->compiled.parent_path() / c.file;
    fs::create_directories(planted);
    write_text(planted / "keep", "");
    auto failed = t.compile(src, "k", {});
    ASSERT_FALSE(failed) << c.file;
    EXPECT_EQ(vyr_support::error_chain_text(failed.error()),
              io_error_chain(fmt::format("{} {}", c.verb, planted.string()), "Is a directory (os error 21)"))
        << c.file;
  }
}

TEST_F(ToolchainTest, EmptyCacheVariablePutsEntriesInTheWorkingDirectory) {
  fs::path src = source("k.S");
  EnvironmentChange cache("VYR_KERNEL_CACHE", "");
  fs::create_directory(dir / "work");
  vyr_elf::testing::WorkingDirectory cwd(dir / "work");
  Toolchain from_environment = Toolchain::from_sdk(vyr_elf::testing::standin_sdk());
  auto a = from_environment.compile(src, "k", {});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->object.is_relative());
  EXPECT_EQ(a->object.parent_path().parent_path(), fs::path());
  EXPECT_TRUE(fs::is_regular_file(dir / "work" / a->object));
}

TEST_F(ToolchainTest, TemporaryDirectoryFallbackIsPrivate) {
  // The files and directories it lays out (and the modes it expects of
  // what is made through the umask) are those of the usual umask, whatever
  // the caller's.
  const vyr_support::testing::UmaskScope usual_umask(022);
  fs::path src = source("k.S");
  fs::create_directory(dir / "tmp");
  EnvironmentChange a("VYR_KERNEL_CACHE", std::nullopt);
  EnvironmentChange b("XDG_CACHE_HOME", std::nullopt);
  EnvironmentChange c("HOME", std::nullopt);
  EnvironmentChange d("TMPDIR", (dir / "tmp").string());
  Toolchain from_environment = Toolchain::from_sdk(vyr_elf::testing::standin_sdk());
  auto artifact = from_environment.compile(src, "k", {});
  ASSERT_TRUE(artifact) << artifact.error().message();
  EXPECT_EQ(artifact->object.parent_path().parent_path(), dir / "tmp/vyr-stack-kernels");
  struct stat st{};
  ASSERT_EQ(stat((dir / "tmp/vyr-stack-kernels").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  chmod((dir / "tmp/vyr-stack-kernels").c_str(), 0777);
  auto refused = from_environment.compile(src, "k", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(vyr_support::error_chain_text(refused.error()),
            io_error_chain("kernel cache root " + (dir / "tmp/vyr-stack-kernels").string() +
                           " is writable by other users"));
}

// Holds an entry's lock as another compile would.
class HeldLock {
 public:
  explicit HeldLock(const KernelArtifact& a) {
    fs::create_directories(a.compiled.parent_path());
    // The user's own lock, as a compile of the user's makes it: one only
    // the user could open is waited on as long as it takes.
    fd_ = open((a.compiled.parent_path() / "kernel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(fchmod(fd_, 0600), 0);
    EXPECT_EQ(flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Waits until some thread or process is blocked asking for this lock (the
  // kernel lists it in /proc/locks, marked "->"), or until `finished` says
  // the contender returned without waiting. True when a waiter was seen.
  bool wait_for_waiter(const std::atomic<bool>& finished) const {
    struct stat st{};
    if (fstat(fd_, &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      std::ifstream locks("/proc/locks");
      for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(inode) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::yield();
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// A compile named "waiter" of `source` on a thread of its own, begun at
// once; `done` says when it has returned.
class CompileOnAThread {
 public:
  CompileOnAThread(const Toolchain& toolchain, const fs::path& source)
      : thread_([this, &toolchain, source] {
          result_ = toolchain.compile(source, "waiter", {});
          done = true;
        }) {}
  std::expected<CompiledKernel, vyr_elf::ElfError> join() {
    thread_.join();
    return std::move(result_);
  }

  std::atomic<bool> done = false;

 private:
  std::expected<CompiledKernel, vyr_elf::ElfError> result_ = std::unexpected(vyr_elf::ElfError::link("not run"));
  std::thread thread_;  // last: it begins once the rest is made
};

TEST_F(ToolchainTest, ThreadWaitingOnTheLockFindsTheEntryBuiltMeanwhile) {
  fs::path src = source("k.S");
  auto reference = toolchain_in(dir / "reference").compile(src, "k", {});
  ASSERT_TRUE(reference);
  Toolchain shared = toolchain_in(dir / "shared");
  auto entry = shared.cached_artifact(src, {"-O2"});
  ASSERT_TRUE(entry);

  HeldLock lock(*entry);
  log::Capture capture(log::Level::Debug);
  CompileOnAThread waiter(shared, src);
  EXPECT_TRUE(lock.wait_for_waiter(waiter.done)) << "the compile must wait for the lock";
  EXPECT_FALSE(waiter.done);
  copy_entry(*reference, *entry);
  lock.release();
  const auto result = waiter.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, *entry);
  EXPECT_EQ(capture.find("using cached kernel artifact").size(), 1u);
  EXPECT_TRUE(capture.find("compiling kernel").empty());
}

TEST_F(ToolchainTest, ProcessWaitingOnTheLockFindsTheEntryBuiltMeanwhile) {
  fs::path src = source("k.S");
  auto reference = toolchain_in(dir / "reference").compile(src, "k", {});
  ASSERT_TRUE(reference);
  Toolchain shared = toolchain_in(dir / "shared");
  auto entry = shared.cached_artifact(src, {"-O2"});
  ASSERT_TRUE(entry);

  HeldLock lock(*entry);
  EnvironmentChange child_source("VYR_ELF_TEST_CHILD_SOURCE", src.string());
  EnvironmentChange child_cache("VYR_ELF_TEST_CHILD_CACHE", (dir / "shared").string());
  // A sharded run hands its shard to the child, whose one test would then
  // mostly fall in another shard and never run.
  EnvironmentChange no_shards("GTEST_TOTAL_SHARDS", std::nullopt);
  EnvironmentChange no_shard_index("GTEST_SHARD_INDEX", std::nullopt);
  std::atomic<bool> done = false;
  std::expected<void, vyr_elf::ElfError> result;
  std::thread child([&] {
    vyr_elf::Command c{fs::read_symlink("/proc/self/exe"),
                       {"--gtest_filter=KernelCacheChild.DISABLED_CompileFindsACacheHit",
                        "--gtest_also_run_disabled_tests"},
                       open("/dev/null", O_WRONLY | O_CLOEXEC)};
    result = vyr_elf::run(c, "child");
    close(c.standard_output);
    done = true;
  });
  EXPECT_TRUE(lock.wait_for_waiter(done)) << "the other process must wait for the lock";
  EXPECT_FALSE(done);
  copy_entry(*reference, *entry);
  lock.release();
  child.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_TRUE(fs::exists(dir / "shared/child-found-hit")) << "the child test ran";
}

// A compile that waits for an entry's lock says so once, naming the entry
// and its lock, when the wait has lasted the progress interval, and keeps
// waiting; a wait shorter than the interval says nothing.
TEST_F(ToolchainTest, WaitingOnALockIsSaidOnceAfterTheProgressInterval) {
  fs::path src = source("k.S");
  auto reference = toolchain_in(dir / "reference").compile(src, "k", {});
  ASSERT_TRUE(reference);
  constexpr std::string_view waiting = "waiting for the lock of a kernel cache entry";
  struct Case {
    std::string label;
    std::chrono::milliseconds interval;
    size_t said;
  };
  const Case cases[] = {{"a wait shorter than the interval", std::chrono::hours(1), 0},
                        {"a wait longer than the interval", std::chrono::milliseconds(20), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Toolchain shared = toolchain_in(dir / ("shared-" + std::to_string(c.said)));
    auto entry = shared.cached_artifact(src, {"-O2"});
    ASSERT_TRUE(entry);
    const vyr_support::progress::IntervalScope interval(c.interval);
    HeldLock lock(*entry);
    log::Capture capture(log::Level::Info);
    CompileOnAThread waiter(shared, src);
    EXPECT_TRUE(lock.wait_for_waiter(waiter.done)) << "the compile must wait for the lock";
    // Many intervals of the short case: the notice comes once however long
    // the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.said > 0 && capture.find(waiting).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(waiter.done);
    copy_entry(*reference, *entry);
    lock.release();
    const auto result = waiter.join();
    ASSERT_TRUE(result) << result.error().message();
    const auto said = capture.find(waiting);
    ASSERT_EQ(said.size(), c.said);
    if (c.said == 0) continue;
    EXPECT_EQ(said[0].level, log::Level::Info);
    EXPECT_EQ(said[0].target, "vyr_elf");
    EXPECT_EQ(said[0].field_text("entry"), entry->compiled.parent_path().string());
    EXPECT_EQ(said[0].field_text("lock"), (entry->compiled.parent_path() / "kernel.lock").string());
    EXPECT_EQ(said[0].field_text("name"), "waiter");
  }
}

// Run by the test above in a second process.
TEST(KernelCacheChild, DISABLED_CompileFindsACacheHit) {
  const char* source = getenv("VYR_ELF_TEST_CHILD_SOURCE");
  const char* cache = getenv("VYR_ELF_TEST_CHILD_CACHE");
  if (source == nullptr || cache == nullptr) GTEST_SKIP() << "only run as a child process";
  Toolchain t = Toolchain::from_sdk(vyr_elf::testing::standin_sdk()).with_cache_root({cache, false});
  log::Capture capture(log::Level::Debug);
  auto r = t.compile(source, "child", {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(capture.find("using cached kernel artifact").size(), 1u);
  ASSERT_TRUE(capture.find("compiling kernel").empty());
  write_text(fs::path(cache) / "child-found-hit", "");
}

TEST_F(ToolchainTest, FlagsWithShellCharactersAreCompilerData) {
  auto a = toolchain.compile(vyr_elf::testing::device_dir() / "worker_call.S", "cast_f32_f16_wrapper",
                             {"-DWORKER_CALL_SYMBOL=cast_f32_f16", "-DWORKER_CODELET_SYMBOL=__runCodelet_CastF32ToF16",
                              "-DWORKER_ARGUMENTS=$m3,$m2,$m4", "-DWORKER_FRAME_BYTES=16"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(metadata_of(*a)["defines"][2], "-DWORKER_ARGUMENTS=$m3,$m2,$m4");
  // The wrapper lists its frame size, the register count and the registers.
  auto bytes = vyr_elf::testing::read_bytes(a->object);
  auto o = vyr_elf::object::Object::parse(bytes);
  ASSERT_TRUE(o);
  auto text = o->section_data(o->sections()[1]);
  ASSERT_TRUE(text);
  ASSERT_GE(text->size(), 24u);
  std::vector<uint32_t> words;
  for (size_t i = 0; i < 6; ++i) words.push_back(vyr_elf::object::load_u32(text->data() + 4 * i));
  EXPECT_EQ(words, (std::vector<uint32_t>{0xF8001200, 16, 3, 3, 2, 4}));
}

// What the stand-in compiler says on standard error for one source.
std::string compiler_messages(const fs::path& source, const fs::path& output) {
  return vyr_support::testing::standard_error_of([&] {
    vyr_elf::Command c{vyr_elf::testing::standin_sdk() / "bin/tamc",
                       {"--target", "vyr21", "-I", source.parent_path().string(), source.string(), "-o",
                        output.string()}};
    EXPECT_FALSE(vyr_elf::run(c, "tamc")) << "the source has an error";
  });
}

TEST_F(ToolchainTest, StandInCompilerNamesTheSourcesOwnLines) {
  // Comments, blank lines, an include and a false conditional come before
  // the faulty lines; the preprocessor drops or folds all of them.
  write_text(dir / "defs.h", "// shared\n#define WIDTH 4\n.bogus_in_header 1\n");
  const std::string prefix =
      "/* a comment\n   over lines */\n\n#include \"defs.h\"\n#if 0\n.never\n#endif\n\n\n\n\n\n\n\n\n";
  fs::path header_error = source("h.S", prefix);
  std::string said = compiler_messages(header_error, dir / "h.tb");
  EXPECT_NE(said.find("defs.h:3: unknown directive .bogus_in_header"), std::string::npos) << said;

  write_text(dir / "defs.h", "// shared\n#define WIDTH 4\n");
  fs::path body_error = source("b.S", prefix + ".word WIDTH\n\n.bogus 1\n");
  said = compiler_messages(body_error, dir / "b.tb");
  EXPECT_NE(said.find("b.S:18: unknown directive .bogus"), std::string::npos) << said;
}

TEST_F(ToolchainTest, SourcePathsAreLoggedInTheirDisplayForm) {
  fs::path src = source("k\xFF.S");
  log::Capture capture(log::Level::Debug);
  ASSERT_TRUE(toolchain.compile(src, "k", {}));
  ASSERT_TRUE(toolchain.compile(src, "k", {}));
  const std::string shown = vyr_support::path_display(src);
  EXPECT_NE(shown, src.string());
  auto compiling = capture.find("compiling kernel");
  ASSERT_EQ(compiling.size(), 1u);
  EXPECT_EQ(compiling[0].field_text("source"), shown);
  auto hit = capture.find("using cached kernel artifact");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].field_text("source"), shown);
  auto created = capture.find("kernel artifact created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].field_text("object"), vyr_support::path_display(toolchain.cached_artifact(src, {"-O2"})->object));
}

}  // namespace

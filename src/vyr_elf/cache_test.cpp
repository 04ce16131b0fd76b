/*
 * Tests the kernel cache support: how the cache root is picked from the environment, how a root in
 * the temporary directory is checked and prepared so that only its owner can write into it, how
 * quoted includes are scanned from source text, and how a source's include closure and a tool's
 * identity are fed into SHA-256. The closure tests rebuild each expected digest by hand with
 * digest_of. That pins the exact order of bytes hash_local_source feeds: the source text, then for
 * each include the name as written and that file's text, with every piece followed by one NUL
 * byte. Tests that hand files to another user skip unless run as root.
 */
#include "vyr_elf/cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vyr_elf/test_support.hpp"
#include "vyr_support/error.hpp"
#include "vyr_support/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using vyr_elf::CacheEnvironment;
using vyr_elf::CacheRoot;
using vyr_elf::testing::io_error_chain;
using vyr_elf::testing::write_text;
using vyr_support::testing::ScopedDirectory;

// The four fields are tried in order, and the first that is set at all decides, even when empty.
// An empty first field gives an empty path, and an empty second or third gives a relative one.
// Only when the first three are all unset is the temporary directory used, and only then is the
// root flagged as temporary (true).
TEST(CacheRoot, FirstSetVariableWinsWhateverItsValue) {
  struct Case {
    CacheEnvironment env;
    CacheRoot root;
  };
  const fs::path tmp = "/var/tmp-test";
  const Case cases[] = {
      {{"/cache", "/xdg", "/home/u", tmp}, {"/cache", false}},
      {{"", "/xdg", "/home/u", tmp}, {"", false}},
      {{std::nullopt, "/xdg", "/home/u", tmp}, {"/xdg/vyr-stack/kernels", false}},
      {{std::nullopt, "", "/home/u", tmp}, {"vyr-stack/kernels", false}},
      {{std::nullopt, std::nullopt, "/home/u", tmp}, {"/home/u/.cache/vyr-stack/kernels", false}},
      {{std::nullopt, std::nullopt, "", tmp}, {".cache/vyr-stack/kernels", false}},
      {{std::nullopt, std::nullopt, std::nullopt, tmp}, {"/var/tmp-test/vyr-stack-kernels", true}},
  };
  for (const Case& c : cases) {
    // Streaming the path names the failing case in the output.
    EXPECT_EQ(vyr_elf::cache_root(c.env), c.root) << c.root.path;
  }
}

// Each change stays in effect for the rest of the test, so every expectation sees all earlier
// changes. After c and d, only TMPDIR is left to decide.
TEST(CacheRoot, ReadsTheProcessEnvironment) {
  using vyr_elf::testing::EnvironmentChange;
  EnvironmentChange a("VYR_KERNEL_CACHE", std::nullopt);
  EnvironmentChange b("XDG_CACHE_HOME", "/xdg-home");
  EXPECT_EQ(vyr_elf::kernel_cache_root(), (CacheRoot{"/xdg-home/vyr-stack/kernels", false}));
  EnvironmentChange c("XDG_CACHE_HOME", std::nullopt);
  EnvironmentChange d("HOME", std::nullopt);
  EnvironmentChange e("TMPDIR", "/scratch");
  EXPECT_EQ(vyr_elf::kernel_cache_root(), (CacheRoot{"/scratch/vyr-stack-kernels", true}));
  EnvironmentChange f("TMPDIR", std::nullopt);
  // With TMPDIR unset the root falls back to /tmp.
  EXPECT_EQ(vyr_elf::kernel_cache_root(), (CacheRoot{"/tmp/vyr-stack-kernels", true}));
  // An empty TMPDIR is taken as unset.
  EnvironmentChange g("TMPDIR", "");
  EXPECT_EQ(vyr_elf::kernel_cache_root(), (CacheRoot{"/tmp/vyr-stack-kernels", true}));
}

TEST(TemporaryRoot, CreatedPrivateToTheUser) {
  // The files and directories it lays out (and the modes it expects of
  // what is made through the umask) are those of the usual umask, whatever
  // the caller's.
  const vyr_support::testing::UmaskScope usual_umask(022);
  ScopedDirectory dir;
  fs::path root = dir / "vyr-stack-kernels";
  // Under umask 022 a plain directory would get 0755, so the 0700 expected below shows the mode is
  // not left to the umask.
  ASSERT_TRUE(vyr_elf::prepare_temporary_root(root));
  struct stat st{};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  // A second preparation of the same root must succeed rather than fail because the root already
  // exists.
  EXPECT_TRUE(vyr_elf::prepare_temporary_root(root)) << "an existing private root is accepted";
}

TEST(TemporaryRoot, RefusesRootsOthersCouldWriteInto) {
  ScopedDirectory dir;
  fs::path open_root = dir / "open";
  fs::create_directory(open_root);
  // chmod is called after creation because the umask would strip the group and other write bits
  // from create_directory.
  chmod(open_root.c_str(), 0777);
  EXPECT_EQ(vyr_support::error_chain_text(vyr_elf::prepare_temporary_root(open_root).error()),
            io_error_chain("kernel cache root " + open_root.string() + " is writable by other users"));

  // A link to a real directory is still reported as not a directory, so the link is not followed.
  fs::path link = dir / "link";
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", link);
  EXPECT_EQ(vyr_support::error_chain_text(vyr_elf::prepare_temporary_root(link).error()),
            io_error_chain("kernel cache root " + link.string() + " is not a directory"));

  fs::path file = dir / "file";
  write_text(file, "x");
  EXPECT_EQ(vyr_support::error_chain_text(vyr_elf::prepare_temporary_root(file).error()),
            io_error_chain("kernel cache root " + file.string() + " is not a directory"));
}

// Another user's root is refused naming its owner, by the check that makes
// nothing and by the preparation alike, whatever its mode: root's, which
// user nobody may read or only search, and an owner without a name, by
// uid. The user's own root of those modes passes.
TEST(TemporaryRoot, RefusesARootOwnedByAnotherUserNamingTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  // Some cases run the checks as uid 65534, so the scoped directory and each case's parent are
  // made searchable (0755) for that user.
  ScopedDirectory dir(vyr_support::testing::reachable_place(65534));
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  struct Case {
    std::string label;
    uid_t owner;
    mode_t mode;
    uid_t user;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"nobody's, checked by root", 65534, 0700, 0, "is owned by user \"nobody\""},
      {"root's of mode 0755, checked by nobody", 0, 0755, 65534, "is owned by user \"root\""},
      {"root's of mode 0711, checked by nobody", 0, 0711, 65534, "is owned by user \"root\""},
      {"a nameless uid's, checked by root", 54321, 0700, 0, "is owned by uid 54321"},
      {"nobody's own of mode 0755", 65534, 0755, 65534, ""},
      {"nobody's own of mode 0711", 65534, 0711, 65534, ""},
  };
  // The counter gives each case its own parent (root0, root1, ...), so no case sees a root left by
  // another.
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = dir / fmt::format("root{}", made++) / "vyr-stack-kernels";
    fs::create_directories(root);
    ASSERT_EQ(chmod(root.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(root.c_str(), c.mode), 0);
    ASSERT_EQ(chown(root.c_str(), c.owner, c.owner), 0);
    const std::string refusal = fmt::format("kernel cache root {} {}", root.string(), c.refusal);
    // An accepted case expects "passes passes". A refused one expects the check's plain message, a
    // "|", and then the preparation's error, which carries the same message as an io_error_chain.
    const std::string expected = c.refusal.empty() ? "passes passes" : refusal + "|" + io_error_chain(refusal);
    // Both calls run inside one lambda, so when a case needs another user, the check and the
    // preparation run as that same user.
    const auto judged = [&] {
      auto checked = vyr_elf::check_temporary_root(root);
      auto prepared = vyr_elf::prepare_temporary_root(root);
      if (checked && prepared) return std::string("passes passes");
      return (checked ? std::string("passes") : vyr_support::error_chain_text(checked.error())) + "|" +
             (prepared ? std::string("passes") : vyr_support::error_chain_text(prepared.error()));
    };
    // Cases checked by uid 0 run directly in this root process; the others go through as_user.
    EXPECT_EQ(c.user == 0 ? judged() : vyr_support::testing::as_user(c.user, judged), expected);
  }
}

// A temporary-directory root that another user replaced with a link is
// refused naming the link and its owner, by the check that makes nothing
// and by the preparation alike, and nothing is made where the link leads.
// A missing root passes the check and is not made by it.
TEST(TemporaryRoot, AnotherUsersLinkIsNamedWithItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  ScopedDirectory dir;
  const fs::path root = dir / "vyr-stack-kernels";
  // The root does not exist yet. The check accepts that, and symlink_status below confirms it made
  // nothing, not even a dangling link.
  EXPECT_TRUE(vyr_elf::check_temporary_root(root));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  fs::create_directory(dir / "elsewhere");
  ASSERT_EQ(chmod((dir / "elsewhere").c_str(), 0700), 0);
  fs::create_directory_symlink(dir / "elsewhere", root);
  // lchown changes the owner of the link itself and leaves the directory it points to owned by
  // root.
  ASSERT_EQ(lchown(root.c_str(), 65534, 65534), 0);
  const std::string refusal =
      "kernel cache root " + root.string() + " is a symbolic link owned by user \"nobody\"; it is not followed";
  EXPECT_EQ(vyr_support::error_chain_text(vyr_elf::check_temporary_root(root).error()), refusal);
  EXPECT_EQ(vyr_support::error_chain_text(vyr_elf::prepare_temporary_root(root).error()), io_error_chain(refusal));
  // The target directory stays empty, so the preparation made nothing through the link.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(SourceScan, QuotedIncludesOnly) {
  // Accepted here: leading blanks, blanks around and after the #, no space before the quote, a
  // CRLF ending, the leading bytes and tab before the nbsp.h directive, trailing text after the
  // closing quote, and a last line with no newline. Refused: angle brackets, a missing closing
  // quote, a comment, #includex, and a directive that does not start its line.
  std::string text =
      "#include \"a.h\"\n"
      "   #   include   \"b.h\"   \r\n"
      "#include\"c.h\"\n"
      "#include <d.h>\n"
      "#include \"unterminated\n"
      "// #include \"e.h\"\n"
      "#includex \"f.h\"\n"
      "#define X #include \"g.h\"\n"
      "\xC2\xA0\t#include \"nbsp.h\"\n"
      "#include \"sub/dir.h\" trailing\n"
      "#include \"last.h\"";
  EXPECT_EQ(vyr_elf::quoted_includes(text),
            (std::vector<std::string>{"a.h", "b.h", "c.h", "nbsp.h", "sub/dir.h", "last.h"}));
}

// Text that ends inside a UTF-8 sequence (a lead byte of two, three or
// four bytes, alone or with part of what follows it) is read up to its end
// and never past it: each text sits at the very end of a page whose next
// page may not be read, so a read past the end stops the test.
TEST(SourceScan, TextEndingInsideAUtf8SequenceIsNotReadPastItsEnd) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Two pages are mapped and the second is made inaccessible. Any read past the first page's end
  // then faults instead of quietly reading garbage.
  void* mapped = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* pages = static_cast<char*>(mapped);
  ASSERT_EQ(::mprotect(pages + page, page, PROT_NONE), 0);
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"#include \"a.h\"\n\xF0", {"a.h"}},
      {"#include \"a.h\"\n\xE2", {"a.h"}},
      {"#include \"a.h\"\n\xE2\x80", {"a.h"}},
      {"#include \"a.h\"\n\xC2", {"a.h"}},
      {"#include \"a.h\"\xF0\x9F", {"a.h"}},
      {"\xE2", {}},
      // A lead byte whose sequence a byte that does not continue it ends.
      {"\xE2#include \"b.h\"", {}},
      {"\xC2\xA0#include \"c.h\"\n\xF0\x80\x80", {"c.h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text ends exactly at the page boundary. With a 4096-byte page and a 16-byte text, it
    // starts at offset 4080.
    char* at = pages + page - c.text.size();
    std::memcpy(at, c.text.data(), c.text.size());
    // The string_view is given its length explicitly, so nothing is read after the text.
    EXPECT_EQ(vyr_elf::quoted_includes(std::string_view(at, c.text.size())), c.names);
  }
  ::munmap(mapped, 2 * page);
}

// Feeds the pieces in order into one digest. Given NUL pieces between names and texts, it
// reproduces the layout hash_local_source is expected to feed.
std::string digest_of(std::initializer_list<std::string_view> pieces) {
  vyr_elf::Sha256 d;
  for (std::string_view p : pieces) d.update(p);
  return vyr_elf::hex_digest(d.finish());
}

// Each call starts from an empty visited set. A failure is recorded as a non-fatal expectation,
// and the digest of whatever was fed is still returned.
std::string closure_digest(const fs::path& source) {
  vyr_elf::Sha256 d;
  std::set<fs::path> visited;
  auto r = vyr_elf::hash_local_source(d, source, visited);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return vyr_elf::hex_digest(d.finish());
}

// The explicit length keeps the NUL byte; built from the literal alone, the view would stop at the
// NUL and be empty.
const std::string_view nul("\0", 1);

// The second include of inc/h.h adds only its name and NUL, not its text again.
TEST(SourceClosure, SharedHeaderHashedOnceButNamedAtEveryInclude) {
  ScopedDirectory dir;
  const std::string main_text = "#include \"inc/h.h\"\n#include \"other.h\"\n.word 1\n";
  const std::string other_text = "#include \"inc/h.h\"\n";
  const std::string header_text = ".word 2\n";
  write_text(dir / "main.S", main_text);
  write_text(dir / "other.h", other_text);
  write_text(dir / "inc/h.h", header_text);
  EXPECT_EQ(closure_digest(dir / "main.S"),
            digest_of({main_text, nul, "inc/h.h", nul, header_text, nul, "other.h", nul, other_text, nul, "inc/h.h", nul}));
}

// The cycle back to a.S hashes a.S's name but not its text again, so the starting source counts as
// visited from the start.
TEST(SourceClosure, IncludeCyclesEndAtTheVisitedSet) {
  ScopedDirectory dir;
  const std::string a = "#include \"b.h\"\n";
  const std::string b = "#include \"a.S\"\n";
  write_text(dir / "a.S", a);
  write_text(dir / "b.h", b);
  EXPECT_EQ(closure_digest(dir / "a.S"), digest_of({a, nul, "b.h", nul, b, nul, "a.S", nul}));
}

// The name is hashed as written ("y.h"), but the file is found beside its includer in sub/. The
// decoy y.h at the top must not be read.
TEST(SourceClosure, NamesResolveBesideTheIncluder) {
  ScopedDirectory dir;
  const std::string main_text = "#include \"sub/x.h\"\n";
  const std::string x = "#include \"y.h\"\n";  // sub/y.h, not ./y.h
  const std::string y = "nested\n";
  write_text(dir / "main.S", main_text);
  write_text(dir / "sub/x.h", x);
  write_text(dir / "sub/y.h", y);
  write_text(dir / "y.h", "decoy\n");
  EXPECT_EQ(closure_digest(dir / "main.S"), digest_of({main_text, nul, "sub/x.h", nul, x, nul, "y.h", nul, y, nul}));
}

TEST(SourceClosure, MissingSourceIsAnIoError) {
  ScopedDirectory dir;
  vyr_elf::Sha256 d;
  std::set<fs::path> visited;
  auto r = vyr_elf::hash_local_source(d, dir / "absent.S", visited);
  ASSERT_FALSE(r);
  EXPECT_EQ(vyr_support::error_chain_text(r.error()),
            io_error_chain("read " + (dir / "absent.S").string(), "No such file or directory (os error 2)"));
  // The OS message sits two causes below the top error, under the read error that names the path.
  ASSERT_NE(r.error().cause(), nullptr);
  ASSERT_NE(r.error().cause()->cause(), nullptr);
  EXPECT_EQ(r.error().cause()->cause()->message(), "No such file or directory (os error 2)");
}

// Each file of the closure, the source and every file it includes, is read
// up to 10,223,616 bytes (16 bytes for each byte of a tile's 0x9C000-byte
// memory); a larger one, or one without an end, is refused naming it and
// that limit.
TEST(SourceClosure, EachFileIsReadUpToTheDeviceSourceLimit) {
  // 0x9C000 is 638,976 bytes, and 16 times that is 10,223,616.
  constexpr uint64_t limit = 10223616;
  ScopedDirectory dir;
  const auto refusal = [&](const fs::path& file) {
    return io_error_chain("read " + file.string(),
                          fmt::format("\"{}\" is larger than {} bytes, the most a device source can hold",
                                      file.string(), limit));
  };
  // Writes the text, then pads the file with NUL bytes up to the given size.
  const auto sized = [&](const fs::path& file, uint64_t size, std::string_view text) {
    write_text(file, text);
    fs::resize_file(file, size);  // the rest reads as NUL bytes
    return file;
  };
  struct Case {
    std::string label;
    fs::path source;
    std::string error;  // empty: hashed
  };
  const fs::path at_limit = sized(dir / "at.S", limit, ".word 1\n");
  const fs::path over = sized(dir / "over.S", limit + 1, ".word 1\n");
  // The header has no text of its own; only its size exceeds the limit.
  const fs::path header = sized(dir / "big.h", limit + 1, "");
  // The includer is well under the limit, so its error must name the header it includes rather
  // than itself.
  const fs::path includer = sized(dir / "includer.S", 100, "#include \"big.h\"\n");
  const Case cases[] = {
      {"at the limit", at_limit, ""},
      {"one byte over", over, refusal(over)},
      {"an included file over", includer, refusal(header)},
      {"a file without an end", "/dev/zero", refusal("/dev/zero")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vyr_elf::Sha256 d;
    std::set<fs::path> visited;
    auto r = vyr_elf::hash_local_source(d, c.source, visited);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << vyr_support::error_chain_text(r.error());
    } else {
      ASSERT_FALSE(r);
      // Each refusal is reported as an I/O error, not as a separate kind.
      EXPECT_EQ(r.error().kind(), vyr_elf::ElfError::Kind::Io);
      EXPECT_EQ(vyr_support::error_chain_text(r.error()), c.error);
    }
  }
}

TEST(ToolIdentity, CanonicalPathSizeAndModificationTime) {
  ScopedDirectory dir;
  write_text(dir / "tool", "12345");
  fs::create_symlink(dir / "tool", dir / "alias");
  // UTIME_OMIT leaves the access time alone; only the modification time is set, down to the
  // nanosecond.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "tool").c_str(), times, 0), 0);

  // Expected layout: the canonical path bytes, the size as u64 little-endian (5), the modification
  // seconds as u64, and the nanoseconds as u32. Hashing through the alias must give the same
  // digest, so the link is resolved first.
  vyr_elf::Sha256 expected;
  expected.update(fs::canonical(dir / "tool").native());
  expected.update_u64_le(5);
  expected.update_u64_le(1700000000);
  expected.update_u32_le(123456789);
  vyr_elf::Sha256 actual;
  ASSERT_TRUE(vyr_elf::hash_tool_identity(actual, dir / "alias"));
  EXPECT_EQ(vyr_elf::hex_digest(actual.finish()), vyr_elf::hex_digest(expected.finish()));

  // A modification time before the epoch (-5 seconds) hashes as zero seconds and zero nanoseconds.
  struct timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "tool").c_str(), before_epoch, 0), 0);
  vyr_elf::Sha256 zero;
  zero.update(fs::canonical(dir / "tool").native());
  zero.update_u64_le(5);
  zero.update_u64_le(0);
  zero.update_u32_le(0);
  vyr_elf::Sha256 old;
  ASSERT_TRUE(vyr_elf::hash_tool_identity(old, dir / "tool"));
  EXPECT_EQ(vyr_elf::hex_digest(old.finish()), vyr_elf::hex_digest(zero.finish()));

  vyr_elf::Sha256 missing;
  // A tool that does not exist yields an I/O error instead of a digest.
  EXPECT_EQ(vyr_elf::hash_tool_identity(missing, dir / "no-tool").error().kind(), vyr_elf::ElfError::Kind::Io);
}

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(digest_of({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

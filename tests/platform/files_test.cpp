/*
 * Checks the platform layer's file helpers against real files, reading content, names and
 * permission bits back by other means than the helpers under test. Tests that touch the disk build
 * their own TempDir, and those looping over access or open modes build one per case, so no state
 * passes between them. The helpers' results test false on failure, and where the error text is
 * checked it must begin with the path concerned. Cases that need links, pipes or permission bits
 * are built only outside Windows.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "temp_dir.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace limpera::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps NUL bytes and line ends as they are. A file that cannot be opened gives an
// empty string, so an absent file and an empty one look alike here.
std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no fixed order; sorting lets the result be compared with a plain list.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#if !defined(_WIN32)
// lstat reports on a link itself, not on its target. Results are masked with 0777, so the failure
// value 01000 lies above them and fails a comparison with any expected mode.
unsigned permissionBits(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 01000;  // never a permission value
  return st.st_mode & 0777;
}
#endif

// In each case the first call creates the file and the second replaces it, so the mode is checked
// on the replacement.
TEST(ReplaceFileAtomically, WritesAndReplacesWithTheAccessAskedFor) {
  struct Case {
    FileAccess access;
    unsigned mode;
  };
  for (const Case& c : {Case{FileAccess::OwnerOnly, 0600}, Case{FileAccess::OwnerExecutable, 0700},
                        Case{FileAccess::ReadableByAll, 0644}}) {
    TempDir dir;
    const auto file = dir.path() / "settings.json";
    ASSERT_TRUE(ReplaceFileAtomically(file, "first", c.access));
    // The explicit length keeps the NUL: taken as a C string the text would end after "se", 2
    // bytes instead of 7.
    ASSERT_TRUE(ReplaceFileAtomically(file, std::string("se\0cond", 7), c.access));
    EXPECT_EQ(contentOf(file), std::string("se\0cond", 7));
    // No temporary is left beside it.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});
#if !defined(_WIN32)
    EXPECT_EQ(permissionBits(file), c.mode);
#else
    (void)c.mode;
#endif
  }
}

TEST(ReplaceFileAtomically, MissingFolderIsAnErrorNamingTheFile) {
  TempDir dir;
  const auto file = dir.path() / "absent" / "settings.json";
  auto r = ReplaceFileAtomically(file, "x", FileAccess::OwnerOnly);
  ASSERT_FALSE(r);
  // rfind with start position 0 can match only at the beginning, so 0 means "starts with" and a
  // path found later in the text does not count.
  EXPECT_EQ(r.error().rfind(PathText(file) + ": ", 0), 0u) << r.error();
}

TEST(ReadWholeFile, ReadsContentAndClassifiesFailures) {
  TempDir dir;
  const auto file = dir.path() / "a.txt";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // file is read.
  std::ofstream(file, std::ios::binary) << "0123456789";

  auto whole = ReadWholeFile(file);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "0123456789");

  struct Case {
    const char* name;
    fs::path path;
    std::size_t limit;
    ReadFailure kind;
    const char* messageEnd;  // empty: only the kind is checked
  };
  // The file holds 10 bytes, so a limit of 9 is one too few. The other two rows fail whatever the
  // limit.
  const Case cases[] = {
      {"missing", dir.path() / "none.txt", 100, ReadFailure::Missing, ""},
      {"folder", dir.path(), 100, ReadFailure::Unreadable, ""},
      {"over the limit", file, 9, ReadFailure::Unreadable, ": arquivo grande demais"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadWholeFile(c.path, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message.rfind(PathText(c.path), 0), 0u) << r.error().message;
    // An empty literal starts with its terminating NUL, which tests false and skips the check of
    // the ending.
    if (*c.messageEnd) {
      EXPECT_TRUE(r.error().message.ends_with(c.messageEnd)) << r.error().message;
    }
  }
  // Exactly at the limit is fine.
  EXPECT_TRUE(ReadWholeFile(file, 10));
}

#if !defined(_WIN32)
// Opening a pipe for reading normally waits until a writer appears, and none does here. A reader
// that waited would hang this test rather than fail it.
TEST(ReadWholeFile, DoesNotBlockOnAPipeUnderTheName) {
  TempDir dir;
  const auto fifo = dir.path() / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = ReadWholeFile(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadFailure::Unreadable);
  EXPECT_NE(r.error().message.find("não é um arquivo comum"), std::string::npos) << r.error().message;
}
#endif

TEST(ReadFileHead, ReadsUpToTheLimitAndRefusesWhatIsNoPlainFile) {
  TempDir dir;
  const auto file = dir.path() / "key";
  // The literal is split because an octal escape takes up to three digits: "\056" would be read as
  // one character. Joined, the pieces give 0123, a NUL and 56789, 10 bytes.
  std::ofstream(file, std::ios::binary) << std::string("0123\0" "56789", 10);
  struct Read {
    std::size_t limit;
    std::string expected;
  };
  for (const Read& c : {Read{0, ""}, Read{4, "0123"}, Read{9, std::string("0123\0" "5678", 9)},
                        Read{10, std::string("0123\0" "56789", 10)}, Read{4096, std::string("0123\0" "56789", 10)}}) {
    // The limit cuts the content and is not an error, unlike in ReadWholeFile: 4 gives "0123", 0
    // gives an empty success, and 4096 gives the 10 bytes there are.
    SCOPED_TRACE(c.limit);
    auto r = ReadFileHead(file, c.limit);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }

  struct Refused {
    const char* name;
    fs::path path;
    ReadFailure kind;
  };
  std::vector<Refused> refused = {
      {"missing", dir.path() / "none", ReadFailure::Missing},
      {"folder", dir.path(), ReadFailure::Unreadable},
  };
#if !defined(_WIN32)
  // A link planted under the name is not followed, and a pipe does not
  // hold the reader up.
  fs::create_symlink(file, dir.path() / "link");
  // The link leads to the readable file used above, so a refusal can only be due to the link
  // itself.
  refused.push_back({"link", dir.path() / "link", ReadFailure::Unreadable});
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  refused.push_back({"pipe", dir.path() / "fifo", ReadFailure::Unreadable});
#endif
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = ReadFileHead(c.path, 33);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message.rfind(PathText(c.path) + ": ", 0), 0u) << r.error().message;
  }
}

// Three outcomes are kept apart: true when the file was moved, false when the target name is
// taken, and an error when the move itself fails.
TEST(MoveWithoutReplacing, TakesOnlyAFreeName) {
  TempDir dir;
  const auto from = dir.path() / "key.tmp";
  const auto to = dir.path() / "key";
  std::ofstream(from, std::ios::binary) << "new";

  auto moved = MoveWithoutReplacing(from, to);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(contentOf(to), "new");

  // The name is taken: both files stay as they were.
  std::ofstream(from, std::ios::binary) << "later";
  auto taken = MoveWithoutReplacing(from, to);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_FALSE(*taken);
  EXPECT_EQ(contentOf(from), "later");
  EXPECT_EQ(contentOf(to), "new");

  const auto absent = dir.path() / "absent";
  // The error names the source, which is what is missing, and nothing appears under the target
  // name.
  auto failed = MoveWithoutReplacing(absent, dir.path() / "elsewhere");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind(PathText(absent) + ": ", 0), 0u) << failed.error();
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

#if !defined(_WIN32)
  // A link is moved as itself; what it points to stays where it is.
  fs::create_symlink(to, dir.path() / "link");
  auto link = MoveWithoutReplacing(dir.path() / "link", dir.path() / "link.bad");
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(*link);
  // is_symlink looks at the entry itself, so a copy of the target's content under the new name
  // would not pass.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.bad"));
  EXPECT_EQ(contentOf(to), "new");
#endif
}

// Starting from "old\n", writing "new\n" gives both lines with Append and only the second with
// Truncate.
TEST(OutputFile, AppendKeepsWhatWasThereTruncateReplacesIt) {
  struct Case {
    OpenMode mode;
    const char* expected;
  };
  for (const Case& c : {Case{OpenMode::Append, "old\nnew\n"}, Case{OpenMode::Truncate, "new\n"}}) {
    TempDir dir;
    const auto file = dir.path() / "limpera.log";
    std::ofstream(file, std::ios::binary) << "old\n";
    auto out = OutputFile::Open(file, c.mode, FileAccess::OwnerOnly);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->Write("new\n"));
    ASSERT_TRUE(out->Close());
    EXPECT_EQ(contentOf(file), c.expected);
    // Once closed, writing fails instead of reaching some other file.
    EXPECT_FALSE(out->Write("late"));
    EXPECT_EQ(contentOf(file), c.expected);
  }
}

TEST(OutputFile, MovedFileWritesThroughItsNewOwnerOnly) {
  TempDir dir;
  const auto file = dir.path() / "part";
  auto out = OutputFile::Open(file, OpenMode::Truncate, FileAccess::ReadableByAll);
  ASSERT_TRUE(out);
  OutputFile moved = std::move(*out);
  // out still holds its OutputFile after the move, but that object no longer owns the file, so its
  // write must fail. The final content "kept" shows that nothing of "lost" got through.
  EXPECT_FALSE(out->Write("lost"));
  ASSERT_TRUE(moved.Write("kept"));
  ASSERT_TRUE(moved.Close());
  EXPECT_EQ(contentOf(file), "kept");
}

TEST(OutputFile, MissingFolderIsAnErrorNamingTheFile) {
  TempDir dir;
  const auto file = dir.path() / "absent" / "x.log";
  auto out = OutputFile::Open(file, OpenMode::Append, FileAccess::OwnerOnly);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().rfind(PathText(file) + ": ", 0), 0u) << out.error();
}

#if !defined(_WIN32)
// Both modes must refuse the link, since either would change the victim through it. An ordinary
// file that already exists is accepted, but its access is narrowed to what was asked: 0644 becomes
// 0600.
TEST(OutputFile, NeverWritesThroughALinkAndNarrowsAnOldFile) {
  TempDir dir;
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "untouched";
  const auto link = dir.path() / "abrir.html";
  fs::create_symlink(victim, link);
  EXPECT_FALSE(OutputFile::Open(link, OpenMode::Truncate, FileAccess::OwnerOnly));
  EXPECT_FALSE(OutputFile::Open(link, OpenMode::Append, FileAccess::OwnerOnly));
  EXPECT_EQ(contentOf(victim), "untouched");

  const auto old = dir.path() / "limpera.log";
  std::ofstream(old) << "x";
  // Set explicitly, because the mode of a new file depends on the process's umask and might
  // already be narrow.
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(OutputFile::Open(old, OpenMode::Append, FileAccess::OwnerOnly));
  EXPECT_EQ(permissionBits(old), 0600u);
}
#endif

TEST(EnsurePrivateFolder, CreatesEveryMissingParent) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(EnsurePrivateFolder(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // Again, with everything there already.
  EXPECT_TRUE(EnsurePrivateFolder(deep));
  // An empty path names no folder and counts as a failure.
  EXPECT_FALSE(EnsurePrivateFolder({}));
  // A file under the name is not a folder.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(EnsurePrivateFolder(dir.path() / "file"));
#if !defined(_WIN32)
  // The deepest folder and the topmost one that was missing are both private: created parents get
  // 0700 too.
  EXPECT_EQ(permissionBits(deep), 0700u);
  EXPECT_EQ(permissionBits(dir.path() / "a"), 0700u);
#endif
}

#if !defined(_WIN32)
// Only the folder named is narrowed. Parents that already existed keep their mode, as other
// programs may rely on it.
TEST(EnsurePrivateFolder, NarrowsAnExistingOpenFolderButNotItsParents) {
  TempDir dir;
  const auto parent = dir.path() / "parent";
  const auto folder = parent / "limpera";
  fs::create_directories(folder);
  fs::permissions(parent, fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(EnsurePrivateFolder(folder));
  EXPECT_EQ(permissionBits(folder), 0700u);
  EXPECT_EQ(permissionBits(parent), 0755u);
}
#endif

TEST(IdentityOf, FollowsTheNameAcrossReplacement) {
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  // No file under the name means no identity, which tests false.
  EXPECT_FALSE(IdentityOf(file));
  ASSERT_TRUE(ReplaceFileAtomically(file, "one", FileAccess::OwnerOnly));
  const auto first = IdentityOf(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(IdentityOf(file), first);
  // Hold the old file open in spirit: a hard link keeps its identity alive,
  // so the replacement cannot reuse it.
  fs::create_hard_link(file, dir.path() / "old");
  ASSERT_TRUE(ReplaceFileAtomically(file, "two", FileAccess::OwnerOnly));
  // A replacement must put a new file under the name. Rewriting the old one in place would leave
  // the identity unchanged, here and under the hard link.
  EXPECT_NE(IdentityOf(file), first);
  EXPECT_EQ(IdentityOf(dir.path() / "old"), first);
}

TEST(RemoveFileName, RemovesFilesOnlyAndCountsAbsentAsGone) {
  TempDir dir;
  const auto file = dir.path() / "rep.json";
  std::ofstream(file) << "{}";
  EXPECT_TRUE(RemoveFileName(file));
  EXPECT_FALSE(fs::exists(file));
  // The second call finds nothing to remove and still succeeds, so callers need not check for the
  // file first.
  EXPECT_TRUE(RemoveFileName(file));
  // The folder is empty, so a plain remove would delete it; the call must refuse it for being a
  // folder.
  fs::create_directory(dir.path() / "folder.json");
  EXPECT_FALSE(RemoveFileName(dir.path() / "folder.json"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder.json"));
#if !defined(_WIN32)
  // A link goes, what it points to stays.
  const auto target = dir.path() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir.path() / "link.json");
  EXPECT_TRUE(RemoveFileName(dir.path() / "link.json"));
  EXPECT_EQ(contentOf(target), "keep");
#endif
}

TEST(PathText, IsUtf8WhateverTheSystemsOwnCharacters) {
  const fs::path p = fs::path(u8"relatórios") / u8"ação.json";
  const std::string text = PathText(p);
  // The expected bytes are spelled out: ó is C3 B3, ç is C3 A7 and ã is C3 A3. Joining paths
  // inserts the system's own separator, so both slashes are accepted.
  EXPECT_TRUE(text == "relat\xC3\xB3rios/a\xC3\xA7\xC3\xA3o.json" || text == "relat\xC3\xB3rios\\a\xC3\xA7\xC3\xA3o.json")
      << text;
}

}  // namespace
}  // namespace limpera::platform

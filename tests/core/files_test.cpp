/*
 * Tests the path checks and file operations on a real temporary folder, from plain path comparison
 * up to removal, atomic replacement, moves and reads. Failures that a real disk will not produce
 * on demand come from a FaultFileSystem, installed for one scope by ScopedFileSystem; its log also
 * proves the order of steps. Most refusal tests compare the folder before and after, since a
 * refused operation must change nothing. Link tests are skipped or shortened where links cannot be
 * made.
 */
#include "core/files.h"

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_system.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using test::FaultFileSystem;
using test::FsOp;
using test::TempDir;

// Writes through the standard library, so setting up a file neither meets an injected fault nor
// adds to the log.
void writeText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readText(const fs::path& p) { return test::ReadText(p); }

unsigned modeOf(const fs::path& p) {
  std::error_code ec;
  // Does not follow links: for a link this is the mode of the link itself.
  const auto st = fs::symlink_status(p, ec);
  EXPECT_FALSE(ec) << p;
  return static_cast<unsigned>(st.permissions() & fs::perms::mask);
}

// Every entry under `root`, recursively, as relative text; links are not followed.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string());
  // The iteration order is unspecified; sorting makes two listings comparable. Names are compared,
  // not contents, so tests check important files separately.
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at direct children only, which is enough because the temporary file is made beside its
// target.
bool anyTempFile(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".ks-write-")) return true;
  return false;
}

// --- Within ---

struct withinCase {
  std::string_view base;
  std::string_view path;
  bool inside;
};

TEST(Within, PosixTable) {
  // On Windows Within compares by the Windows rules, where case does not matter.
#if defined(_WIN32)
  constexpr bool kCaseSensitive = false;
#else
  constexpr bool kCaseSensitive = true;
#endif
  // None of these paths has to exist. Dots are resolved first, so x/../a is inside while a/.. is
  // the base itself. Whole components are compared: PatientsX begins with the same letters as
  // Patients but is a different folder. An empty base or path is never a match.
  constexpr withinCase kCases[] = {
      {"/data/Patients", "/data/Patients/a", true},
      {"/data/Patients", "/data/Patients/a/b/c.dcm", true},
      {"/data/Patients/", "/data/Patients/a", true},
      {"/data/Patients", "/data/Patients/a/", true},
      {"/data/Patients", "/data/Patients/./a", true},
      {"/data/Patients", "/data/Patients/x/../a", true},
      {"/data/Patients", "/data/Patients", false},
      {"/data/Patients", "/data/Patients/", false},
      {"/data/Patients", "/data/Patients/.", false},
      {"/data/Patients", "/data/Patients/a/..", false},
      {"/data/Patients", "/data/PatientsX/a", false},
      {"/data/Patients", "/data/PatientsX", false},
      {"/data/Patients", "/data/Patients/../x", false},
      {"/data/Patients", "/data/Patients/../Patients2/a", false},
      {"/data/Patients", "/data", false},
      {"/data/Patients", "/", false},
      {"/data/Patients", "/data/patients/a", !kCaseSensitive},  // Linux names are case-sensitive
      {"/data/./Patients", "/data/Patients/a", true},
      {"/", "/a", true},
      {"/", "/", false},
      {"", "/data/a", false},
      {"/data/Patients", "", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(Within(fs::path(c.base), fs::path(c.path)), c.inside) << c.base << " | " << c.path;
}

TEST(Within, RelativePathsAreTakenAgainstTheCurrentFolder) {
  const fs::path cur = fs::current_path();
  EXPECT_TRUE(Within(cur, "a"));
  EXPECT_TRUE(Within(".", "a/b"));
  EXPECT_FALSE(Within(".", "."));
  EXPECT_FALSE(Within(".", "../a"));
  EXPECT_TRUE(Within(cur.parent_path(), "."));
  // The explicit length keeps the zero byte in the string. The system would stop reading the name
  // at it and act on a, a different path from the one compared, so the answer is no.
  EXPECT_FALSE(Within(cur, std::string("a\0b", 3)));
}

// Works on text alone, so the Windows rules are tested on other systems too. Letter case is
// ignored beyond ASCII, both slashes separate, and the long-path prefixes name the same place as
// the short forms. Server and share together form the root, so a bare server name is no valid
// base.
TEST(WithinWindows, Table) {
  constexpr withinCase kCases[] = {
      {"C:\\Data", "C:\\Data", false},
      {"C:\\Data", "C:\\Data\\a", true},
      {"C:\\Data", "C:\\DATA\\a", true},
      {"C:\\Data", "c:\\data\\A\\b", true},
      {"C:\\Data", "C:\\Data\\..\\Other", false},
      {"C:\\Data", "D:\\Data\\a", false},
      {"C:\\Data", "C:\\Data2", false},
      {"C:\\Data", "C:\\Data2\\a", false},
      {"C:\\Data\\", "C:\\Data\\a", true},
      {"C:\\Data", "C:\\Data\\", false},
      {"C:\\Data", "C:\\Data\\.", false},
      {"C:\\Data", "C:\\Data\\a\\..", false},
      {"C:\\Data", "C:\\Data\\x\\..\\a", true},
      {"C:\\Data", "C:/Data/a", true},
      {"C:\\Data", "C:\\..\\Data\\a", true},  // ".." at the root stays there
      {"C:\\Data", "\\\\?\\C:\\Data\\a", true},
      {"C:\\Пациенты", "C:\\ПАЦИЕНТЫ\\а", true},
      {"C:\\Пациенты", "C:\\Пациенты2\\а", false},
      {"\\\\server\\share\\Data", "\\\\SERVER\\Share\\data\\a", true},
      {"\\\\server\\share\\Data", "\\\\server\\other\\Data\\a", false},
      {"\\\\server\\share", "\\\\server\\share\\a", true},
      {"\\\\server\\share\\Data", "\\\\?\\UNC\\server\\share\\Data\\a", true},
      {"\\\\server\\share\\Data", "C:\\Data\\a", false},
      {"C:\\", "C:\\a", true},
      {"C:\\", "C:\\", false},
      // Relative and drive-relative paths without a current folder cannot be made absolute.
      {"C:\\Data", "Data\\a", false},
      {"C:\\Data", "C:Data\\a", false},
      {"C:\\Data", "\\Data\\a", false},
      {"\\\\server", "\\\\server\\a", false},  // no share name
  };
  for (const auto& c : kCases) EXPECT_EQ(WithinWindows(c.base, c.path), c.inside) << c.base << " | " << c.path;
}

TEST(WithinWindows, RelativePathsUseTheCurrentFolder) {
  // The current folder passed below is c:\data. Thus ..\DataX\a becomes C:\DataX\a and lies
  // outside, and base a with path a\b become c:\data\a and c:\data\a\b.
  constexpr withinCase kCases[] = {
      {"C:\\Data", "a", true},           // C:\Data\a
      {"C:\\Data", ".", false},          // C:\Data itself
      {"C:\\Data", "..\\Data\\a", true},
      {"C:\\Data", "..\\DataX\\a", false},
      {"C:\\Data", "\\Data\\a", true},   // rooted on the current drive
      {"C:\\Data", "C:a", true},         // drive-relative on the current drive
      {"C:\\Data", "D:a", false},        // the current folder of another drive is unknown
      {"a", "a\\b", true},
      {"D:\\Data", "a", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(WithinWindows(c.base, c.path, "c:\\data"), c.inside) << c.base << " | " << c.path;
}

// --- NoLinks ---

class FilesTest : public testing::Test {
 protected:
  TempDir dir;
  // Canonical, because the system's temporary folder may itself be reached through a link. NoLinks
  // would then refuse the paths built here and name that link instead of the expected one.
  fs::path root() const { return fs::canonical(dir.Path()); }
};

// A missing component cannot be a link, so a path that is yet to be created passes.
TEST_F(FilesTest, NoLinksAcceptsPlainAndMissingComponents) {
  fs::create_directories(root() / "a/b");
  writeText(root() / "a/b/file", "x");
  for (const fs::path& p : {root(), root() / "a/b", root() / "a/b/file", root() / "a/b/missing/x/y",
                           root() / "a/./b/../b/file"})
    EXPECT_TRUE(NoLinks(p).has_value()) << p;
}

TEST_F(FilesTest, NoLinksNamesTheFirstLinkFromThePathUp) {
  fs::create_directories(root() / "real/inner");
  // Asked at run time, since the right to make links depends on the system and the account.
  if (!test::CanMakeSymlinks(root()))
    GTEST_SKIP() << "symbolic links cannot be made here (Windows needs a privilege, Wine makes none)";
  fs::create_directory_symlink(root() / "real", root() / "link");
  fs::create_symlink(root() / "real/inner", root() / "real/innerLink");
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  struct linkCase {
    fs::path path;
    fs::path named;
  };
  // The error names the link and not the path that was asked about. In the last row, removing
  // link/.. as text would hide the link altogether, so the components have to be examined before
  // the dots are resolved.
  const linkCase kCases[] = {
      {root() / "link", root() / "link"},
      {root() / "link/inner/missing/file", root() / "link"},  // a link on a middle component
      {root() / "real/innerLink/x", root() / "real/innerLink"},
      {root() / "dangling", root() / "dangling"},            // a dangling link is still a link
      {root() / "dangling/x/y", root() / "dangling"},
      {root() / "link/../real/inner", root() / "link"},      // ".." reaches through the link
  };
  for (const auto& c : kCases) {
    auto r = NoLinks(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), "Путь содержит ссылку или точку перенаправления: " + c.named.string()) << c.path;
  }
}

TEST_F(FilesTest, NoLinksOfARelativePathNamesTheAbsoluteLink) {
  fs::create_directory(root() / "real");
  if (!test::CanMakeSymlinks(root()))
    GTEST_SKIP() << "symbolic links cannot be made here (Windows needs a privilege, Wine makes none)";
  fs::create_directory_symlink(root() / "real", root() / "link");
  const fs::path saved = fs::current_path();
  fs::current_path(root());
  auto r = NoLinks("link/x");
  // Restored before the assertions: a failing ASSERT leaves the function, and the current folder
  // belongs to the whole process, so later tests would run in the wrong place.
  fs::current_path(saved);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Путь содержит ссылку или точку перенаправления: " + (root() / "link").string());
}

TEST_F(FilesTest, NoLinksRefusesAPathThatTheOSWouldCutShort) {
  // There is no link here, yet the same refusal is used: the system would examine the name only up
  // to the zero byte.
  auto r = NoLinks(root() / std::string("a\0b", 3));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("Путь содержит ссылку или точку перенаправления: "));
}

TEST_F(FilesTest, NoLinksReturnsOtherStatusFailures) {
  FaultFileSystem faults;
  ScopedFileSystem use(faults);
  // Denied access must not be taken for a missing component, because a link could be hidden behind
  // it.
  faults.FailOn({.op = FsOp::EntryStatus, .path = "a/b", .err = EACCES});
  auto r = NoLinks(root() / "a/b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), EACCES);
}

// --- RemoveManaged ---

TEST_F(FilesTest, RemoveManagedRefusesOutsideTheBaseAndLinks) {
  // The decoys cover both ways out of the base: baseX shares its prefix, and outside is reached by
  // dots or through a link.
  const fs::path base = root() / "base";
  fs::create_directories(base / "in/sub");
  fs::create_directories(root() / "baseX/victim");
  fs::create_directories(root() / "outside/victim");
  if (!test::CanMakeSymlinks(root()))
    GTEST_SKIP() << "symbolic links cannot be made here (Windows needs a privilege, Wine makes none)";
  fs::create_directory_symlink(root() / "outside", base / "link");
  // Taken after the setup, so the comparison at the end shows that no refused call removed
  // anything.
  const std::vector<std::string> before = tree(root());

  const fs::path refusedOutside[] = {base, base / ".", base / "in/..", root() / "baseX/victim", root(),
                                     base / "../outside/victim"};
  for (const auto& p : refusedOutside) {
    auto r = RemoveManaged(base, p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().Message(), "Удаление за пределами управляемой папки запрещено") << p;
  }
  // Both paths are inside the base as text, so they pass the first check and only the link check
  // stops them. The error names the link even for the path below it.
  for (const fs::path& p : {base / "link", base / "link/victim"}) {
    auto r = RemoveManaged(base, p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().Message(), "Путь содержит ссылку или точку перенаправления: " + (base / "link").string());
  }
  // A link above the base counts as well.
  fs::create_directory_symlink(base, root() / "baseLink");
  auto r = RemoveManaged(root() / "baseLink", root() / "baseLink/in");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Путь содержит ссылку или точку перенаправления: " + (root() / "baseLink").string());
  // Removes the link and not its target; otherwise the listing could not equal the earlier one.
  fs::remove(root() / "baseLink");
  EXPECT_EQ(tree(root()), before);
}

TEST_F(FilesTest, RemoveManagedRemovesTheTreeAndOnlyLinksInside) {
  const fs::path base = root() / "base";
  fs::create_directories(base / "study/a/b");
  fs::create_directories(base / "keep");
  fs::create_directories(root() / "outside");
  writeText(base / "study/a/b/f.dcm", "dicom");
  writeText(base / "study/top.txt", "t");
  writeText(root() / "outside/precious", "p");
  if (!test::CanMakeSymlinks(root()))
    GTEST_SKIP() << "symbolic links cannot be made here (Windows needs a privilege, Wine makes none)";
  // Links inside the removed tree are deleted as entries. Following this one would delete a folder
  // outside the base.
  fs::create_directory_symlink(root() / "outside", base / "study/a/toOutside");
  fs::create_symlink(root() / "outside/precious", base / "study/fileLink");

  ASSERT_TRUE(RemoveManaged(base, base / "study").has_value());
  // Checks the entry itself, so a dangling link left at this name would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "study")));
  EXPECT_TRUE(fs::is_directory(base / "keep"));
  EXPECT_EQ(readText(root() / "outside/precious"), "p");
  EXPECT_EQ(tree(root() / "outside"), std::vector<std::string>{"precious"});
  // Missing is success; a single file is removed.
  EXPECT_TRUE(RemoveManaged(base, base / "missing/deeper").has_value());
  writeText(base / "keep/one", "1");
  ASSERT_TRUE(RemoveManaged(base, base / "keep/one").has_value());
  EXPECT_FALSE(fs::exists(base / "keep/one"));
}

TEST_F(FilesTest, RemoveManagedReturnsARemovalFailure) {
  const fs::path base = root() / "base";
  fs::create_directories(base / "study/a");
  writeText(base / "study/a/f", "x");
  FaultFileSystem faults;
  ScopedFileSystem use(faults);
  // The fault hits a file deep in the tree; its errno must reach the caller rather than be lost
  // during the walk.
  faults.FailOn({.op = FsOp::Remove, .path = "study/a/f", .err = EBUSY});
  auto r = RemoveManaged(base, base / "study");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), EBUSY);
  EXPECT_TRUE(fs::exists(base / "study/a/f"));
}

// --- AtomicWrite ---

// What a kill between the write and the rename leaves is known by its name and is a plain file;
// a write check, a look-alike name, a folder or a link of that name is not it.
TEST_F(FilesTest, AKilledWritesTemporaryFileIsToldFromEverythingElse) {
  struct Case {
    const char* name;
    bool leftover;
  };
  // A leftover's name is the prefix followed by digits and nothing else. The longer one is the
  // largest unsigned 32-bit number; the empty number, the minus sign and the suffix are refused.
  constexpr Case kNames[] = {{".ks-write-0", true},           {".ks-write-4294967295", true},
                             {".ks-write-", false},           {".ks-write-check-12", false},
                             {".ks-write-12.json", false},    {".ks-write--1", false},
                             {"ks-write-12", false},          {".ks-writes-12", false}};
  for (const auto& c : kNames) EXPECT_EQ(AtomicWriteLeftoverName(c.name), c.leftover) << c.name;

  // The entries below all have names or contents that invite a mistake; the kind of the entry is
  // what tells .ks-write-1 from 2 and 3.
  writeText(root() / ".ks-write-1", "killed");
  fs::create_directories(root() / ".ks-write-2");
  writeText(root() / "target", "kept");
#if !defined(_WIN32)  // Wine makes no links
  fs::create_symlink(root() / "target", root() / ".ks-write-3");
#endif
  writeText(root() / ".ks-write-check-4", "");
  EXPECT_EQ(RemoveAtomicWriteLeftover(root() / ".ks-write-1"), true);
  EXPECT_FALSE(fs::exists(root() / ".ks-write-1"));
  // A folder, a link, a write check and a name that does not exist. All four answer false and are
  // left alone; on Windows the link is not made, so 3 is another missing name.
  for (const char* kept : {".ks-write-2", ".ks-write-3", ".ks-write-check-4", ".ks-write-5"}) {
    EXPECT_EQ(RemoveAtomicWriteLeftover(root() / kept), false) << kept;
  }
  EXPECT_TRUE(fs::is_directory(root() / ".ks-write-2"));
#if !defined(_WIN32)
  EXPECT_TRUE(fs::is_symlink(root() / ".ks-write-3"));
#endif
  // The link's target must survive as well, which a check that follows links would not guarantee.
  EXPECT_EQ(readText(root() / "target"), "kept");
  EXPECT_TRUE(fs::exists(root() / ".ks-write-check-4"));
}

TEST_F(FilesTest, AtomicWriteCreatesMissingFoldersAndReplacesContent) {
  const fs::path target = root() / "config/deeper/settings.json";
  ASSERT_TRUE(AtomicWrite(target, "first").has_value());
  EXPECT_EQ(readText(target), "first");
  if (test::HasPosixModes()) {
    // The defaults are private to the owner: 0600 for the file and 0700 for each folder created on
    // the way.
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(root() / "config"), 0700u);
    EXPECT_EQ(modeOf(root() / "config/deeper"), 0700u);
  }

  // The given mode applies although the target already exists with 0600, because a new file takes
  // its place.
  ASSERT_TRUE(AtomicWrite(target, "second, longer content", 0640).has_value());
  EXPECT_EQ(readText(target), "second, longer content");
  if (test::HasPosixModes()) { EXPECT_EQ(modeOf(target), 0640u); }
  // Empty content is a valid write and leaves an empty file, not a missing one.
  ASSERT_TRUE(AtomicWrite(target, "").has_value());
  EXPECT_EQ(readText(target), "");
  // One name left in the folder proves that three writes left no temporary file behind.
  EXPECT_EQ(tree(root() / "config/deeper"), std::vector<std::string>{"settings.json"});
}

// The final rename swaps the folder's entry, so the link gives way to a plain file and what it
// pointed to is never opened for writing.
TEST_F(FilesTest, AtomicWriteReplacesALinkItselfNotItsTarget) {
  writeText(root() / "elsewhere", "keep");
  if (!test::CanMakeSymlinks(root()))
    GTEST_SKIP() << "symbolic links cannot be made here (Windows needs a privilege, Wine makes none)";
  fs::create_symlink(root() / "elsewhere", root() / "target");
  ASSERT_TRUE(AtomicWrite(root() / "target", "new").has_value());
  EXPECT_FALSE(fs::is_symlink(root() / "target"));
  EXPECT_EQ(readText(root() / "target"), "new");
  EXPECT_EQ(readText(root() / "elsewhere"), "keep");
}

TEST_F(FilesTest, AtomicWriteFailureAtEachStepLeavesTheTargetAndNoTempFile) {
  struct stepCase {
    FsOp op;
    const char* name;
  };
  // Every step up to and including the rename. Until the rename succeeds, the target has not been
  // touched.
  constexpr stepCase kSteps[] = {
      {FsOp::CreateFolders, "create folders"}, {FsOp::CreateUnique, "create temp"},
      {FsOp::SetPermission, "permission"},     {FsOp::Write, "write"},
      {FsOp::Sync, "fsync"},                   {FsOp::Close, "close"},
      {FsOp::Replace, "rename"},
  };
  const fs::path target = root() / "library.json";
  for (const auto& step : kSteps) {
    // Written before the faults are installed, giving each round the same starting point.
    writeText(target, "old content");
    FaultFileSystem faults;
    ScopedFileSystem use(faults);
    // With no path given, the fault is not tied to one file. The step fails on its first call.
    faults.FailOn({.op = step.op, .err = ENOSPC});
    auto r = AtomicWrite(target, std::string(100000, 'n'));
    ASSERT_FALSE(r.has_value()) << step.name;
    EXPECT_EQ(r.error().Errno(), ENOSPC) << step.name;
    EXPECT_EQ(readText(target), "old content") << step.name;
    EXPECT_FALSE(anyTempFile(root())) << step.name;
    // One call means that the failed step was not tried again, and a failed close was not followed
    // by a second close.
    EXPECT_EQ(faults.Calls(step.op), 1) << step.name;
  }
}

TEST_F(FilesTest, AtomicWriteFlushesTheFolderAfterTheMove) {
  FaultFileSystem faults;
  ScopedFileSystem use(faults);
  faults.FailOn({.op = FsOp::SyncFolder, .err = EIO});
  // The one failure after which the new content is already in place, so an error from AtomicWrite
  // does not always mean that the old file is still there. A caller may repeat the write.
  auto r = AtomicWrite(root() / "f", "new");
  ASSERT_FALSE(r.has_value());  // written, but not known to be on the disk
  EXPECT_EQ(r.error().Errno(), EIO);
  EXPECT_EQ(readText(root() / "f"), "new");
  EXPECT_FALSE(anyTempFile(root()));
  const auto log = faults.Log();
  ASSERT_GE(log.size(), 2u);
  // The folder is flushed after the rename, since flushing it earlier would not cover the new
  // name.
  EXPECT_EQ(log[log.size() - 2].op, FsOp::Replace);
  EXPECT_EQ(log.back().op, FsOp::SyncFolder);
  EXPECT_EQ(log.back().path, root());
}

TEST_F(FilesTest, AtomicWriteCrashBeforeTheMoveLeavesTheTempBesideAnUnchangedTarget) {
  if (!test::HasPosixModes()) GTEST_SKIP() << "the crash runs in a forked child, and Windows has no fork";
  // "fast" forks without re-running the fixture, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path target = root() / "visit-delivery.json";
  writeText(target, "old");
  // The block runs in a child process that exits at the rename, before any cleanup. The parent
  // then looks at the same folder: the old content is whole and the temporary file remains, which
  // is the case RemoveAtomicWriteLeftover exists for.
  EXPECT_EXIT(
      {
        FaultFileSystem faults;
        ScopedFileSystem use(faults);
        faults.FailOn({.op = FsOp::Replace, .crash = true});
        (void)AtomicWrite(target, "new");
      },
      testing::ExitedWithCode(FaultFileSystem::kCrashExitCode), "");
  EXPECT_EQ(readText(target), "old");
  EXPECT_TRUE(anyTempFile(root()));
}

TEST_F(FilesTest, AtomicWriteIntoAFileInsteadOfAFolderFails) {
  writeText(root() / "plain", "x");
  // A plain file stands where the parent folder should be, so the folder cannot be created, and
  // the file must not be replaced to make room.
  EXPECT_FALSE(AtomicWrite(root() / "plain/inner.json", "new").has_value());
  EXPECT_EQ(readText(root() / "plain"), "x");
}

// --- MoveNew ---

TEST_F(FilesTest, MoveNewMovesFilesAndFoldersWhole) {
  // The staging folder stays after the move; only the study itself changes its place.
  fs::create_directories(root() / "staging/study/a");
  writeText(root() / "staging/study/a/f", "dicom");
  fs::create_directories(root() / "library");
  ASSERT_TRUE(MoveNew(root() / "staging/study", root() / "library/study").has_value());
  EXPECT_EQ(readText(root() / "library/study/a/f"), "dicom");
  EXPECT_FALSE(fs::exists(root() / "staging/study"));
  writeText(root() / "one", "1");
  ASSERT_TRUE(MoveNew(root() / "one", root() / "two").has_value());
  EXPECT_EQ(readText(root() / "two"), "1");
}

TEST_F(FilesTest, MoveNewNeverReplacesAnything) {
  fs::create_directories(root() / "src/sub");
  writeText(root() / "src/sub/f", "source");
  writeText(root() / "srcFile", "source file");
  writeText(root() / "existingFile", "existing");
  fs::create_directory(root() / "emptyFolder");
  fs::create_directories(root() / "fullFolder/x");
  // Where no link can be made (Windows without the privilege, Wine), the link case is left out.
  const bool links = test::CanMakeSymlinks(root());
  // A check that follows links would call this name free, although an entry is there and a rename
  // would replace it.
  if (links) fs::create_symlink(root() / "nowhere", root() / "danglingLink");
  const std::vector<std::string> before = tree(root());
  struct moveCase {
    fs::path from, to;
  };
  // The empty folder matters because a plain POSIX rename lets a folder replace an empty one. The
  // refusal must therefore come from a move that does not replace, and each pair reports the same
  // EEXIST.
  const moveCase kCases[] = {
      {root() / "src", root() / "existingFile"}, {root() / "src", root() / "emptyFolder"},
      {root() / "src", root() / "fullFolder"},   {root() / "srcFile", root() / "existingFile"},
      {root() / "srcFile", root() / "emptyFolder"}, {root() / "srcFile", root() / "danglingLink"},
  };
  for (const auto& c : kCases) {
    if (!links && c.to == root() / "danglingLink") continue;
    auto r = MoveNew(c.from, c.to);
    ASSERT_FALSE(r.has_value()) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error().Errno(), EEXIST) << c.to;
    EXPECT_EQ(r.error().Message(), "Не удалось переместить: путь уже существует: " + c.to.string());
  }
  // Sources and targets are all still in place after the six attempts.
  EXPECT_EQ(tree(root()), before);
  EXPECT_EQ(readText(root() / "existingFile"), "existing");
}

TEST_F(FilesTest, MoveNewOfAMissingSourceFails) {
  auto r = MoveNew(root() / "missing", root() / "to");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), ENOENT);
  EXPECT_FALSE(fs::exists(root() / "to"));
}

TEST_F(FilesTest, MoveNewToAnotherVolumeFailsWithoutCopying) {
  fs::create_directories(root() / "src");
  writeText(root() / "src/f", "data");
  FaultFileSystem faults;
  ScopedFileSystem use(faults);
  // Simulates a second volume. There is no fallback to copying, so the caller gets EXDEV and the
  // source stays whole with no partial copy at the target.
  faults.FailOn({.op = FsOp::MoveNoReplace, .err = EXDEV});
  auto r = MoveNew(root() / "src", root() / "other");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), EXDEV);
  EXPECT_EQ(readText(root() / "src/f"), "data");
  EXPECT_FALSE(fs::exists(root() / "other"));
}

TEST_F(FilesTest, MoveNewFlushesBothFolders) {
  fs::create_directories(root() / "a");
  fs::create_directories(root() / "b");
  writeText(root() / "a/f", "x");
  FaultFileSystem faults;
  ScopedFileSystem use(faults);
  ASSERT_TRUE(MoveNew(root() / "a/f", root() / "b/f").has_value());
  std::vector<fs::path> synced;
  for (const auto& call : faults.Log())
    if (call.op == FsOp::SyncFolder) synced.push_back(call.path);
  // The target's folder comes first, so the new name is flushed before the removal of the old one.
  // Both are needed, because the move changed two folders.
  EXPECT_EQ(synced, (std::vector<fs::path>{root() / "b", root() / "a"}));
}

// --- ReadFile ---

TEST_F(FilesTest, ReadFileWholeAndMissing) {
  std::string big(300000, '\0');
  // Multiplying by 7 and keeping the low byte passes through all 256 values, zero and line ends
  // included. Reading as text or stopping at a zero byte would change the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  writeText(root() / "big", big);
  auto got = ReadFile(root() / "big");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, big);
  writeText(root() / "empty", "");
  // The fallback differs from the expected text, so a failed read cannot pass for an empty file.
  EXPECT_EQ(ReadFile(root() / "empty").value_or("x"), "");

  auto missing = ReadFile(root() / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Kind(), ErrorKind::NotFound);
  auto folder = ReadFile(root());
  ASSERT_FALSE(folder.has_value());
  // A path that exists but cannot be read must not look missing, or a caller could treat it as a
  // file that was never written.
  EXPECT_FALSE(folder.error().Is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace kestrova::core

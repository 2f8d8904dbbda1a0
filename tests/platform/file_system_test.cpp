/*
 * Pins down what the local file system promises its callers: exclusive creation, moves that never
 * overwrite, links that are not followed, POSIX error numbers for failures and names kept as
 * UTF-8. The fixture tests run on real files in a temporary folder and mostly prepare and check
 * them through the standard library rather than the code under test. Rules that need Windows
 * reparse points are tested on facts passed straight to CheckWritable and EntryFromFacts, and on a
 * fake file system. The installed file system is shared by the whole process, so a test that swaps
 * it must put it back or do so in a child process.
 */
#include "platform/file_system.h"

#include <array>
#include <fstream>
#include <span>
#include <string_view>
#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/files.h"
#include "core/paths.h"
#include "platform/init.h"
#include "platform/storage.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Binary mode keeps line ends unchanged on Windows, and the stream closes on return, so the bytes
// are in the file before the next call looks at it.
void writeText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readText(const fs::path& p) { return test::ReadText(p); }

// u8string() gives char8_t text whatever the system's code page; copying it into a std::string
// lets it be compared with names and error messages.
std::string utf8(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Symbolic links need a real Windows (Wine creates none); there the reparse rules are tested on
// injected facts below.
#ifdef _WIN32
constexpr bool kLinksHere = false;
#else
// Also used below to skip checks that depend on POSIX mode bits, so it stands for "not Windows" as
// well as for links.
constexpr bool kLinksHere = true;
#endif

// GoogleTest builds a new fixture for each test, so each one starts with its own TempDir, while
// local refers to the one object LocalFileSystem() returns.
class LocalFileSystemTest : public testing::Test {
 protected:
  TempDir dir;
  core::FileSystem& local = LocalFileSystem();
  fs::path root() const { return dir.Path(); }
};

// Success becomes an empty string, so comparing with "" makes a failing check print the error's
// detail and not just "false".
std::string failed(const Status& st) { return st ? std::string() : st.error().Detail(); }

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The deepest layout the record folders allow (a patient part of 80 letters, the largest ids)
// under a deep data folder lies past MAX_PATH; every file primitive works on it. (Wine has no
// such limit: on Windows this shows the prefixed paths reach the same files.)
TEST_F(LocalFileSystemTest, EveryPrimitiveWorksOnTheDeepestRecordLayout) {
  fs::path data = root();
  for (int i = 0; i < 4; ++i) data /= core::PathFromUtf8("Данные пациентов клиники " + std::to_string(i));
  const fs::path owner = data / "Patients" / "clinic-2147483647";
  // The patient part is 80 two-byte letters plus a suffix, 204 bytes in UTF-8, which still fits
  // the usual 255-byte limit on one name under Linux.
  const fs::path ct = owner / core::PathFromUtf8(repeated("Щ", 80) + "_01.01.1970_Запись_9223372036854775807") /
                      core::PathFromUtf8("КТ_9223372036854775807");
  // native() counts bytes on Linux and UTF-16 units on Windows. Even in units the parts below the
  // root come to 277 with their separators: 4 × 27 for the data folders, then 9, 18, 119 and 23.
  // The check therefore holds however short the temporary folder's own path is.
  ASSERT_GT(ct.native().size(), 260u);  // MAX_PATH

  ASSERT_EQ(failed(local.CreateFolders(ct, 0700)), "");
  ASSERT_EQ(failed(local.CreateFolder(ct / "sub", 0700)), "");
  const fs::path file = ct / core::PathFromUtf8("Снимок_" + repeated("ю", 40) + ".dcm");
  {
    auto f = local.CreateNew(file, 0600);
    ASSERT_TRUE(f.has_value()) << f.error().Detail();
    EXPECT_EQ(failed((*f)->Write("abc")), "");
    EXPECT_EQ(failed((*f)->Sync()), "");
    EXPECT_EQ(failed((*f)->Close()), "");
  }
  auto st = local.EntryStatus(file);
  ASSERT_TRUE(st.has_value()) << st.error().Detail();
  EXPECT_TRUE(st->exists);
  EXPECT_EQ(st->size, 3u);
  {
    // Offset 1 keeps the first byte and drops the rest: "abc" is cut to "a", and writing "Z" gives
    // "aZ". If the tail were kept, the read below would see "aZc".
    auto f = local.OpenForWrite(file, 1, 0600);
    ASSERT_TRUE(f.has_value()) << f.error().Detail();
    EXPECT_EQ(failed((*f)->Write("Z")), "");
    EXPECT_EQ(failed((*f)->Close()), "");
  }
  EXPECT_EQ(local.ReadFile(file).value_or("?"), "aZ");
  {
    auto r = local.OpenForRead(file);
    ASSERT_TRUE(r.has_value()) << r.error().Detail();
    std::array<std::byte, 2> got{};
    EXPECT_EQ((*r)->ReadAt(0, got).value_or(0), 2u);
  }
  {
    auto t = local.CreateUnique(ct, ".ks-write-");
    ASSERT_TRUE(t.has_value()) << t.error().Detail();
    EXPECT_EQ(failed((*t)->Write("new")), "");
    EXPECT_EQ(failed((*t)->Close()), "");
    // The handle is closed before the rename but the object is still needed, because it alone
    // knows the unique name that was chosen.
    EXPECT_EQ(failed(local.Replace((*t)->Path(), file)), "");
  }
  EXPECT_EQ(local.ReadFile(file).value_or("?"), "new");
  EXPECT_EQ(failed(local.SetPermission(file, 0400)), "");
  // Write permission is given back here, before the file is linked and removed below.
  EXPECT_EQ(failed(local.SetPermission(file, 0600)), "");
  EXPECT_EQ(failed(local.SyncFolder(ct)), "");
  EXPECT_EQ(failed(local.MoveNoReplace(ct / "sub", ct / "moved")), "");
  EXPECT_EQ(failed(local.Link(file, ct / "moved" / "linked.dcm")), "");
  auto names = local.List(ct);
  ASSERT_TRUE(names.has_value()) << names.error().Detail();
  // Only the snapshot and "moved" are left: the unique file took the snapshot's name, "sub" was
  // renamed, and linked.dcm lies one level deeper.
  EXPECT_EQ(names->size(), 2u);

  // The shared primitives over them, and the free space of the volume.
  EXPECT_EQ(failed(core::AtomicWrite(ct / ".ks-artifact.json", "{}")), "");
  EXPECT_EQ(failed(core::NoLinks(ct / ".ks-artifact.json")), "");
  EXPECT_EQ(failed(core::MoveNew(ct / ".ks-artifact.json", ct / "moved" / ".ks-artifact.json")), "");
  EXPECT_TRUE(FreeSpace(ct).has_value());
  EXPECT_EQ(failed(local.Remove(file)), "");
  // Patients still holds nested folders, the hard link and the moved JSON file, so this passes
  // only if the removal goes through the whole tree. The first argument is the data folder that
  // contains the one being removed.
  EXPECT_EQ(failed(core::RemoveManaged(data, data / "Patients")), "");
  auto gone = local.EntryStatus(owner);
  ASSERT_TRUE(gone.has_value()) << gone.error().Detail();
  EXPECT_FALSE(gone->exists);
}

TEST(InitProcess, InstallsTheLocalFileSystemOnceAndKeepsAnOverride) {
  InitProcess();
  EXPECT_EQ(&core::Fs(), &LocalFileSystem());
  // SetFileSystem returns the one installed before. Between this call and the restoring one the
  // process has none, so nothing in between may call core::Fs(), which aborts in that state.
  core::FileSystem* before = core::SetFileSystem(nullptr);
  EXPECT_EQ(before, &LocalFileSystem());
  core::SetFileSystem(before);
}

TEST(FsDeathTest, WithoutAnInstalledFileSystemTheProcessAbortsNamingInitProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The statement runs in a child process, so clearing the file system there does not reach the
  // other tests. The pattern is a regular expression matched against the child's error output,
  // hence the escaped parentheses.
  EXPECT_DEATH(
      {
        core::SetFileSystem(nullptr);
        (void)core::Fs();
      },
      "kestrova::platform::InitProcess\\(\\)");
}

TEST_F(LocalFileSystemTest, EntryStatusDoesNotFollowLinks) {
  fs::create_directory(root() / "folder");
  writeText(root() / "file", "12345");
  if (kLinksHere) fs::create_directory_symlink(root() / "folder", root() / "link");
  struct row {
    const char* name;
    bool exists, isSymlink, isDir;
  };
  // The link points to a folder, yet isDir must be false: the entry itself is described, not its
  // target. "missing/deeper" shows that an absent parent also counts as plain absence and not as
  // an error.
  constexpr row kRows[] = {{"folder", true, false, true},
                           {"file", true, false, false},
                           {"link", true, true, false},
                           {"missing", false, false, false},
                           {"missing/deeper", false, false, false}};
  for (const auto& r : kRows) {
    // Without links the row's entry was never made, so its expectations would not hold.
    if (!kLinksHere && std::string_view(r.name) == "link") continue;
    auto st = local.EntryStatus(root() / r.name);
    ASSERT_TRUE(st.has_value()) << r.name;
    EXPECT_EQ(st->exists, r.exists) << r.name;
    EXPECT_EQ(st->isSymlink, r.isSymlink) << r.name;
    EXPECT_EQ(st->isDir, r.isDir) << r.name;
    EXPECT_FALSE(st->isReparse) << r.name;
  }
  EXPECT_EQ(local.EntryStatus(root() / "file")->size, 5u);
  EXPECT_TRUE(local.EntryStatus(root() / "file")->isRegular);
  // Below a file is not "missing": the caller learns something is wrong.
  auto underFile = local.EntryStatus(root() / "file/x");
  ASSERT_FALSE(underFile.has_value());
  EXPECT_EQ(underFile.error().Errno(), ENOTDIR);
}

TEST_F(LocalFileSystemTest, PathsWithANulAreNeverHandedToTheOS) {
  // "<root>/file\0x" would reach the OS as "<root>/file".
  writeText(root() / "file", "keep");
  // The explicit length 6 takes in f, i, l, e, the NUL and x; without it the text would end at the
  // NUL and name the real file.
  const fs::path cut = root() / std::u8string(u8"file\0x", 6);
  auto st = local.EntryStatus(cut);
  ASSERT_TRUE(st.has_value());
  // The status call does not fail but reports a reparse point, the flag by which NoLinks refuses a
  // junction in the last test. A caller that checks for links first thus stops here too.
  EXPECT_TRUE(st->isReparse);
  EXPECT_EQ(local.Remove(cut).error().Errno(), EINVAL);
  EXPECT_EQ(local.ReadFile(cut).error().Errno(), EINVAL);
  // The cut path is tried as the destination here and as the source in the move below, so both
  // arguments have to be checked.
  EXPECT_EQ(local.Replace(root() / "file", cut).error().Errno(), EINVAL);
  EXPECT_EQ(local.MoveNoReplace(cut, root() / "other").error().Errno(), EINVAL);
  EXPECT_EQ(local.CreateNew(cut, 0600).error().Errno(), EINVAL);
  EXPECT_EQ(readText(root() / "file"), "keep");
}

TEST_F(LocalFileSystemTest, CreateNewAndCreateUniqueAreExclusive) {
  writeText(root() / "existing", "old");
  writeText(root() / "target", "victim");
  EXPECT_EQ(local.CreateNew(root() / "existing", 0600).error().Errno(), EEXIST);
  EXPECT_EQ(readText(root() / "existing"), "old");
  if (kLinksHere) {
    fs::create_symlink(root() / "target", root() / "link");
    // The name is taken by the link itself, so creation must fail and not open the target; the
    // check after the block proves the target kept its bytes.
    EXPECT_EQ(local.CreateNew(root() / "link", 0600).error().Errno(), EEXIST);
  }
  EXPECT_EQ(readText(root() / "target"), "victim");

  auto f = local.CreateNew(root() / "new", 0600);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Write("abc").has_value());
  ASSERT_TRUE((*f)->Sync().has_value());
  ASSERT_TRUE((*f)->Close().has_value());
  EXPECT_TRUE((*f)->Close().has_value());  // closing twice closes nothing else
  EXPECT_EQ(readText(root() / "new"), "abc");

  auto a = local.CreateUnique(root(), ".ks-write-");
  auto b = local.CreateUnique(root(), ".ks-write-");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Both files are still open and share folder and prefix, so only the generated part of the name
  // can tell them apart.
  EXPECT_NE((*a)->Path(), (*b)->Path());
  EXPECT_EQ((*a)->Path().parent_path(), root());
  EXPECT_TRUE(utf8((*a)->Path().filename()).starts_with(".ks-write-"));
  // Windows files take their folder's access rules instead of a mode.
  if (kLinksHere) {
    EXPECT_EQ(fs::status((*a)->Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // A missing folder is reported, not created on the way.
  EXPECT_EQ(local.CreateUnique(root() / "missing", ".ks-write-").error().Errno(), ENOENT);
}

// A partial download planted as a second name of a file elsewhere: resuming must neither cut nor
// write that file, whether it continues after its bytes or starts afresh.
TEST_F(LocalFileSystemTest, OpenForWriteRefusesAFileWithASecondNameAndLeavesItUntouched) {
  fs::create_directories(root() / "outside");
  fs::create_directories(root() / "data");
  writeText(root() / "outside" / "victim", "precious bytes");
  const fs::path part = root() / "data" / "download.part";
  fs::create_hard_link(root() / "outside" / "victim", part);
  // Offset 0 is the fresh start, which would empty the file, and 4 is the resume, which would cut
  // it after "prec". Either would damage the victim, since both names lead to the same bytes.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{4}}) {
    auto f = local.OpenForWrite(part, offset, 0600);
    ASSERT_FALSE(f.has_value()) << offset;
    EXPECT_EQ(f.error().Message(), "Путь содержит ссылку или точку перенаправления: " + utf8(part));
  }
  EXPECT_EQ(readText(root() / "outside" / "victim"), "precious bytes");

  // Once the second name is gone the file is the program's own again.
  fs::remove(root() / "outside" / "victim");
  // With one name left the same call succeeds: the first four bytes "prec" stay, the rest is
  // dropped and "!" follows.
  auto f = local.OpenForWrite(part, 4, 0600);
  ASSERT_TRUE(f.has_value()) << f.error().Detail();
  ASSERT_TRUE((*f)->Write("!").has_value());
  ASSERT_TRUE((*f)->Close().has_value());
  EXPECT_EQ(readText(part), "prec!");
}

TEST_F(LocalFileSystemTest, FoldersCreateListAndRemove) {
  ASSERT_TRUE(local.CreateFolders(root() / "a/b/c", 0700).has_value());
  // Repeating the call on an existing chain succeeds, unlike CreateFolder, which reports EEXIST
  // and does not make missing parents.
  ASSERT_TRUE(local.CreateFolders(root() / "a/b/c", 0700).has_value());
  EXPECT_EQ(local.CreateFolder(root() / "a/b", 0700).error().Errno(), EEXIST);
  EXPECT_EQ(local.CreateFolder(root() / "x/y", 0700).error().Errno(), ENOENT);
  ASSERT_TRUE(local.CreateFolder(root() / "a/new", 0700).has_value());
  writeText(root() / "a/file", "f");
  // A plain file in the middle of the chain gives ENOTDIR, so it is neither replaced nor taken for
  // a folder.
  EXPECT_EQ(local.CreateFolders(root() / "a/file/sub", 0700).error().Errno(), ENOTDIR);

  if (kLinksHere) {
    fs::create_directory_symlink(root() / "a", root() / "a/zlink");
    auto names = local.List(root() / "a");
    ASSERT_TRUE(names.has_value());
    // List gives bare names, not full paths, and the link appears as an entry of its own. The
    // comparison is order-sensitive: "new" was made before "file", so the names have to come back
    // sorted.
    EXPECT_EQ(*names, (std::vector<fs::path>{"b", "file", "new", "zlink"}));
    EXPECT_FALSE(local.List(root() / "a/zlink").has_value());  // never listed through a link
    ASSERT_TRUE(local.Remove(root() / "a/zlink").has_value());  // the link, not the folder
    EXPECT_TRUE(fs::is_directory(root() / "a/b/c"));
  }
  auto names = local.List(root() / "a");
  ASSERT_TRUE(names.has_value()) << names.error().Detail();
  EXPECT_EQ(*names, (std::vector<fs::path>{"b", "file", "new"}));
  EXPECT_EQ(local.List(root() / "missing").error().Errno(), ENOENT);
  // Remove takes one entry and is not recursive; "b" still holds "c" and is refused.
  EXPECT_EQ(local.Remove(root() / "a/b").error().Errno(), ENOTEMPTY);
  ASSERT_TRUE(local.Remove(root() / "a/b/c").has_value());
  ASSERT_TRUE(local.Remove(root() / "a/file").has_value());
  EXPECT_EQ(local.Remove(root() / "a/file").error().Errno(), ENOENT);
}

TEST_F(LocalFileSystemTest, OpenForReadReadsAtAnyOffsetAndRefusesWhatIsNoPlainFile) {
  writeText(root() / "file", "0123456789");
  auto file = local.OpenForRead(root() / "file");
  ASSERT_TRUE(file.has_value()) << file.error().Detail();
  EXPECT_EQ(*(*file)->Size(), 10u);
  struct Case { std::uint64_t offset; std::size_t size; std::string_view got; };
  // From offset 6 only four of the ten bytes wanted exist, so the read is short. Reading at the
  // end (10), past it (20) or into an empty buffer is a success with 0 bytes, not an error.
  constexpr Case kCases[] = {{0, 4, "0123"}, {6, 10, "6789"}, {10, 4, ""}, {20, 4, ""}, {3, 0, ""}};
  for (const auto& c : kCases) {
    std::string buf(c.size, '\0');
    auto n = (*file)->ReadAt(c.offset, std::as_writable_bytes(std::span(buf)));
    ASSERT_TRUE(n.has_value()) << c.offset;
    // Only the first *n bytes belong to the read; the rest of the buffer keeps its zero fill and
    // must not be compared.
    EXPECT_EQ(buf.substr(0, *n), c.got) << c.offset;
  }

  auto missing = local.OpenForRead(root() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_FALSE(local.OpenForRead(root()).has_value());  // a folder
  EXPECT_EQ(local.OpenForRead(root() / std::u8string(u8"file\0x", 6)).error().Errno(), EINVAL);
#ifndef _WIN32
  // A pipe in a file's place is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here shows
  // as a hanging test and not as a failed check.
  EXPECT_EQ(local.OpenForRead(root() / "pipe").error().Errno(), EINVAL);
#endif
}

TEST_F(LocalFileSystemTest, SetPermissionTakesTheWriteBitAwayAndGivesItBack) {
  writeText(root() / "file", "f");
  ASSERT_TRUE(local.SetPermission(root() / "file", 0400).has_value());
  EXPECT_TRUE((fs::status(root() / "file").permissions() & fs::perms::owner_write) == fs::perms::none);
  // The status gives the mode back, so that a caller can add one bit and keep the rest.
  auto readOnly = local.EntryStatus(root() / "file");
  ASSERT_TRUE(readOnly);
  // Only the owner's write bit (0200) is compared on every platform; the exact mode is checked
  // just outside Windows.
  EXPECT_EQ(readOnly->mode & 0200, 0u);
#ifndef _WIN32
  EXPECT_EQ(readOnly->mode, 0400u);
#endif
  // On Linux this is 0400 | 0200 = 0600, built from the reported mode, so the test also proves
  // that the value can be passed back as it came.
  ASSERT_TRUE(local.SetPermission(root() / "file", readOnly->mode | 0200).has_value());
  EXPECT_TRUE((fs::status(root() / "file").permissions() & fs::perms::owner_write) != fs::perms::none);
#ifndef _WIN32
  EXPECT_EQ(local.EntryStatus(root() / "file")->mode, 0600u);
#endif
  EXPECT_EQ(local.SetPermission(root() / "missing", 0600).error().Errno(), ENOENT);
}

TEST_F(LocalFileSystemTest, ReplaceOverwritesAFileAndMoveNoReplaceRefusesAnEmptyFolder) {
  writeText(root() / "from", "new");
  writeText(root() / "to", "old");
  ASSERT_TRUE(local.Replace(root() / "from", root() / "to").has_value());
  EXPECT_EQ(readText(root() / "to"), "new");
  EXPECT_FALSE(fs::exists(root() / "from"));

  fs::create_directory(root() / "src");
  fs::create_directory(root() / "empty");
  // A POSIX rename() would quietly replace an empty folder, so this case shows that the move has a
  // guard beyond the plain call.
  EXPECT_EQ(local.MoveNoReplace(root() / "src", root() / "empty").error().Errno(), EEXIST);
  EXPECT_TRUE(fs::exists(root() / "src"));
  // An existing file is refused too, and keeps its bytes.
  writeText(root() / "mine", "mine");
  auto refused = local.MoveNoReplace(root() / "mine", root() / "to");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Errno(), EEXIST);
  // The message names the destination, the path that is in the way, and not the source.
  EXPECT_EQ(refused.error().Message(), "Не удалось переместить: путь уже существует: " + utf8(root() / "to"));
  EXPECT_EQ(readText(root() / "to"), "new");
  EXPECT_EQ(readText(root() / "mine"), "mine");
  ASSERT_TRUE(local.MoveNoReplace(root() / "mine", root() / "moved").has_value());
  EXPECT_EQ(readText(root() / "moved"), "mine");
  ASSERT_TRUE(local.SyncFolder(root()).has_value());
  EXPECT_FALSE(local.SyncFolder(root() / "missing").has_value());
}

// Names the program makes from patients' names: what is listed back is the same UTF-8, byte for byte.
TEST_F(LocalFileSystemTest, CyrillicNamesAreKeptByteForByte) {
  const std::string folderName = "Пациенты Иванов Ёж";
  const std::string fileName = "снимок №1 — ЯЩИК.txt";
  // Building the path from char8_t text marks the bytes as UTF-8. From a plain std::string Windows
  // would read them in the narrow code page and make another name.
  const fs::path folder = root() / std::u8string(folderName.begin(), folderName.end());
  ASSERT_TRUE(local.CreateFolders(folder, 0700).has_value());
  const fs::path file = folder / std::u8string(fileName.begin(), fileName.end());
  // The length 15 is ten bytes for the five letters, then NUL, 0xFF, CR, LF and the literal's own
  // closing NUL. The mix shows up text-mode translation, cutting at a NUL and any re-encoding,
  // since 0xFF never occurs in UTF-8.
  const std::string bytes("байты\0\xff\r\n", 15);
  auto f = local.CreateNew(file, 0600);
  ASSERT_TRUE(f.has_value()) << f.error().Detail();
  ASSERT_TRUE((*f)->Write(bytes).has_value());
  ASSERT_TRUE((*f)->Close().has_value());

  auto top = local.List(root());
  ASSERT_TRUE(top.has_value()) << top.error().Detail();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(utf8(top->front()), folderName);
  auto names = local.List(folder);
  ASSERT_TRUE(names.has_value()) << names.error().Detail();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(utf8(names->front()), fileName);
  // The file is opened by the name List returned, so listed names must be usable as they are, not
  // merely look equal.
  EXPECT_EQ(local.ReadFile(folder / names->front()).value(), bytes);
  auto st = local.EntryStatus(file);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->isRegular);
  EXPECT_EQ(st->size, bytes.size());
}

TEST(CheckWritableInjected, OnlyAPlainFileWithOneNameIsWrittenThrough) {
  const fs::path path = fs::path(u8"папка") / "download.part";
  struct Case {
    const char* name;
    OpenedFile file;
    bool refused;
  };
  // The first fact says whether the opened entry is a link or reparse point, the second how many
  // names the file has. Either one alone is enough to refuse, and only {false, 1} passes.
  const Case cases[] = {
      {"plain, one name", {false, 1}, false},
      {"a second name", {false, 2}, true},
      {"many names", {false, 1000}, true},
      {"a symbolic link or junction", {true, 1}, true},
      {"a reparse point with a second name", {true, 2}, true},
  };
  for (const auto& c : cases) {
    auto st = CheckWritable(c.file, path);
    EXPECT_EQ(!st.has_value(), c.refused) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "Путь содержит ссылку или точку перенаправления: " + utf8(path)) << c.name;
    }
  }
}

TEST(EntryFromFactsInjected, AnyReparsePointIsNeitherAFolderNorAFile) {
  struct Case {
    const char* name;
    bool directory;
    ReparseKind reparse;
    bool isSymlink, isReparse, isDir, isRegular;
  };
  // The directory fact is true for a folder link and for a junction, yet isDir stays false, so a
  // caller that walks folders does not descend through them. Only a symbolic link sets isSymlink;
  // each kind other than None sets isReparse.
  const Case cases[] = {
      {"folder", true, ReparseKind::None, false, false, true, false},
      {"file", false, ReparseKind::None, false, false, false, true},
      {"symbolic link to a folder", true, ReparseKind::SymbolicLink, true, true, false, false},
      {"symbolic link to a file", false, ReparseKind::SymbolicLink, true, true, false, false},
      {"junction", true, ReparseKind::Junction, false, true, false, false},
      {"cloud placeholder", false, ReparseKind::Other, false, true, false, false},
  };
  const auto when = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    // Size 7 and the time are passed in only to show that they come through unchanged, even for
    // links. The time is taken once, before the loop, so it can be compared exactly.
    const core::FileStatus st = EntryFromFacts(c.directory, c.reparse, 7, when);
    EXPECT_TRUE(st.exists) << c.name;
    EXPECT_EQ(st.isSymlink, c.isSymlink) << c.name;
    EXPECT_EQ(st.isReparse, c.isReparse) << c.name;
    EXPECT_EQ(st.isDir, c.isDir) << c.name;
    EXPECT_EQ(st.isRegular, c.isRegular) << c.name;
    EXPECT_EQ(st.size, 7u) << c.name;
    EXPECT_EQ(st.modified, when) << c.name;
  }
}

// What NoLinks makes of a junction in the middle of a path, as the Windows side reports it.
TEST(NoLinksInjected, AJunctionAnywhereOnThePathIsRefused) {
  // Answers only EntryStatus: a junction at one path, nothing anywhere else.
  class junctionAt final : public core::FileSystem {
   public:
    explicit junctionAt(fs::path junction) : junction_(std::move(junction)) {}
    Result<core::FileStatus> EntryStatus(const fs::path& path) override {
      // The match is on the exact path, so a query for something below the junction reports
      // nothing there. NoLinks can find the junction only by asking about the parent folders too.
      if (path == junction_) return EntryFromFacts(true, ReparseKind::Junction, 0, {});
      return core::FileStatus{};
    }
    Result<std::unique_ptr<core::WritableFile>> CreateUnique(const fs::path&, std::string_view) override { return no(); }
    Result<std::unique_ptr<core::WritableFile>> CreateNew(const fs::path&, unsigned) override { return no(); }
    Result<std::unique_ptr<core::WritableFile>> OpenForWrite(const fs::path&, std::uint64_t, unsigned) override {
      return no();
    }
    Status SyncFolder(const fs::path&) override { return no(); }
    Status Replace(const fs::path&, const fs::path&) override { return no(); }
    Status MoveNoReplace(const fs::path&, const fs::path&) override { return no(); }
    Status Link(const fs::path&, const fs::path&) override { return no(); }
    Status CreateFolders(const fs::path&, unsigned) override { return no(); }
    Status CreateFolder(const fs::path&, unsigned) override { return no(); }
    Status SetPermission(const fs::path&, unsigned) override { return no(); }
    Status Remove(const fs::path&) override { return no(); }
    Result<std::vector<fs::path>> List(const fs::path&) override { return no(); }
    Result<std::string> ReadFile(const fs::path&) override { return no(); }
    Result<std::unique_ptr<core::ReadableFile>> OpenForRead(const fs::path&) override { return no(); }

   private:
    // One helper serves all the other overrides because std::unexpected converts to a Status and
    // to a Result of any type. Should NoLinks start to use another operation, the test sees this
    // error and not a made-up success.
    static std::unexpected<Error> no() { return Fail(Error("не для этого теста")); }
    fs::path junction_;
  };
  // The path is only made absolute, never created: the fake answers from memory and the disk does
  // not matter.
  const fs::path base = fs::absolute(fs::path(u8"данные"));
  junctionAt fake(base / "Patients");
  // Declared after the fake, so it is destroyed first, and the fake outlives the time it is
  // installed.
  core::ScopedFileSystem scoped(fake);
  auto st = core::NoLinks(base / "Patients" / "record.json");
  ASSERT_FALSE(st.has_value());
  // The message names the junction and not the record file that was asked about.
  EXPECT_EQ(st.error().Message(), "Путь содержит ссылку или точку перенаправления: " + utf8(base / "Patients"));
  // Nothing exists under "Other" in the fake, so missing entries are no reason to refuse a path.
  EXPECT_TRUE(core::NoLinks(base / "Other" / "record.json").has_value());
}

}  // namespace
}  // namespace kestrova::platform

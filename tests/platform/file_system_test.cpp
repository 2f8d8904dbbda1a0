#include "platform/file_system.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/init.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void writeText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readText(const fs::path& p) { return test::ReadText(p); }

class LocalFileSystemTest : public testing::Test {
 protected:
  TempDir dir;
  core::FileSystem& local = LocalFileSystem();
  fs::path root() const { return dir.Path(); }
};

TEST(InitProcess, InstallsTheLocalFileSystemOnceAndKeepsAnOverride) {
  InitProcess();
  EXPECT_EQ(&core::Fs(), &LocalFileSystem());
  core::FileSystem* before = core::SetFileSystem(nullptr);
  EXPECT_EQ(before, &LocalFileSystem());
  core::SetFileSystem(before);
}

TEST(FsDeathTest, WithoutAnInstalledFileSystemTheProcessAbortsNamingInitProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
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
  fs::create_directory_symlink(root() / "folder", root() / "link");
  struct row {
    const char* name;
    bool exists, isSymlink, isDir;
  };
  constexpr row kRows[] = {{"folder", true, false, true},
                           {"file", true, false, false},
                           {"link", true, true, false},
                           {"missing", false, false, false},
                           {"missing/deeper", false, false, false}};
  for (const auto& r : kRows) {
    auto st = local.EntryStatus(root() / r.name);
    ASSERT_TRUE(st.has_value()) << r.name;
    EXPECT_EQ(st->exists, r.exists) << r.name;
    EXPECT_EQ(st->isSymlink, r.isSymlink) << r.name;
    EXPECT_EQ(st->isDir, r.isDir) << r.name;
    EXPECT_FALSE(st->isReparse) << r.name;
  }
  EXPECT_EQ(local.EntryStatus(root() / "file")->size, 5u);
  // Below a file is not "missing": the caller learns something is wrong.
  auto underFile = local.EntryStatus(root() / "file/x");
  ASSERT_FALSE(underFile.has_value());
  EXPECT_EQ(underFile.error().Errno(), ENOTDIR);
}

TEST_F(LocalFileSystemTest, PathsWithANulAreNeverHandedToTheOS) {
  // "<root>/file\0x" would reach the OS as "<root>/file".
  writeText(root() / "file", "keep");
  const fs::path cut = root() / std::string("file\0x", 6);
  auto st = local.EntryStatus(cut);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->isReparse);
  EXPECT_EQ(local.Remove(cut).error().Errno(), EINVAL);
  EXPECT_EQ(local.ReadFile(cut).error().Errno(), EINVAL);
  EXPECT_EQ(local.Replace(root() / "file", cut).error().Errno(), EINVAL);
  EXPECT_EQ(local.MoveNoReplace(cut, root() / "other").error().Errno(), EINVAL);
  EXPECT_EQ(local.CreateNew(cut, 0600).error().Errno(), EINVAL);
  EXPECT_EQ(readText(root() / "file"), "keep");
}

TEST_F(LocalFileSystemTest, CreateNewAndCreateUniqueAreExclusive) {
  writeText(root() / "existing", "old");
  writeText(root() / "target", "victim");
  fs::create_symlink(root() / "target", root() / "link");
  EXPECT_EQ(local.CreateNew(root() / "existing", 0600).error().Errno(), EEXIST);
  EXPECT_EQ(local.CreateNew(root() / "link", 0600).error().Errno(), EEXIST);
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
  EXPECT_NE((*a)->Path(), (*b)->Path());
  EXPECT_EQ((*a)->Path().parent_path(), root());
  EXPECT_TRUE((*a)->Path().filename().string().starts_with(".ks-write-"));
  struct stat sb{};
  ASSERT_EQ(::stat((*a)->Path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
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
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{4}}) {
    auto f = local.OpenForWrite(part, offset, 0600);
    ASSERT_FALSE(f.has_value()) << offset;
    EXPECT_EQ(f.error().Message(), "Путь содержит ссылку или точку перенаправления: " + part.string());
  }
  EXPECT_EQ(readText(root() / "outside" / "victim"), "precious bytes");

  // Once the second name is gone the file is the program's own again.
  fs::remove(root() / "outside" / "victim");
  auto f = local.OpenForWrite(part, 4, 0600);
  ASSERT_TRUE(f.has_value()) << f.error().Detail();
  ASSERT_TRUE((*f)->Write("!").has_value());
  ASSERT_TRUE((*f)->Close().has_value());
  EXPECT_EQ(readText(part), "prec!");
}

TEST_F(LocalFileSystemTest, FoldersCreateListAndRemove) {
  ASSERT_TRUE(local.CreateFolders(root() / "a/b/c", 0700).has_value());
  ASSERT_TRUE(local.CreateFolders(root() / "a/b/c", 0700).has_value());
  EXPECT_EQ(local.CreateFolder(root() / "a/b", 0700).error().Errno(), EEXIST);
  EXPECT_EQ(local.CreateFolder(root() / "x/y", 0700).error().Errno(), ENOENT);
  ASSERT_TRUE(local.CreateFolder(root() / "a/new", 0700).has_value());
  writeText(root() / "a/file", "f");
  EXPECT_EQ(local.CreateFolders(root() / "a/file/sub", 0700).error().Errno(), ENOTDIR);

  fs::create_directory_symlink(root() / "a", root() / "a/zlink");
  auto names = local.List(root() / "a");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<fs::path>{"b", "file", "new", "zlink"}));
  EXPECT_FALSE(local.List(root() / "a/zlink").has_value());  // never listed through a link

  ASSERT_TRUE(local.Remove(root() / "a/zlink").has_value());  // the link, not the folder
  EXPECT_TRUE(fs::is_directory(root() / "a/b/c"));
  EXPECT_EQ(local.Remove(root() / "a/b").error().Errno(), ENOTEMPTY);
  ASSERT_TRUE(local.Remove(root() / "a/b/c").has_value());
  ASSERT_TRUE(local.Remove(root() / "a/file").has_value());
  EXPECT_EQ(local.Remove(root() / "a/file").error().Errno(), ENOENT);
}

TEST_F(LocalFileSystemTest, ReplaceOverwritesAFileAndMoveNoReplaceRefusesAnEmptyFolder) {
  writeText(root() / "from", "new");
  writeText(root() / "to", "old");
  ASSERT_TRUE(local.Replace(root() / "from", root() / "to").has_value());
  EXPECT_EQ(readText(root() / "to"), "new");
  EXPECT_FALSE(fs::exists(root() / "from"));

  fs::create_directory(root() / "src");
  fs::create_directory(root() / "empty");
  EXPECT_EQ(local.MoveNoReplace(root() / "src", root() / "empty").error().Errno(), EEXIST);
  EXPECT_TRUE(fs::exists(root() / "src"));
  ASSERT_TRUE(local.SyncFolder(root()).has_value());
  EXPECT_FALSE(local.SyncFolder(root() / "missing").has_value());
}

}  // namespace
}  // namespace kestrova::platform

/*
 * Checks reading, inspecting and committing document files against real files in a temporary
 * folder. The tests prepare and verify bytes with plain standard streams, so a fault in the code
 * under test cannot hide behind its own reader. Failures are matched by the exact message text, so
 * a changed wording has to be changed here too.
 */
#include "platform/documents.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next call opens it.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DocumentFilesTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

// A Cyrillic name on purpose: the name must reach the system as the text it is.
TEST_F(DocumentFilesTest, ReadsInPiecesAndAtOffsetsWithoutMovingTheReader) {
  const fs::path p = dir / fs::path(u8"Заключение врача.pdf");
  put(p, "0123456789");
  auto f = ReadOnlyFile::Open(p);
  ASSERT_TRUE(f) << f.error().Detail();
  EXPECT_TRUE(f->IsOpen());
  EXPECT_EQ(f->Read(4).value_or("?"), "0123");
  // Ten bytes are asked for at offset 7 of 10, so the answer is the three that remain.
  EXPECT_EQ(f->ReadAt(7, 10).value_or("?"), "789");
  EXPECT_EQ(f->Read(3).value_or("?"), "456") << "a read at an offset moved the reader";
  EXPECT_EQ(f->Read(10).value_or("?"), "789");
  // The end of the file is a successful empty read; the "?" fallback would show a failure instead.
  EXPECT_EQ(f->Read(10).value_or("?"), "");
  ASSERT_TRUE(f->Rewind());
  EXPECT_EQ(f->Read(2).value_or("?"), "01");

  auto info = f->Info();
  ASSERT_TRUE(info) << info.error().Detail();
  EXPECT_TRUE(info->regular);
  EXPECT_EQ(info->size, 10u);
  // As Unix seconds this is in 2017, so an unset or zero time fails.
  EXPECT_GT(info->modified, 1'500'000'000);
  auto seen = LookAt(p);
  ASSERT_TRUE(seen) << seen.error().Detail();
  EXPECT_TRUE(seen->exists);
  EXPECT_TRUE(seen->info.SameFile(*info));
  EXPECT_EQ(seen->info.size, 10u);

  ReadOnlyFile moved = std::move(*f);
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_FALSE(f->IsOpen());
}

TEST_F(DocumentFilesTest, MissingFilesAndFolders) {
  // A missing path is a successful look with exists false, while opening it is an error.
  auto missing = LookAt(dir / "нет.pdf");
  ASSERT_TRUE(missing) << missing.error().Detail();
  EXPECT_FALSE(missing->exists);
  auto opened = ReadOnlyFile::Open(dir / "нет.pdf");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), kFileOpenFailedText);

  auto folder = LookAt(dir.Path());
  ASSERT_TRUE(folder) << folder.error().Detail();
  EXPECT_TRUE(folder->exists);
  EXPECT_FALSE(folder->info.regular);

  const fs::path a = dir / "a.pdf", b = dir / "b.pdf";
  put(a, "a");
  put(b, "b");
  auto ia = LookAt(a), ib = LookAt(b);
  ASSERT_TRUE(ia && ib);
  EXPECT_FALSE(ia->info.SameFile(ib->info));
}

TEST_F(DocumentFilesTest, CommitReplacesOnlyWhenAsked) {
  const fs::path target = dir / fs::path(u8"Снимок.pdf");
  put(target, "old");
  put(dir / "t1", "new");
  auto refused = CommitDocumentCopy(dir / "t1", target, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Файл назначения уже появился. Выберите имя заново");
  EXPECT_EQ(contents(target), "old");
  // A refused commit must leave the source in place, since the next step commits the same t1 again
  // with replacing allowed.
  EXPECT_TRUE(fs::exists(dir / "t1"));

  ASSERT_TRUE(CommitDocumentCopy(dir / "t1", target, true));
  EXPECT_EQ(contents(target), "new");
  EXPECT_FALSE(fs::exists(dir / "t1"));

  put(dir / "t2", "fresh");
  const fs::path other = dir / fs::path(u8"Новый.pdf");
  ASSERT_TRUE(CommitDocumentCopy(dir / "t2", other, false));
  EXPECT_EQ(contents(other), "fresh");

  // t3 was never written, so even with replacing allowed the commit fails with the general save
  // message.
  auto gone = CommitDocumentCopy(dir / "t3", dir / "x.pdf", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), kDocumentSaveFailedText);
}

}  // namespace
}  // namespace kestrova::platform

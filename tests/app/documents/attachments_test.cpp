// Choosing and opening an attachment's file with the system's program.
#include "core/paths.h"
#include "app/documents/attachments.h"

#include <gtest/gtest.h>

#include "app/documents/documents_fixture.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Replaces the system's opener and the file picker with functions that record their argument and
// return a prepared answer. They read pickAnswer and openResult at each call, so a test can change
// the answers between two openings.
class AttachmentOpen : public test::DocumentsFixture {
 protected:
  void SetUp() override {
    DocumentsFixture::SetUp();
    options.openPath = [this](const fs::path& p) -> Status {
      opened.push_back(p);
      return openResult;
    };
    options.pick = [this](const fs::path& folder) -> Result<fs::path> {
      pickedIn.push_back(folder);
      return pickAnswer;
    };
  }
  Reply open(const std::string& key) { return reply(OpenStudyFile(*app, key, options)); }

  std::vector<fs::path> opened;
  std::vector<fs::path> pickedIn;
  fs::path pickAnswer;
  Status openResult = Ok();
  AttachmentOpenOptions options;
};

// The extension decides, whatever its case. "stl" has no dot, and in "a.stl/b" the extension
// belongs to the folder, so both are refused.
TEST(OpenableAttachment, Table) {
  for (const char* yes : {"a.7z", "a.RAR", "a.zip", "a.pdf", "a.doc", "a.docx", "a.txt", "a.bmp", "a.jpg", "a.jpeg",
                          "a.png", "a.tif", "a.tiff", "a.dcm", "a.obj", "a.ply", "scan.STL"})
    EXPECT_TRUE(openableAttachment(yes)) << yes;
  for (const char* no : {"notes.html", "a.exe", "stl", "a.stl/b", "a.", ""}) EXPECT_FALSE(openableAttachment(no)) << no;
}

TEST_F(AttachmentOpen, SingleFiles) {
  const auto stl = study("stl", "scan.STL", "solid");
  study("html", "notes.html", "<p>");
  study("ct", "");
  ASSERT_TRUE(open("stl").ok);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], core::PathFromUtf8(stl.path) / "scan.STL");
  EXPECT_EQ(open("html").error, "Выберите поддерживаемый файл внутри папки вложения");
  EXPECT_EQ(open("ct").error, "Для КТ используйте кнопку «Открыть КТ»");
  // With the file gone the error is about the disk. It is written again below, so that the next
  // failure can come only from the opener.
  fs::remove(core::PathFromUtf8(stl.path) / "scan.STL");
  EXPECT_EQ(open("stl").error, "Файл недоступен. Проверьте диск");
  openResult = Fail(Error("no opener"));
  write(core::PathFromUtf8(stl.path) / "scan.STL", "solid");
  EXPECT_EQ(open("stl").error, "Не удалось открыть файл. Выберите приложение для этого формата в настройках Windows");
}

TEST_F(AttachmentOpen, FolderChoosesThePDFOrTheOnlyFileOrAsks) {
  const auto one = study("onepdf", "folder");
  write(core::PathFromUtf8(one.path) / "a.png", "png");
  write(core::PathFromUtf8(one.path) / "sub" / "b.jpg", "jpg");
  // The only PDF wins without asking, though two pictures could be opened too; it lies in a
  // subfolder and has an upper-case extension.
  write(core::PathFromUtf8(one.path) / "sub" / "report.PDF", "%PDF-");
  ASSERT_TRUE(open("onepdf").ok);
  EXPECT_EQ(opened.back(), core::PathFromUtf8(one.path) / "sub" / "report.PDF");
  EXPECT_TRUE(pickedIn.empty());

  const auto only = study("only", "folder");
  write(core::PathFromUtf8(only.path) / "model.ply", "ply");
  // An HTML file cannot be opened, which leaves model.ply as the single candidate.
  write(core::PathFromUtf8(only.path) / "readme.html", "x");
  ASSERT_TRUE(open("only").ok);
  EXPECT_EQ(opened.back(), core::PathFromUtf8(only.path) / "model.ply");

  const auto two = study("two", "folder");
  write(core::PathFromUtf8(two.path) / "a.pdf", "%PDF-");
  write(core::PathFromUtf8(two.path) / "b.pdf", "%PDF-");
  // Two PDFs leave no single choice, so the picker is asked, starting in the study's folder.
  pickAnswer = core::PathFromUtf8(two.path) / "b.pdf";
  ASSERT_TRUE(open("two").ok);
  ASSERT_EQ(pickedIn.size(), 1u);
  EXPECT_EQ(pickedIn[0], core::PathFromUtf8(two.path));
  EXPECT_EQ(opened.back(), core::PathFromUtf8(two.path) / "b.pdf");

  const std::size_t before = opened.size();
  // An empty path from the picker is a success that opens nothing, not an error.
  pickAnswer.clear();  // cancelled
  auto cancelled = open("two");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(opened.size(), before);

  // Each path breaks one rule: the first has a good extension but lies outside the folder, the
  // second is inside but of a wrong type. Both get the same error.
  for (const fs::path& bad : {dir / "outside.pdf", core::PathFromUtf8(two.path) / "tool.exe"}) {
    write(bad, "x");
    pickAnswer = bad;
    EXPECT_EQ(open("two").error, "Выберите поддерживаемый файл внутри папки вложения") << bad;
  }
}

TEST_F(AttachmentOpen, FolderWithOnlyServiceFilesHasNothingToOpen) {
  const auto s = study("hidden", "folder");
  write(core::PathFromUtf8(s.path) / ".ks-file-5.json", "{}");
  write(core::PathFromUtf8(s.path) / ".ks-artifact.json", "{}");
  // Would be the single PDF and open at once if the search entered folders whose name begins with
  // a dot.
  write(core::PathFromUtf8(s.path) / ".cache" / "a.pdf", "%PDF-");
  EXPECT_EQ(open("hidden").error, "Не найден файл для открытия. Посмотрите содержимое через «Открыть папку»");
}

// The folder's own a.pdf would open if the link were merely skipped, so the failure shows that a
// link ends the whole search.
TEST_F(AttachmentOpen, ALinkInsideTheFolderStopsTheWalk) {
  const auto s = study("linked", "folder");
  write(core::PathFromUtf8(s.path) / "a.pdf", "%PDF-");
  write(dir / "elsewhere" / "b.png", "png");
  fs::create_directory_symlink(dir / "elsewhere", core::PathFromUtf8(s.path) / "more");
  auto r = open("linked");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(opened.empty());
}

TEST_F(AttachmentOpen, BusyWhileAnotherOpeningRuns) {
  study("stl", "scan.stl", "solid");
  // Held to the end of the test. Both ways of opening, the file's and the image's, are refused by
  // this one lock, even though nothing is really being opened.
  auto held = app->viewerMu.Try();
  ASSERT_TRUE(held);
  auto r = open("stl");
  EXPECT_EQ(r.error, "Дождитесь завершения текущего открытия");
  EXPECT_EQ(r.reason, "local_open_busy");
  EXPECT_EQ(reply(OpenStudyImageWith(*app, "stl", options)).error, "Дождитесь завершения текущего открытия");
}

}  // namespace
}  // namespace kestrova

// Saving a document to a chosen file and the Open-with choice for it.
#include "core/paths.h"
#include "app/documents/document_actions.h"

#include <gtest/gtest.h>

#include "app/documents/documents_fixture.h"
#include "app/documents/pdf_lease.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Checks how a study's document is copied to a file the user picks, and how it is handed to
// another program. The tests put studies into the fixture's library and mostly save through a fake
// dialog and a fake download, so they choose the answer and can see what was offered and whether a
// download ran. The copy step is also driven directly through copyDocument, whose verify callback
// serves as a hook for changing the target midway. Temporary files with the .ks-document- prefix
// must not outlive a save, whether it succeeds or is refused.
const std::string kPDF = "%PDF-1.7 document";

class DocumentSave : public test::DocumentsFixture {
 protected:
  // The base runs first because it starts the App and its library. The downloads folder is then
  // replaced by one inside the temporary directory, so the machine's real one plays no part.
  void SetUp() override {
    DocumentsFixture::SetUp();
    fs::create_directories(downloads);
    options.downloads = [this]() -> Result<fs::path> { return downloads; };
  }
  // Saves with a dialog that answers `choice` (empty: cancelled).
  Reply save(const std::string& key, const fs::path& choice, std::int64_t fileId = 5, std::int64_t recordId = 12) {
    // Keeps what the dialog was offered before answering, so `shown` stays empty when a save ends
    // before asking the user.
    DocumentDialogFunc dialog = [&](const DocumentSaveDialog& d) -> Result<fs::path> {
      shown = d;
      return choice;
    };
    // Fails unless a test sets `downloaded`; the counter tells whether a save got as far as
    // downloading.
    DocumentDownloadFunc download = [&](const Context&, const std::string&, std::int64_t, const core::Record&) {
      ++downloadsRun;
      return downloaded ? downloaded() : Result<core::Study>(Fail(Error("нет загрузки")));
    };
    return reply(saveStudyDocument(*app, key, fileId, recordId, dialog, download, options));
  }
  // Throws when `folder` does not exist, so a test creates it first.
  std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(".ks-document-")) out.push_back(e.path().string());
    return out;
  }

  fs::path out = dir / "out";
  fs::path downloads = dir / "Downloads";
  DocumentOptions options;
  std::optional<DocumentSaveDialog> shown;
  int downloadsRun = 0;
  std::function<Result<core::Study>()> downloaded;
};

TEST_F(DocumentSave, CopiesTheLocalDocumentWithTheDialogOptions) {
  // The defaults of study() and save() agree on file 5 and record 12, so key, file and record all
  // match here.
  study("k1", "Файл_5.pdf", kPDF);
  fs::create_directories(out);
  auto r = save("k1", out / "report.pdf");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data, (Json{{"saved", true}}));
  EXPECT_EQ(read(out / "report.pdf"), kPDF);
  EXPECT_TRUE(leftovers(out).empty());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, "Скачать и сохранить документ");
  EXPECT_EQ(shown->folder, downloads);
  // The offered name is not the stored attachment's name, Файл_5.pdf.
  EXPECT_EQ(shown->fileName, "Документ_5.pdf");
  EXPECT_EQ(shown->filterLabel, "PDF документ");
  EXPECT_EQ(shown->filterPattern, "*.pdf");
  EXPECT_EQ(downloadsRun, 0);
}

TEST_F(DocumentSave, FindsTheLocalCopyWithoutAKey) {
  study("k1", "a.docx", "word", 5, 12);
  fs::create_directories(out);
  auto r = save("", out / "x");  // no extension typed: .docx is added
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read(out / "x.docx"), "word");
  EXPECT_EQ(shown->filterLabel, "DOCX документ");
}

TEST_F(DocumentSave, TargetRules) {
  study("k1", "a.pdf", kPDF);
  fs::create_directories(out);
  write(out / "report.pdf", "old");
  fs::create_directories(out / "folder.pdf");
  struct Case {
    fs::path choice;
    const char* error;
  };
  // In the first case "report" turns into report.pdf, which exists, but the user never picked that
  // full name, so the replacement counts as unconfirmed. The last three lie in the data folder, in
  // the study's own folder and in the App's folder, all closed to saving.
  const Case cases[] = {
      {out / "report", "Файл уже существует. Выберите его с расширением, чтобы подтвердить замену"},
      {out / "report.docx", "Сохраните документ с расширением .pdf"},
      {"relative.pdf", "Сохраните документ с расширением .pdf"},
      {out / "folder.pdf", "Выберите имя файла документа"},
      {data / "x.pdf", "Выберите папку вне внутренней библиотеки Kestrova"},
      {core::PathFromUtf8(app->Store().Snapshot().studies.front().path) / "copy.pdf",
       "Выберите папку вне внутренней библиотеки Kestrova"},
      {app->Dir() / "x.pdf", "Выберите папку вне внутренней библиотеки Kestrova"},
  };
  for (const auto& c : cases) {
    auto r = save("k1", c.choice);
    EXPECT_FALSE(r.ok) << c.choice;
    EXPECT_EQ(r.error, c.error) << c.choice;
  }
  // Read before the permitted saves below, so it shows that the refusals left the old file alone.
  EXPECT_EQ(read(out / "report.pdf"), "old");
  auto replaced = save("k1", out / "REPORT.PDF");  // another name here: a new file
  EXPECT_TRUE(replaced.ok) << replaced.error;
  // Picking the existing name with its extension is the confirmation, so this one does replace the
  // file.
  auto chosen = save("k1", out / "report.pdf");
  ASSERT_TRUE(chosen.ok) << chosen.error;
  EXPECT_EQ(read(out / "report.pdf"), kPDF);
  EXPECT_TRUE(leftovers(out).empty());
}

TEST_F(DocumentSave, TheSourceItselfIsNeverOverwritten) {
  const auto s = study("k1", "a.pdf", kPDF);
  fs::create_directories(out);
  // A hard link gives the source a second path outside the library, so neither the folder rule nor
  // a comparison of paths would catch it; the files' identity has to be compared.
  fs::create_hard_link(core::PathFromUtf8(s.path) / "a.pdf", out / "same.pdf");
  auto r = save("k1", out / "same.pdf");
  EXPECT_EQ(r.error, "Нельзя перезаписать исходный документ");
  EXPECT_TRUE(leftovers(out).empty());
}

TEST_F(DocumentSave, CancelledDialogWritesNothing) {
  study("k1", "a.pdf", kPDF);
  // Cancelling is an answer and not an error: ok stays true, and the data tells it from a finished
  // save.
  auto r = save("k1", fs::path());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, (Json{{"cancelled", true}}));
}

TEST_F(DocumentSave, StudyAndRecordRefusals) {
  study("k1", "a.pdf", kPDF, 5, 12);
  study("png", "a.png", "png", 7, 12);
  EXPECT_EQ(save("k1", out / "a.pdf", 6, 12).error, "Документ не соответствует записи");
  // The ids match the study here, which leaves the file's type as the reason to refuse.
  EXPECT_EQ(save("png", out / "a.pdf", 7, 12).error, "Файл не является поддерживаемым документом");
  EXPECT_EQ(save("", out / "a.pdf", 0, 12).error, "Некорректная запись документа");
  signOut();
  EXPECT_EQ(save("k1", out / "a.pdf").error, "Войдите в кабинет");
}

TEST_F(DocumentSave, OnlyOneSaveAtATimeAndNoDialogOverAnOpening) {
  study("k1", "a.pdf", kPDF);
  {
    // Held inside braces so that saveMu is free again before the second half, which is about the
    // other lock.
    auto held = app->pdf->saveMu.Try();
    ASSERT_TRUE(held);
    EXPECT_EQ(save("k1", out / "a.pdf").error, "Дождитесь завершения сохранения документа");
  }
  auto opening = app->viewerMu.Try();
  ASSERT_TRUE(opening);
  // The entry point that takes no fake dialog, so the refusal must come before a real one would
  // open.
  auto r = reply(SaveStudyDocument(*app, "k1", 5, 12, options));
  EXPECT_EQ(r.error, "Дождитесь завершения открытия файла");
}

TEST_F(DocumentSave, WithoutALocalCopyTheServiceIsAskedFirst) {
  fs::create_directories(out);
  auto offline = save("", out / "a.pdf", 5, 12);  // nothing listens at the service's address
  EXPECT_FALSE(offline.ok);
  EXPECT_FALSE(offline.error.empty());
  // Neither the download nor the dialog was reached: the failed request to the service ended the
  // save before both.
  EXPECT_EQ(downloadsRun, 0);
  EXPECT_FALSE(shown.has_value());
  EXPECT_FALSE(fs::exists(out / "a.pdf"));
}

TEST_F(DocumentSave, TheDownloadWaitEndsWhenTheAccountChangesOrACopyIsThere) {
  core::Record record;
  record.id = 12;
  // The owner passed in is not the signed-in doctor-17, so the wait ends with an error instead of
  // going on under another account.
  auto changed = ensureSavedDocument(*app, Context::Background(), "clinic-3", 5, record, options);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "Аккаунт изменился. Повторите сохранение документа");
  study("k1", "a.pdf", kPDF, 5, 12);
  auto present = ensureSavedDocument(*app, Context::Background(), "doctor-17", 5, record, options);
  ASSERT_TRUE(present) << present.error().Detail();
  EXPECT_EQ(present->key, "k1");
}

TEST_F(DocumentSave, CopyChecksTheTargetAgainAfterCopying) {
  const auto s = study("k1", "a.pdf", kPDF);
  fs::create_directories(out);
  const fs::path source = core::PathFromUtf8(s.path) / "a.pdf";
  int calls = 0;
  // The target appears between the choice and the commit.
  auto appeared = copyDocument(source, out / "new.pdf", std::nullopt, [&]() -> Status {
    if (++calls == 2) write(out / "new.pdf", "someone else's");
    return Ok();
  });
  EXPECT_EQ(appeared.error().Message(), "Файл назначения уже появился. Выберите имя заново");
  EXPECT_EQ(read(out / "new.pdf"), "someone else's");
  // The existing target changes between the choice and the commit.
  auto before = platform::LookAt(out / "new.pdf");
  ASSERT_TRUE(before && before->exists);
  // Both lambdas count with the same variable, and the change must again fall on the second verify
  // call.
  calls = 0;
  auto changed = copyDocument(source, out / "new.pdf", before->info, [&]() -> Status {
    // The new text is 21 bytes against 14 before, so the change shows in the size even where file
    // times are coarse.
    if (++calls == 2) write(out / "new.pdf", "changed again, longer");
    return Ok();
  });
  EXPECT_EQ(changed.error().Message(), "Файл назначения изменился. Повторите сохранение");
  // A verify failure stops the copy.
  auto refused = copyDocument(source, out / "v.pdf", std::nullopt, [] { return Status(Fail(Error("нет"))); });
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fs::exists(out / "v.pdf"));
  EXPECT_TRUE(leftovers(out).empty());
}

TEST(DocumentExtension, Table) {
  struct Case {
    const char* name;
    const char* ext;
  };
  // The result is lower-cased, and both kinds of slash end a folder name: in "x.pdf/y" the dot
  // belongs to the folder, so the file has no extension.
  const Case cases[] = {{"a.pdf", ".pdf"}, {"A.PDF", ".pdf"}, {"b.Doc", ".doc"}, {"c.docx", ".docx"},
                        {"d.txt", ""},     {"pdf", ""},       {"x.pdf/y", ""},   {"dir.pdf\\file", ""}};
  for (const auto& c : cases) EXPECT_EQ(documentExtension(c.name), c.ext) << c.name;
}

TEST_F(DocumentSave, OpenWithUsesTheDocumentFile) {
  const auto s = study("k1", "a.docx", "word");
  study("img", "a.png", "png", 6);
  std::vector<fs::path> opened;
  options.openWith = [&](const fs::path& p) -> Status {
    opened.push_back(p);
    return Ok();
  };
  EXPECT_TRUE(reply(OpenStudyDocumentWith(*app, "k1", options)).ok);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], core::PathFromUtf8(s.path) / "a.docx");
  EXPECT_EQ(reply(OpenStudyDocumentWith(*app, "img", options)).error, "Файл не является поддерживаемым документом");
  // Taken last, since the successful opening above needs this lock free.
  auto held = app->viewerMu.Try();
  EXPECT_EQ(reply(OpenStudyDocumentWith(*app, "k1", options)).error, "Дождитесь завершения текущего открытия");
}

}  // namespace
}  // namespace kestrova

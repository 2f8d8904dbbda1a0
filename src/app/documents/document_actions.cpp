/*
 * Saves a record's document to a path the user picks, or opens it through Open-with. A save fixes
 * the signed-in account at its start and compares it again after the slow steps, because the
 * request, the dialog and the download leave time for it to change. The target is chosen and
 * checked before anything is downloaded, so a cancelled dialog starts no download. The copy goes
 * to a temporary file beside the target, and the state is verified once more just before the
 * commit. State is read through fresh store snapshots, so later checks see changes made meanwhile.
 */
#include "app/documents/document_actions.h"

#include <algorithm>
#include <cctype>

#include "app/library/signed_in.h"
#include "app/documents/pdf_lease.h"
#include "app/library/downloads.h"
#include "app/library/sharing.h"
#include "app/library/layout.h"
#include "app/shell/reply.h"
#include "app/viewer/local_open.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/same_path.h"
#include "core/store.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDocumentAccountChanged = "Аккаунт изменился. Повторите сохранение документа";
constexpr const char* kDocumentChanged = "Документ изменился. Повторите сохранение";

std::string lowered(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of UTF-8 text can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<core::Study> gate(App& app, const std::string& key, const DocumentOptions& options) {
  return options.ownStudy ? options.ownStudy(app, key) : ownStudy(*app.library, key);
}

// lexically_normal keeps a trailing separator, so "/data/lib/" and "/data/lib" would remain
// different paths. A lone "/" is kept, since the loop stops at one character.
std::string trimmedSeparator(std::string s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

}  // namespace

std::string documentExtension(const std::string& name) {
  const std::string ext = core::LowerExtension(name);
  if (ext == ".pdf" || ext == ".doc" || ext == ".docx") return ext;
  return {};
}

std::optional<core::Study> localDocument(std::int64_t recordId, std::int64_t fileId, const core::Library& library) {
  std::optional<core::Study> best;
  for (const auto& s : library.studies) {
    if (s.record.id != recordId || s.fileId != fileId) continue;
    if (!studyAccessible(library.account, s) || documentExtension(s.attachment).empty() || !studyPresent(s)) continue;
    // The comparison is strict, so of two copies with the same download time the first in the
    // library stays.
    if (!best || s.downloadedAt.Instant() > best->downloadedAt.Instant()) best = s;
  }
  return best;
}

// Takes a new snapshot on each call. Being signed out counts as a changed account.
Status documentOwner(App& app, const std::string& owner) {
  const auto library = app.Store().Snapshot();
  if (!library.account || library.account->Key() != owner) return Fail(Error(kDocumentAccountChanged));
  return Ok();
}

Result<fs::path> documentPath(const core::Study& study) {
  // The type is judged by the attachment's name in the library before the disk is touched; the
  // content is not examined.
  if (documentExtension(study.attachment).empty()) return Fail(Error("Файл не является поддерживаемым документом"));
  auto path = safeAttachmentPath(core::PathFromUtf8(study.path), study.attachment);
  if (!path) return Fail(path.error());
  auto there = platform::LookAt(*path);
  if (!there || !there->exists || !there->info.regular) return Fail(Error("Документ недоступен. Проверьте диск"));
  return *path;
}

Status checkDocumentDestination(App& app, const fs::path& path) {
  if (auto s = core::NoLinks(path); !s) return s;
  const auto library = app.Store().Snapshot();
  // The program's own folder, the data folder and each study and viewer folder are closed to
  // saving, so an exported file cannot mix with or replace library files. Empty paths are left out
  // because they name no folder.
  std::vector<fs::path> protectedFolders{app.Dir()};
  if (!library.settings.dataDir.empty()) protectedFolders.push_back(core::PathFromUtf8(library.settings.dataDir));
  for (const auto& s : library.studies)
    if (!s.path.empty()) protectedFolders.push_back(core::PathFromUtf8(s.path));
  for (const auto& v : library.viewers)
    if (!v.path.empty()) protectedFolders.push_back(core::PathFromUtf8(v.path));
  const fs::path target = core::PathFromUtf8(trimmedSeparator(core::Utf8Of(path))).lexically_normal();
  for (const auto& folder : protectedFolders) {
    const fs::path f = core::PathFromUtf8(trimmedSeparator(core::Utf8Of(folder))).lexically_normal();
    // Choosing a protected folder itself is refused as well as choosing something inside it.
    if (core::SamePath(f, target) || core::Within(f, target) || core::IsInside(target, f))
      return Fail(Error("Выберите папку вне внутренней библиотеки Kestrova"));
  }
  return Ok();
}

Status copyDocument(const fs::path& source, const fs::path& target, const std::optional<platform::FileInfo>& targetAtChoice,
                    const DocumentVerifyFunc& verify) {
  if (auto s = verify(); !s) return s;
  auto in = platform::ReadOnlyFile::Open(source);
  if (!in) return Fail(in.error());
  auto info = in->Info();
  if (!info) return Fail(info.error());
  // Compares file information, not path text, so the source is recognised even when the target
  // spells its path differently.
  if (!info->regular || (targetAtChoice && targetAtChoice->SameFile(*info)))
    return Fail(Error("Нельзя перезаписать исходный документ"));
  // The temporary file is made in the target's own folder, so the commit need not move data
  // between volumes, and the target keeps its old content while the copy is being written.
  auto temp = core::Fs().CreateUnique(target.parent_path(), ".ks-document-");
  if (!temp) return Fail(temp.error());
  const fs::path tempPath = (*temp)->Path();
  // The steps sit in a lambda so that each failure comes back to the one cleanup below.
  auto copied = [&]() -> Status {
    // Reads at most 1 << 20 = 1,048,576 bytes at a time, so memory use does not grow with the
    // document. An empty read marks the end.
    constexpr std::size_t kChunk = 1 << 20;
    while (true) {
      auto bytes = in->Read(kChunk);
      if (!bytes) return Fail(bytes.error());
      if (bytes->empty()) break;
      if (auto s = (*temp)->Write(*bytes); !s) return s;
    }
    // Data is synced and the file closed before the commit, so that the final name is not given to
    // content still waiting to be written.
    if (auto s = (*temp)->Sync(); !s) return s;
    if (auto s = (*temp)->Close(); !s) return s;
    // Copying can take long, so the account, the study and the destination are verified again just
    // before the commit.
    if (auto s = verify(); !s) return s;
    auto now = platform::LookAt(target);
    // A file the user agreed to replace must still be the same one, with the same size and
    // modification time. Where there was none, there must still be none, and a failed lookup also
    // refuses.
    if (targetAtChoice) {
      if (!now || !now->exists || !now->info.SameFile(*targetAtChoice) || now->info.size != targetAtChoice->size ||
          now->info.modified != targetAtChoice->modified)
        return Fail(Error("Файл назначения изменился. Повторите сохранение"));
    } else if (!now || now->exists) {
      return Fail(Error("Файл назначения уже появился. Выберите имя заново"));
    }
    return platform::CommitDocumentCopy(tempPath, target, targetAtChoice.has_value());
  }();
  // The temporary file object is released before removal, since Windows normally refuses to delete
  // a file that is still open.
  temp->reset();
  (void)core::Fs().Remove(tempPath);  // gone already after a commit
  return copied;
}

namespace {

// The queue's refusal as the save tells it: its sentence alone (the page is not given the queue's
// service reason for a save), `fallback` where it has none.
Error sentenceOnly(const Error& e, const char* fallback) {
  return Error(e.Message().empty() ? std::string(fallback) : e.Message());
}

}  // namespace

Result<core::Study> ensureSavedDocument(App& app, const Context& deadline, const std::string& owner, std::int64_t fileId,
                                        const core::Record& record, const DocumentOptions& options) {
  if (auto s = documentOwner(app, owner); !s) return Fail(s.error());
  if (auto copy = localDocument(record.id, fileId, app.Store().Snapshot())) return gate(app, copy->key, options);
  if (auto queued = DownloadCT(*app.library, fileId, Json{{"id", record.id}}, ""); !queued)
    return Fail(sentenceOnly(queued.error(), "Не удалось начать скачивание документа"));
  // The job is found by owner, kind, record and file, not from the queue's reply. Several may
  // match after earlier attempts, so the most recently created one is followed.
  std::optional<core::Job> job;
  for (const auto& j : app.Store().Snapshot().jobs) {
    if (j.owner != owner || j.kind != "attachment" || j.record.id != record.id || j.fileId != fileId) continue;
    if (!job || j.createdAt.Instant() > job->createdAt.Instant()) job = j;
  }
  // An earlier job that was paused or failed is resumed once here. If the loop below meets either
  // state again, the wait ends with an error.
  if (job && (job->status == "paused" || job->status == "error")) {
    if (auto resumed = JobAction(*app.library, job->id, "resume"); !resumed)
      return Fail(sentenceOnly(resumed.error(), "Не удалось продолжить скачивание"));
  }
  while (true) {
    if (auto s = documentOwner(app, owner); !s) return Fail(s.error());
    const auto library = app.Store().Snapshot();
    // The copy is looked for before the job's state, in the same snapshot, so "done" is an error
    // only when no usable copy is there.
    if (auto copy = localDocument(record.id, fileId, library)) return gate(app, copy->key, options);
    if (!job) return Fail(Error("Не удалось начать скачивание документа"));
    const core::Job* now = nullptr;
    for (const auto& j : library.jobs)
      if (j.id == job->id) now = &j;
    // A job that is no longer listed is not an error in itself; the loop goes on looking for the
    // copy until the time runs out.
    if (now != nullptr) {
      if (now->status == "done") return Fail(Error("Скачанный документ недоступен"));
      if (now->status == "error") return Fail(Error("Не удалось скачать документ: " + now->error));
      if (now->status == "paused" || now->status == "cancelled") return Fail(Error("Скачивание документа остановлено"));
    }
    // With the default 100 ms poll and 300000 ms wait this makes at most about 3000 rounds.
    // Closing the program ends the wait too.
    if (deadline.WaitFor(options.downloadPoll) || app.stop.Closed())
      return Fail(Error("Сохранение отменено или истекло время ожидания. Документ можно сохранить после завершения загрузки"));
  }
}

Result<Json> saveStudyDocument(App& app, const std::string& keyIn, std::int64_t fileId, std::int64_t recordId,
                               const DocumentDialogFunc& dialog, const DocumentDownloadFunc& download,
                               const DocumentOptions& options) {
  // Held until the function returns, dialog and download included, so a second save is refused
  // instead of running beside this one.
  auto saving = app.pdf->saveMu.Try();
  if (!saving) return Fail(saving.error());
  const auto library = app.Store().Snapshot();
  if (auto signedIn = requireSignedIn(library); !signedIn) return Fail(signedIn.error());
  const std::string owner = library.account->Key();
  std::string key = keyIn;
  // An empty key means that the page knows no local copy. If one is found by the two ids, the save
  // goes on as if its key had been given and needs no request.
  if (key.empty())
    if (auto copy = localDocument(recordId, fileId, library)) key = copy->key;
  core::Record record;
  std::string extension;
  if (!key.empty()) {
    auto study = gate(app, key, options);
    if (!study) return Fail(study.error());
    // The key and the ids arrive separately from the page, so they must name the same document.
    if (study->fileId != fileId || study->record.id != recordId) return Fail(Error("Документ не соответствует записи"));
    // Only tests that the file is present before the dialog opens; the path itself is taken again
    // afterwards.
    if (auto p = documentPath(*study); !p) return Fail(p.error());
    record = study->record;
    extension = documentExtension(study->attachment);
  } else {
    if (fileId <= 0 || recordId <= 0) return Fail(Error("Некорректная запись документа"));
    auto [limited, cancel] = app.ctx.WithTimeout(options.recordLimit);
    auto data = app.Api().Request(limited, "GET", "/records/" + std::to_string(recordId));
    cancel();
    if (!data) return Fail(data.error());
    try {
      if (data->is_object()) core::FromJson(*data, record);
    } catch (const std::exception&) {
      // Parsing may stop halfway, so a partly filled record is dropped.
      record = {};
    }
    const core::File* file = nullptr;
    // A record with another id, a file marked ct or an unknown type leaves the extension empty,
    // and all of these end in the one refusal below.
    if (record.id == recordId)
      for (const auto& f : record.files)
        if (f.id == fileId && !f.ct) file = &f;
    // The type is turned into a file name so that the same extension rule applies: "PDF" becomes
    // "file.pdf" and gives ".pdf".
    if (file != nullptr) extension = documentExtension("file." + lowered(file->type));
    if (extension.empty()) return Fail(Error("Документ недоступен этой записи"));
  }
  if (auto s = documentOwner(app, owner); !s) return Fail(s.error());
  auto downloads = options.downloads ? options.downloads() : platform::Downloads();
  if (!downloads) return Fail(downloads.error());
  // The extension is not empty here, as both branches refuse otherwise, so substr(1) is valid:
  // ".docx" gives the label "DOCX документ" and the pattern "*.docx".
  std::string upper = extension.substr(1);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto chosen = dialog(DocumentSaveDialog{"Скачать и сохранить документ", *downloads,
                                          "Документ_" + std::to_string(fileId) + extension, upper + " документ",
                                          "*" + extension});
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Json{{"cancelled", true}};
  std::string name = core::Utf8Of(*chosen);
  bool typedExtension = true;
  // A typed "report" becomes "report.pdf", whereas "report.v2" already has an extension and is
  // refused below as the wrong type.
  if (core::LowerExtension(name).empty()) {
    name += extension;
    typedExtension = false;
  }
  const fs::path target = core::PathFromUtf8(name).lexically_normal();
  if (!target.is_absolute() || core::LowerExtension(core::Utf8Of(target)) != extension)
    return Fail(Error("Сохраните документ с расширением " + extension));
  if (auto s = checkDocumentDestination(app, target); !s) return Fail(s.error());
  auto there = platform::LookAt(target);
  if (!there) return Fail(there.error());
  std::optional<platform::FileInfo> existing;
  if (there->exists) {
    if (!there->info.regular) return Fail(Error("Выберите имя файла документа"));
    // The dialog returned the name without the extension, so the user has not agreed to replace
    // the file that the completed name points to.
    if (!typedExtension) return Fail(Error("Файл уже существует. Выберите его с расширением, чтобы подтвердить замену"));
    // Remembers the file as it was when chosen; copyDocument compares against it before replacing.
    existing = there->info;
  }
  if (auto s = documentOwner(app, owner); !s) return Fail(s.error());
  if (key.empty()) {
    auto [waiting, cancel] = app.ctx.WithTimeout(options.downloadWait);
    auto study = download(waiting, owner, fileId, record);
    cancel();
    if (!study) return Fail(study.error());
    key = study->key;
    if (auto s = documentOwner(app, owner); !s) return Fail(s.error());
  }
  // The gate is passed again for a local copy as well, because access may have changed while the
  // dialog was open.
  auto study = gate(app, key, options);
  if (!study) return Fail(study.error());
  // The target's name was settled with this extension, so a document of another type must not be
  // written under it.
  if (study->record.id != record.id || study->fileId != fileId || documentExtension(study->attachment) != extension)
    return Fail(Error(kDocumentChanged));
  auto source = documentPath(*study);
  if (!source) return Fail(source.error());
  // Run by copyDocument before it opens the source and again before the commit. It finds the study
  // anew by key, and a changed source path, id or access stops the save.
  auto verify = [&]() -> Status {
    const auto now = app.Store().Snapshot();
    if (!now.account || now.account->Key() != owner) return Fail(Error(kDocumentAccountChanged));
    const core::Study* s = nullptr;
    for (const auto& candidate : now.studies)
      if (candidate.key == key && studyAccessible(now.account, candidate)) s = &candidate;
    if (s == nullptr) return Fail(Error(kDocumentChanged));
    auto p = documentPath(*s);
    if (!p) return Fail(p.error());
    if (*p != *source || s->fileId != fileId || s->record.id != record.id) return Fail(Error(kDocumentChanged));
    return checkDocumentDestination(app, target);
  };
  if (auto s = copyDocument(*source, target, existing, verify); !s) return Fail(s.error());
  return Json{{"saved", true}};
}

Result<Json> SaveStudyDocument(App& app, const std::string& key, std::int64_t fileId, std::int64_t recordId,
                               const DocumentOptions& options) {
  DocumentDialogFunc dialog = [&app](const DocumentSaveDialog& d) -> Result<fs::path> {
    // The dialog must not open over a viewer opening, and must not hold one off for longer.
    auto opening = HoldOffLocalOpen(app, locktext::kSaveDialogBusy);
    if (!opening) return Fail(opening.error());
    if (!app.saveFile) return Fail(Error("Диалог сохранения файла недоступен"));
    auto chosen = app.saveFile(d.title, d.folder, d.fileName, d.filterLabel, d.filterPattern);
    return chosen ? *chosen : fs::path();
  };
  // Capturing the options by reference is fine because this function object is used only within
  // the call below.
  DocumentDownloadFunc download = [&app, &options](const Context& deadline, const std::string& owner, std::int64_t fileId,
                                                   const core::Record& record) {
    return ensureSavedDocument(app, deadline, owner, fileId, record, options);
  };
  return saveStudyDocument(app, key, fileId, recordId, dialog, download, options);
}

Result<Json> OpenStudyDocumentWith(App& app, const std::string& key, const DocumentOptions& options) {
  // Kept until the return, so local opening stays held off while the Open-with choice is made.
  auto opening = HoldOffLocalOpen(app);
  if (!opening) return Fail(opening.error());
  auto study = gate(app, key, options);
  if (!study) return Fail(study.error());
  auto path = documentPath(*study);
  if (!path) return Fail(path.error());
  if (auto s = options.openWith ? options.openWith(*path) : platform::OpenFileWith(*path); !s) return Fail(s.error());
  return Json(nullptr);
}

Status RegisterDocumentActions(App& app, webview::Bindings& table, DocumentOptions options) {
  // The handlers outlive this call, so they share ownership of the options instead of referring to
  // the parameter.
  auto shared = std::make_shared<const DocumentOptions>(std::move(options));
  if (auto s = table.Bind("SaveStudyDocument",
                          Replying([&app, shared](const std::string& key, std::int64_t fileId, std::int64_t recordId) {
                            return SaveStudyDocument(app, key, fileId, recordId, *shared);
                          }));
      !s)
    return s;
  return table.Bind("OpenStudyDocumentWith", Replying([&app, shared](const std::string& key) {
    return OpenStudyDocumentWith(app, key, *shared);
  }));
}

}  // namespace kestrova

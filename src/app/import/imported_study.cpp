/*
 * Turns a folder or ZIP with one CT into a study of the signed-in account, and proves and removes
 * such studies later. importCT inspects the source, stages a private copy and hands it to
 * commitImport, which can also be given a disc copy's digest and patient data. commitImport checks
 * the staged files, looks for an identical CT, writes a marker, moves the folder into place and
 * only then adds the study to the library. That order means the library does not list a folder
 * before it is there. One library snapshot fixes the owner and data folder for the whole import,
 * and the account is compared again at the final update. Removal relies on the marker and on the
 * naming scheme set at import.
 */
#include "app/import/imported_study.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/library/signed_in.h"
#include "app/library/markers.h"
#include "app/import/sources.h"
#include "app/import/imported_records.h"
#include "app/library/queue.h"
#include "app/library/sharing.h"
#include "core/archive.h"
#include "core/crypto.h"
#include "core/dicom.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/record_names.h"
#include "core/same_path.h"
#include "core/text_encoding.h"
#include "platform/documents.h"
#include "platform/storage.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBadStorage = "Некорректная папка хранения";
constexpr const char* kNoRoom = "Недостаточно места для импорта КТ";
constexpr const char* kBadImportPath = "Некорректный путь импорта";
constexpr const char* kSourceChanged = "Исходные файлы изменились во время импорта";
constexpr const char* kOneDCM = "Выберите папку одного КТ с одним DCM; наборы DICOM-срезов пока не поддерживаются";
constexpr const char* kImportAccountChanged = "Аккаунт изменился";
constexpr const char* kPlaceUnproven = "Расположение импорта не подтверждено";
constexpr const char* kMarkerUnproven = "Сведения об импорте не подтверждены";
constexpr const char* kNoName = "Не указано";
constexpr const char* kImportedNote = "Импортировано с этого компьютера";
constexpr const char* kDiscNote = "Скопировано с CD/DVD";
constexpr const char* kImportFolderTag = "_import_";

constexpr std::size_t kCopyBuffer = 256 * 1024;

// Progress is optional: an empty function is skipped, so callers need no test of their own.
void report(const ImportProgressFunc& progress, const std::string& phase, std::int64_t done, std::int64_t total) {
  if (progress) progress(phase, done, total);
}

// Removes the work folder however the import ends.
class workFolder {
 public:
  workFolder(fs::path base, fs::path folder) : base_(std::move(base)), folder_(std::move(folder)) {}
  // A work folder that stays behind is swept at the next start; a destructor has nobody to tell.
  ~workFolder() { (void)core::RemoveManaged(base_, folder_); }
  // Not copyable, because each copy's destructor would remove the same folder, possibly while
  // another still uses it.
  workFolder(const workFolder&) = delete;
  workFolder& operator=(const workFolder&) = delete;
  const fs::path& Path() const { return folder_; }

 private:
  fs::path base_, folder_;
};

// The source as inspected, or the changed-source refusal: opened without waiting for a writer (a
// file swapped for a pipe since the inspection would hold the batch and its locks for good),
// then read only when the open handle is a regular file.
Result<importReader::Source> readSource(const fs::path& p) {
  auto opened = platform::ReadOnlyFile::Open(p);
  if (!opened)
    return Fail(Error("Не удалось открыть файл: " + core::Utf8Of(p), ErrorKind::System).WithCause(std::move(opened.error())));
  auto info = opened->Info();
  if (!info) return Fail(std::move(info.error()));
  if (!info->regular) return Fail(Error::Invalid(kSourceChanged));
  // Shared ownership keeps the file open for as long as any copy of the returned reader exists,
  // beyond the end of this function.
  auto in = std::make_shared<platform::ReadOnlyFile>(std::move(*opened));
  return importReader::Source([in, p](std::span<std::byte> out) -> Result<std::size_t> {
    auto got = in->Read(out.size());
    if (!got)
      return Fail(Error("Не удалось прочитать файл: " + core::Utf8Of(p), ErrorKind::System).WithCause(std::move(got.error())));
    // Relies on Read returning no more bytes than it was asked for, which is the size of `out`.
    std::memcpy(out.data(), got->data(), got->size());
    return got->size();
  });
}

// Copies one listed file into the staged folder; at most one byte more than listed is read, so
// a file that grew shows itself.
Status copyEntry(const Context& ctx, const fs::path& study, const importEntry& e, std::int64_t& copied,
                 std::int64_t total, const ImportProgressFunc& progress) {
  // Checked once per file before anything is opened, so a cancelled import of many small files
  // stops between them.
  if (auto st = ctx.Err(); !st) return st;
  if (auto st = core::NoLinks(e.source); !st) return st;
  const fs::path target = study / e.name;
  // The entry's name may contain subfolders, so the joined path is checked to be still inside the
  // study folder before any folder is created.
  if (!core::Within(study, target)) return Fail(Error::Invalid(kBadImportPath));
  if (auto st = core::Fs().CreateFolders(target.parent_path(), 0700); !st) return st;
  auto source = readSource(e.source);
  if (!source) return Fail(std::move(source.error()));
  auto out = core::Fs().CreateNew(target, 0600);
  if (!out) return Fail(std::move(out.error()));
  // With 100 bytes listed the allowance is 101. A file grown to 150 yields 101 and one shrunk to
  // 80 yields 80; neither equals 100, so both are refused after the loop.
  std::uint64_t left = static_cast<std::uint64_t>(e.size) + 1;
  std::int64_t count = 0;
  importReader reader(
      ctx,
      [&](std::span<std::byte> span) -> Result<std::size_t> {
        // Zero bytes means end of data, so a spent allowance ends the copy just as the real end of
        // the file does.
        if (left == 0) return std::size_t{0};
        auto n = (*source)(span.first(std::min<std::uint64_t>(span.size(), left)));
        if (n) left -= *n;
        return n;
      },
      [&](std::size_t n) {
        count += static_cast<std::int64_t>(n);
        // `copied` belongs to the caller and runs on across all entries, whereas `count` covers
        // this file alone. The progress total is for the whole import.
        copied += static_cast<std::int64_t>(n);
        if (n > 0) report(progress, "Копирование", copied, total);
      });
  std::vector<std::byte> buf(kCopyBuffer);
  Status copy = Ok();
  while (true) {
    auto n = reader.Read(buf);
    if (!n) {
      copy = Fail(std::move(n.error()));
      break;
    }
    if (*n == 0) break;
    if (auto st = (*out)->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n)); !st) {
      copy = st;
      break;
    }
  }
  // The file is closed even after a failed copy. A copy error is reported ahead of a close error,
  // and a close error still fails the import, as the data may not have been written in full.
  Status closed = (*out)->Close();
  if (!copy) return copy;
  if (!closed) return closed;
  if (count != e.size) return Fail(Error::Invalid(kSourceChanged));
  return Ok();
}

// The staged folder holds exactly one DCM and nothing of the library's own.
Status checkStaged(const fs::path& folder, int& dcm) {
  // Walks the subfolders recursively and adds to the caller's counter, which must start at zero.
  auto names = core::Fs().List(folder);
  if (!names) return Fail(std::move(names.error()));
  for (const auto& n : *names) {
    const std::string name = core::FoldCase(core::Utf8Of(n));
    // Names starting with ".ks-" are refused at any depth, because the import writes its own
    // marker under such a name in this folder.
    if (name.starts_with(".ks-")) return Fail(Error::Invalid(kServiceCopyText));
    const fs::path p = folder / n;
    auto st = core::Fs().EntryStatus(p);
    if (!st) return Fail(std::move(st.error()));
    if (st->isDir) {
      if (auto r = checkStaged(p, dcm); !r) return r;
    } else if (const auto dot = name.rfind('.'); dot != std::string::npos && name.substr(dot) == ".dcm") {
      ++dcm;
    }
  }
  return Ok();
}

bool sameWords(const std::string& a, const std::string& b) {
  // Both case and the spacing between words are ignored.
  return core::FoldCase(core::JoinWords(a)) == core::FoldCase(core::JoinWords(b));
}

bool matchesPatient(const core::Record& given, const core::Record& record) {
  // An empty birth date or name matches nothing, so two records that both lack data are not taken
  // for the same patient.
  return !given.birth.empty() && given.birth == record.birth && !core::JoinWords(given.name).empty() &&
         sameWords(given.name, record.name);
}

}  // namespace

Result<core::Study> importCT(const Context& ctx, const ImportEnv& env, const fs::path& source,
                             const ImportProgressFunc& progress) {
  const core::Library snap = env.store.Snapshot();
  if (auto signedIn = requireSignedIn(snap); !signedIn) return Fail(signedIn.error());
  const fs::path data = core::PathFromUtf8(snap.settings.dataDir);
  // The account key becomes a folder name later, so it is checked before anything is staged.
  if (!data.is_absolute() || !core::ValidAccountKey(snap.account->Key())) return Fail(Error::Invalid(kBadStorage));
  report(progress, "Проверка совместимости", 0, 0);
  auto inspected = inspectImportSource(ctx, source, data);
  if (!inspected) return Fail(std::move(inspected.error()));
  const std::int64_t total = inspected->total;
  auto free = env.freeSpace ? env.freeSpace(data) : platform::FreeSpace(data);
  if (!free) return Fail(std::move(free.error()));
  // The spare 2 GiB comes on top of the source's size: a CT of 1 GiB needs at least 3 GiB free.
  if (*free < static_cast<std::uint64_t>(total) + kImportSpareBytes) return Fail(Error(kNoRoom));
  const fs::path tmp = data / core::PathFromUtf8(kTempFolderName);
  // Links are ruled out before the folder is created, so that staging cannot end up outside the
  // data folder.
  if (auto st = core::NoLinks(tmp); !st) return Fail(std::move(st.error()));
  if (auto st = core::Fs().CreateFolders(tmp, 0700); !st) return Fail(std::move(st.error()));
  const fs::path folder = tmp / core::PathFromUtf8(std::string(kImportKeyPrefix) + core::RandomID());
  if (auto st = core::Fs().CreateFolder(folder, 0700); !st) return Fail(std::move(st.error()));
  // Placed directly after the folder is created, so each return below cleans up. The guard
  // outlives the call to commitImport, which still needs the staged files.
  workFolder work(tmp, folder);
  // The CT gets a subfolder of its own: commitImport moves that away, while the random parent
  // stays behind for the guard to remove.
  const fs::path study = folder / core::PathFromUtf8("study");
  if (inspected->folder) {
    if (auto st = core::Fs().CreateFolder(study, 0700); !st) return Fail(std::move(st.error()));
    std::int64_t copied = 0;
    for (const auto& e : inspected->entries)
      if (auto st = copyEntry(ctx, study, e, copied, total, progress); !st) return Fail(std::move(st.error()));
  } else {
    // Unlike the folder branch, this one does not create `study` beforehand but leaves the path to
    // Extract.
    auto unpacked = core::Extract(ctx, source, study, static_cast<std::uint64_t>(total), false, [&](std::uint64_t n) {
      report(progress, "Распаковка", static_cast<std::int64_t>(n), total);
    });
    if (!unpacked) return Fail(std::move(unpacked.error()));
  }
  // The empty digest asks for the duplicate search, and the absent disc record means the patient
  // data comes from the files.
  return commitImport(ctx, env, study, total, "", std::nullopt, snap, progress);
}

Result<core::Study> commitImport(const Context& ctx, const ImportEnv& env, const fs::path& staged, std::int64_t bytes,
                                 const std::string& givenDigest, const std::optional<discRecord>& disc,
                                 const core::Library& snapshot, const ImportProgressFunc& progress) {
  if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()));
  if (auto signedIn = requireSignedIn(snapshot); !signedIn) return Fail(signedIn.error());
  const std::string owner = snapshot.account->Key();
  const fs::path data = core::PathFromUtf8(snapshot.settings.dataDir);
  if (!data.is_absolute() || !core::ValidAccountKey(owner)) return Fail(Error::Invalid(kBadStorage));
  report(progress, "Проверка КТ", 0, 0);
  auto ct = core::findCT(staged, false);
  if (!ct) return Fail(std::move(ct.error()));
  int dcmCount = 0;
  if (auto st = checkStaged(staged, dcmCount); !st) return Fail(std::move(st.error()));
  if (dcmCount != 1) return Fail(Error::Invalid(kOneDCM));
  // The import's inspection reads only the DICOM header, which a photo, a slice or an MR has as
  // well; the disc copy has checked its volume on the disc already.
  if (!disc)
    if (auto v = core::ReadDICOMVolume(ct->dicom); !v) return Fail(std::move(v.error()));
  std::string digest = givenDigest;
  // A digest passed in means that the caller has dealt with duplicates, so neither the hash nor
  // the search runs here.
  if (digest.empty()) {
    auto d = importFingerprint(ctx, ct->dicom);
    if (!d) return Fail(std::move(d.error()));
    digest = *d;
    auto st = core::Fs().EntryStatus(ct->dicom);
    if (!st) return Fail(std::move(st.error()));
    // Only files of exactly this size can be identical, which spares hashing the rest of the
    // library. The blank record matches no patient, so candidates keep the library's order.
    auto candidates = importCandidates(ctx, static_cast<std::int64_t>(st->size), snapshot, core::Record{});
    if (!candidates) return Fail(std::move(candidates.error()));
    auto found = findImportDuplicate(ctx, *candidates, digest);
    if (!found) return Fail(std::move(found.error()));
    // An identical CT ends the import with the existing study, and the staged copy is left for the
    // caller to remove.
    if (*found) return **found;
  }
  const core::TimePoint now = env.clock.Now();
  // Negative milliseconds mark the record as local: a clock at 1700000000000 gives -1700000000000.
  // The record, its file and the study share the id, and UpdateImportedRecord accepts only studies
  // whose ids are below zero.
  const std::int64_t id =
      -std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The same random id ends both the study key and the folder name, and validateImportedStudy
  // later requires the two to agree.
  const std::string hex = core::RandomID();
  core::Record record;
  record.id = id;
  if (disc) {
    record.name = disc->name;
    record.birth = disc->birth;
    record.date = disc->date;
    record.note = kDiscNote;
  } else {
    const importedPatientInfo patient = importedPatient(ct->dicom, ct->text);
    record.name = patient.name;
    record.birth = patient.birth;
    record.note = kImportedNote;
  }
  // Needed for a disc record with a blank name; importedPatient falls back to a default of its
  // own.
  if (record.name.empty()) record.name = kNoName;
  core::File file;
  file.id = id;
  file.recordId = id;
  file.name = "КТ снимок";
  file.type = "zip";
  file.size = bytes;
  file.ct = true;
  record.files.push_back(file);
  // Borrows the naming of attachments to get a folder name from the record, so the record has to
  // be filled in before this call.
  auto stored = core::AttachmentFilename(1, "jpg", record);
  if (!stored) return Fail(std::move(stored.error()));
  std::string folderName = *stored;
  // Cuts the six characters of "_1.jpg" again, so "X_1.jpg" becomes "X" and then "X_import_" with
  // the random id.
  if (folderName.ends_with("_1.jpg")) folderName.resize(folderName.size() - 6);
  folderName += kImportFolderTag + hex;

  core::Study s;
  s.imported = true;
  s.importDigest = digest;
  s.key = kImportKeyPrefix + hex;
  s.owner = owner;
  s.fileId = id;
  s.record = record;
  s.dataRoot = core::Utf8Of(data);
  s.recordFolder = folderName;
  const fs::path patients = data / core::PathFromUtf8(kPatientsFolderName) / core::PathFromUtf8(owner);
  const fs::path path = patients / core::PathFromUtf8(folderName);
  s.path = core::Utf8Of(path);
  // The position inside the staged folder is carried over to the final one: staged "a/b.dcm"
  // becomes "a/b.dcm" under `path`. The stored paths thus already describe the place after the
  // move.
  s.dcm = core::Utf8Of(path / ct->dicom.lexically_relative(staged));
  if (!ct->text.empty()) s.txt = core::Utf8Of(path / ct->text.lexically_relative(staged));
  s.bytes = bytes;
  s.downloadedAt = core::Time::At(now);
  // The marker holds the finished study and is written before the move, so the folder arrives with
  // its proof inside. Fields of the study set after this line would be absent from the marker.
  if (auto st = core::AtomicWrite(staged / core::PathFromUtf8(kImportMarkerFile), core::ToJson(s).dump(2), 0600); !st)
    return Fail(std::move(st.error()));
  // The last chance to cancel without having touched the patient folders.
  if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()));
  if (auto st = commitDirectory(staged, path); !st) return Fail(std::move(st.error()));
  auto added = env.store.Update([&](core::Library& l) -> Status {
    if (auto st = ctx.Err(); !st) return st;
    // The user may have signed out or changed accounts during a long copy, and the study must not
    // land in another account's library.
    if (!l.account || l.account->Key() != owner) return Fail(Error(kImportAccountChanged));
    l.studies.push_back(s);
    return Ok();
  });
  if (!added) {
    // The library's error is the one to report; a folder the library does not list harms nothing.
    (void)core::RemoveManaged(patients, path);
    return Fail(std::move(added.error()));
  }
  report(progress, "Импорт завершён", bytes, bytes);
  return s;
}

Result<std::vector<core::Study>> importCandidates(const Context& ctx, std::int64_t size, const core::Library& snapshot,
                                                  const core::Record& patient) {
  std::vector<core::Study> kept;
  for (const auto& s : snapshot.studies) {
    if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()));
    // Attachments, studies this account may not use and entries whose DCM lies outside their own
    // folder are passed over without an error.
    if (!s.attachment.empty() || !studyAccessible(snapshot.account, s) || !core::Within(core::PathFromUtf8(s.path), core::PathFromUtf8(s.dcm)))
      continue;
    auto st = core::Fs().EntryStatus(core::PathFromUtf8(s.dcm));
    if (!st) return Fail(std::move(st.error()));
    // A missing or replaced file only drops this candidate, whereas a failed status query above
    // fails the whole search.
    if (!st->exists || st->isDir || st->isSymlink || st->isReparse || st->size != static_cast<std::uint64_t>(size))
      continue;
    if (auto ok = core::NoLinks(core::PathFromUtf8(s.dcm)); !ok) return Fail(std::move(ok.error()));
    kept.push_back(studyForAccount(snapshot.account, s));
  }
  // The key is a bool, so sorting by greater puts matching patients first. Stability keeps the
  // library's order within both groups.
  std::ranges::stable_sort(kept, std::greater<>{}, [&](const core::Study& s) { return matchesPatient(patient, s.record); });
  return kept;
}

Result<std::optional<core::Study>> findImportDuplicate(const Context& ctx, const std::vector<core::Study>& candidates,
                                                       const std::string& digest) {
  for (const auto& c : candidates) {
    // Each candidate is hashed in full until one matches, so likely ones placed first save reading
    // large files.
    auto d = importFingerprint(ctx, core::PathFromUtf8(c.dcm));
    if (!d) return Fail(std::move(d.error()));
    if (*d == digest) return c;
  }
  // With no candidates the loop never looks at the context, so a cancellation is caught here and
  // not reported as "no duplicate".
  if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()));
  return std::optional<core::Study>();
}

Result<std::string> importFingerprint(const Context& ctx, const fs::path& path) {
  auto file = core::HashFile(ctx, path);
  if (!file) return Fail(std::move(file.error()));
  return std::move(file->sha256);
}

Result<fs::path> validateImportedStudy(const core::Study& study) {
  const std::string_view key = study.key;
  const std::string rest = key.starts_with(kImportKeyPrefix) ? study.key.substr(std::string_view(kImportKeyPrefix).size()) : "";
  const fs::path folder = core::PathFromUtf8(study.recordFolder);
  // The folder name must be a single path element. A separator, "." or ".." would let the joined
  // path point somewhere other than a direct child of the patient folder.
  const bool singleElement = !study.recordFolder.empty() && study.recordFolder != "." && study.recordFolder != ".." &&
                             study.recordFolder.find_first_of("/\\") == std::string::npos;
  // Key and folder must carry the same id: key "import-" plus an id needs a folder ending in
  // "_import_" plus that id. All of this is tested on the study's own fields before the disk is
  // read.
  if (!study.imported || !key.starts_with(kImportKeyPrefix) || !core::IsHexID(rest) || !core::ValidAccountKey(study.owner) ||
      !core::PathFromUtf8(study.dataRoot).is_absolute() || !singleElement ||
      !study.recordFolder.ends_with(kImportFolderTag + rest))
    return Fail(Error::Invalid(kPlaceUnproven));
  const fs::path patients =
      core::PathFromUtf8(study.dataRoot) / core::PathFromUtf8(kPatientsFolderName) / core::PathFromUtf8(study.owner);
  const fs::path path = core::PathFromUtf8(study.path);
  // The stored path has to equal the one rebuilt from the root, owner and folder name, so a
  // changed `path` alone cannot redirect a removal.
  if (!core::SamePath(path, patients / folder) || !core::Within(patients, path))
    return Fail(Error::Invalid(kBadImportPath));
  const fs::path marker = path / core::PathFromUtf8(kImportMarkerFile);
  if (auto st = core::NoLinks(marker); !st) return Fail(std::move(st.error()));
  auto bytes = core::ReadFile(marker);
  if (!bytes) return Fail(std::move(bytes.error()));
  core::Study recorded;
  bool decoded = false;
  // Malformed JSON, or a field that FromJson refuses by throwing, leaves `decoded` false and ends
  // in the same refusal as a marker that is not an object.
  try {
    const Json j = Json::parse(*bytes);
    if (j.is_object()) {
      core::FromJson(j, recorded);
      decoded = true;
    }
  } catch (const std::exception&) {
  }
  // Compares only what identifies the import. The patient fields are left out, since the user may
  // edit them in the library while the marker keeps its first values.
  if (!decoded || recorded.key != study.key || recorded.owner != study.owner ||
      recorded.importDigest != study.importDigest || !core::SamePath(core::PathFromUtf8(recorded.path), path))
    return Fail(Error::Invalid(kMarkerUnproven));
  return patients;
}

Status removeImportedStudy(const RemoveProgress& progress, const core::Study& study) {
  auto patients = validateImportedStudy(study);
  if (!patients) return Fail(std::move(patients.error()));
  // The proven patient folder is passed as the base of the removal, and the study's path was shown
  // above to lie within it.
  return removeStudyTree(*patients, core::PathFromUtf8(study.path), progress);
}

}  // namespace kestrova

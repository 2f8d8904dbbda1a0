/*
 * Runs a disc copy as a background task: CopyDisc checks the patient fields, takes the
 * file-operations lock, begins the operation and replies at once, while the task runs copyDisc and
 * ends the operation. copyDisc first asks checkDiscDuplicate for an identical CT, and a match is
 * returned in place of a new copy. Otherwise the worker copies into a stage folder, the volume is
 * read there, and the import is committed from it. The digest found by the check is carried on to
 * the copy, which ties the two reads of the disc together.
 */
#include "app/import/disc_copy.h"

#include <algorithm>
#include <thread>

#include "app/library/markers.h"
#include "app/import/disc.h"
#include "app/import/imported_records.h"
#include "app/shell/reply.h"
#include "core/crypto.h"
#include "core/dicom.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "optical/disc.h"
#include "platform/storage.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(100);
constexpr int kCleanupTries = 60;

// At most one report per 100 ms, so a copy of gigabytes does not flood the page.
class throttle {
 public:
  // The first call is due because last_ is still empty. A report that comes too early is dropped,
  // not queued, so the last one of a run may never be shown.
  bool Due() {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < kProgressEvery) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Blank input gives an empty string; CopyDisc relies on that to detect a name made only of spaces.
std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// The size of the file that the study names as its volume. It is 0 when the list has no such file,
// which checkDiscDuplicate refuses.
std::int64_t volumeSize(const optical::Study& study) {
  for (const auto& f : study.files)
    if (f.name == study.dcm) return f.size;
  return 0;
}

// Removes the stage; a removal that fails is tried again every second, at most 60 times.
void removeStage(App& app, const fs::path& tmp, const fs::path& stage) {
  if (core::RemoveManaged(tmp, stage)) return;
  // The retries hang on the application's context, not the copy's, so cancelling the copy does not
  // stop the clean-up of its stage.
  auto [ctx, cancel] = app.ctx.WithCancel();
  app.discTasks.Start(cancel, [ctx = ctx, tmp, stage] {
    for (int i = 0; i < kCleanupTries; ++i) {
      if (ctx.WaitFor(std::chrono::seconds(1))) return;
      if (core::RemoveManaged(tmp, stage)) return;
    }
  });
}

Result<std::uint64_t> freeSpace(const DiscOptions& options, const fs::path& data) {
  if (const auto& f = options.freeSpace) return f(data);
  return platform::FreeSpace(data);
}

}  // namespace

// A stage is handed out only with its marker written: if the marker fails, the folder just made is
// removed again. The marker holds the owner's key as a JSON string.
Result<fs::path> createDiscStage(const fs::path& tmp, const std::string& owner) {
  const fs::path stage = tmp / core::PathFromUtf8("disc-" + RandomID());
  if (auto st = core::Fs().CreateFolder(stage, 0700); !st) return Fail(std::move(st.error()));
  if (auto st = core::AtomicWrite(stage / core::PathFromUtf8(kDiscMarkerName), Json(owner).dump(), 0600); !st) {
    // The marker's error is the one to report.
    (void)core::RemoveManaged(tmp, stage);
    return Fail(std::move(st.error()));
  }
  return stage;
}

// Narrows by size first, then compares digests, so the library's files need comparing only when a
// candidate exists. The request is taken by value: the action set here does not reach the caller's
// request.
Result<discDuplicate> checkDiscDuplicate(App& app, const Context& ctx, const std::string& id,
                                         const core::Library& snapshot, optical::Request request,
                                         const discRecord& record) {
  const std::int64_t size = volumeSize(request.study);
  if (size < 1) return Fail(Error(kDiscNoVolumeText));
  discProgress(app, id, "checking", "Проверка КТ", 0, 0);
  core::Record patient;
  patient.name = record.name;
  patient.birth = record.birth;
  auto candidates = importCandidates(ctx, size, snapshot, patient);
  if (!candidates) return Fail(std::move(candidates.error()));
  // Without a CT of the same size nothing can be identical: the disc is only proved.
  request.action = candidates->empty() ? "verify" : "hash";
  throttle every;
  optical::DiscRun run = runDiscWorker(
      app, ctx,
      [&](const optical::Event& e) {
        // The order of the two tests matters: an event without progress must not use up the
        // throttle's turn.
        if (e.done >= 1 && every.Due()) discProgress(app, id, "checking", "Проверка содержимого КТ", e.done, e.total);
      },
      request);
  // Checked before the empty result below, so a disc that fails verification stops the copy even
  // when there is nothing to compare it with.
  if (!run.status) return Fail(std::move(run.status.error()));
  if (candidates->empty()) return discDuplicate{};
  // A hash run without a digest is an error; passing it on as empty would look like "nothing had
  // to be compared" and skip the later check of the copy.
  if (run.event.digest.empty()) return Fail(Error(kDiscUncheckedText));
  discProgress(app, id, "checking", "Сравниваем с библиотекой", 0, 0);
  auto existing = findImportDuplicate(ctx, *candidates, run.event.digest);
  if (!existing) return Fail(std::move(existing.error()));
  return discDuplicate{run.event.digest, std::move(*existing)};
}

Result<core::Study> copyDisc(App& app, const Context& ctx, const std::string& id, const core::Library& snapshot,
                             optical::Request request, const discRecord& record) {
  const fs::path data = core::PathFromUtf8(snapshot.settings.dataDir);
  const std::string owner = snapshot.account ? snapshot.account->Key() : std::string();
  // Checked before the disc is read, since the data folder becomes the base of the stage and the
  // owner key goes into its marker.
  if (!data.is_absolute() || !core::ValidAccountKey(owner)) return Fail(Error::Invalid(kDiscCopyBadLibraryText));
  auto duplicate = checkDiscDuplicate(app, ctx, id, snapshot, request, record);
  if (!duplicate) return Fail(std::move(duplicate.error()));
  // An identical CT ends the work here, before free space is looked at or a stage is made.
  if (duplicate->existing) return *duplicate->existing;
  const std::int64_t bytes = request.study.bytes;
  auto free = freeSpace(app.discOptions, data);
  if (!free) return Fail(std::move(free.error()));
  // Testing bytes first keeps a negative size from turning into a huge unsigned number in the
  // cast. The copy needs its own size plus 2 GiB: 600,000,000 bytes require at least 2,747,483,648
  // free, and exactly that much is enough.
  if (bytes < 1 || *free < static_cast<std::uint64_t>(bytes) + kDiscSpareBytes) return Fail(Error(kDiscNoSpaceText));
  const fs::path tmp = data / core::PathFromUtf8(kTempFolderName);
  if (auto st = core::NoLinks(tmp); !st) return Fail(std::move(st.error()));
  if (auto st = core::Fs().CreateFolders(tmp, 0700); !st) return Fail(std::move(st.error()));
  auto made = createDiscStage(tmp, owner);
  if (!made) return Fail(std::move(made.error()));
  const fs::path stage = *made;
  // The steps that use the stage sit in a lambda so that each of their early returns still reaches
  // removeStage below.
  const auto copied = [&]() -> Result<core::Study> {
    // A subfolder of the stage, so the owner's marker stays outside the folder that is passed to
    // the import.
    const fs::path study = stage / core::PathFromUtf8("study");
    if (auto st = core::Fs().CreateFolder(study, 0700); !st) return Fail(std::move(st.error()));
    request.stage = core::Utf8Of(study);
    request.action = "copy";
    discProgress(app, id, "copying", "Копирование КТ", 0, bytes);
    throttle every;
    optical::DiscRun run = runDiscWorker(
        app, ctx,
        [&](const optical::Event& e) {
          if (e.done >= 1 && every.Due()) discProgress(app, id, "copying", "Копирование КТ", e.done, bytes);
        },
        request);
    if (!run.status) return Fail(std::move(run.status.error()));
    // Catches content that differs from what was compared with the library. An empty digest means
    // there were no candidates, so there is nothing to hold the copy against.
    if (!duplicate->digest.empty() && run.event.digest != duplicate->digest) return Fail(Error(kDiscChangedText));
    discProgress(app, id, "finishing", "Добавляем в библиотеку", bytes, bytes);
    // The copied volume must be readable before the commit; the value read is not used.
    if (auto v = core::ReadDICOMVolume(study / core::PathFromUtf8(optical::DICOMFilename(request.study))); !v)
      return Fail(std::move(v.error()));
    const appClock clock(app);
    const ImportEnv env{app.Store(), clock, app.discOptions.freeSpace};
    return commitImport(ctx, env, study, bytes, run.event.digest, record, snapshot, {});
  }();
  // Runs after the outcome is settled, so trouble in removing the stage never changes the result.
  removeStage(app, tmp, stage);
  return copied;
}

// Every refusal comes before or from beginDisc, so a refused call leaves no operation to end. Once
// begun, the function has no early return, and the task is what calls endDisc.
Result<Json> CopyDisc(App& app, const std::string& studyID, const std::string& name, const std::string& birth) {
  ImportedRecordPatch patch;
  // Trimming only decides whether the name is blank: "  " becomes the placeholder, while " Anna "
  // goes to validation with its spaces.
  patch.name = trimmed(name).empty() ? std::string("Не указано") : name;
  patch.birth = birth;
  if (auto st = validateImportedRecordPatch(patch); !st) return Fail(std::move(st.error()));
  auto request = discRequest(app, studyID);
  if (!request) return Fail(std::move(request.error()));
  auto files = app.downloadMu.TryExclusive(locktext::kFileOpsExclusive);
  if (!files) return Fail(std::move(files.error()));
  auto begun = beginDisc(app, "copying");
  if (!begun) return Fail(std::move(begun.error()));
  core::Library snapshot = app.Store().Snapshot();
  app.disc->EditOperation(begun->id, [&](Json& d) {
    d["selected"] = studyID;
    d["step"] = "checking";
    d["phase"] = "Проверка КТ";
  });
  emitDisc(app);
  // Taken before the task starts, so the reply shows the state at the beginning and not whatever a
  // quick task has reached.
  Json started = discSnapshot(app);
  // The file-operations lock goes with the task and is released when it ends.
  auto hold = std::make_shared<core::FileOpsGate::Hold>(std::move(*files));
  const discRecord record{patch.name.value_or(""), patch.birth.value_or(""), request->study.date};
  // All but the application is captured by value, because the task outlives this call.
  app.discTasks.Start(begun->cancel, [&app, hold, ctx = begun->ctx, id = begun->id, snapshot = std::move(snapshot),
                               request = std::move(*request), record] {
    auto study = copyDisc(app, ctx, id, snapshot, request, record);
    if (study) {
      // The snapshot predates the copy, so a key found in it means the study was already in the
      // library and nothing new was added.
      const bool existing = std::ranges::any_of(snapshot.studies, [&](const core::Study& s) { return s.key == study->key; });
      app.disc->EditOperation(id, [&](Json& d) {
        d["added"] = study->key;
        d["done"] = request.study.bytes;
        d["total"] = request.study.bytes;
        d["existing"] = existing;
      });
      app.emit();
    }
    endDisc(app, id, "done", study ? Status() : Status(Fail(study.error())));
    hold->Release();
  });
  return started;
}

Status RegisterDiscCopy(App& app, webview::Bindings& table) {
  return table.Bind("CopyDisc", Replying([&app](const std::string& id, const std::string& name,
                                                const std::string& birth) { return CopyDisc(app, id, name, birth); }));
}

}  // namespace kestrova

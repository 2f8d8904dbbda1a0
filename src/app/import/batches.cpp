/*
 * Lets the user choose CT sources and checks or imports them as a batch. SelectImportCT returns
 * paths that the page sends back to runImportCTBatch, which validates them, takes the locks and
 * hands over to processImportCTBatch. That loop handles one source at a time, pushes progress
 * events tagged with the page's batch id and the source's index, and gives one result per path
 * even after the batch has been stopped. The locks are tried in the same order in both operations:
 * file operations first, then the local opening.
 */
#include "app/import/batches.h"

#include <algorithm>

#include "app/library/signed_in.h"
#include "app/import/sources.h"
#include "app/import/imported_study.h"
#include "app/shell/reply.h"
#include "app/viewer/local_open.h"
#include "platform/dialogs.h"
#include "core/paths.h"

namespace kestrova {

core::TimePoint appClock::Now() const { return app_.Now(); }

namespace {

namespace fs = std::filesystem;

// This text and the two other limit texts spell out 200, the value of kMaxImportBatch, so they
// have to change together with it.
constexpr const char* kBadBatch = "Выберите от 1 до 200 снимков для импорта";
constexpr const char* kBadKind = "Выберите ZIP или папки КТ";
constexpr const char* kTooManyFiles = "Выберите не более 200 снимков за один раз";
constexpr const char* kStopped = "Импорт остановлен";
constexpr const char* kBatchAccountChanged = "Аккаунт изменился; импорт остановлен";
constexpr const char* kBadSource = "Некорректный путь к источнику";
constexpr const char* kZipTitle = "Выберите ZIP-архивы КТ (Ctrl или Shift)";
constexpr const char* kZipFilterLabel = "КТ — ZIP-архивы";
constexpr const char* kZipFilterPattern = "*.zip";

// Accepts exactly 32 hexadecimal digits in either case. The id is chosen by the page and comes
// back in each progress event of the batch.
bool validBatchID(const std::string& id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Drops a report of the same phase within `every` of the last one passed, unless it reaches its total.
class progressThrottle {
 public:
  explicit progressThrottle(std::chrono::milliseconds every) : every_(every) {}
  bool Pass(const std::string& phase, std::int64_t done, std::int64_t total) {
    const auto now = std::chrono::steady_clock::now();
    // With every_ at 100 ms, reports of one phase at 0, 40 and 120 ms are passed, dropped and
    // passed: a dropped report does not move last_, so the wait is counted from the last one
    // passed. A change of phase passes at once, and so does a report with done equal to total.
    if (passed_ && phase == phase_ && now - last_ < every_ && done != total) return false;
    passed_ = true;
    phase_ = phase;
    last_ = now;
    return true;
  }

 private:
  std::chrono::milliseconds every_;
  bool passed_ = false;
  std::string phase_;
  std::chrono::steady_clock::time_point last_;
};

Json progressEvent(const std::string& batch, std::int64_t index, const std::string& status, const std::string& phase,
                   std::int64_t done, std::int64_t total) {
  return Json{{"batch", batch}, {"index", index}, {"status", status}, {"phase", phase}, {"done", done}, {"total", total}};
}

bool listed(const core::Library& lib, const std::string& key) {
  return std::ranges::any_of(lib.studies, [&](const core::Study& s) { return s.key == key; });
}

}  // namespace

Json ToJson(const ImportResult& r) {
  Json j{{"index", r.index}, {"status", r.status}};
  // Empty members are left out rather than sent as blanks, so a reader has to treat a missing
  // `error`, `study` or `bytes` as none.
  if (!r.error.empty()) j["error"] = r.error;
  if (r.study) j["study"] = core::ToJson(*r.study);
  if (r.bytes != 0) j["bytes"] = r.bytes;
  return j;
}

Result<Json> SelectImportCT(App& app, const std::string& kind, const ImportBatchOptions& options) {
  // 1-3. Both held while the dialog is open.
  auto files = app.downloadMu.TryExclusive(locktext::kFileOpsExclusive);
  if (!files) return Fail(std::move(files.error()));
  auto opening = HoldOffLocalOpen(app);
  if (!opening) return Fail(std::move(opening.error()));
  if (auto signedIn = requireSignedIn(app.Store().Snapshot()); !signedIn) return Fail(signedIn.error());
  std::vector<fs::path> chosen;
  if (kind == "zip") {
    // The dialog from the options wins over the application's own; either may be unset, and
    // calling an empty function would throw.
    auto choose = options.chooseFiles ? options.chooseFiles : app.openFiles;
    if (!choose) return Fail(Error("Выбор файлов недоступен"));
    chosen = choose(kZipTitle, kZipFilterLabel, kZipFilterPattern);
    if (chosen.size() > kMaxImportBatch) return Fail(Error::Invalid(kTooManyFiles));
  } else if (kind == "folder") {
    auto picked = options.pickFolders ? options.pickFolders() : platform::PickImportFolders();
    if (!picked) return Fail(std::move(picked.error()));
    chosen = std::move(*picked);
    if (chosen.size() > kMaxImportBatch) return Fail(Error::Invalid("Выберите не более 200 папок за один раз"));
  } else {
    return Fail(Error::Invalid(kBadKind));
  }
  // A dialog that returns no paths leads to an empty array, not to an error.
  Json sources = Json::array();
  for (const auto& p : chosen)
    sources.push_back(Json{{"path", core::Utf8Of(p)}, {"name", core::Utf8Of(p.filename())}, {"kind", kind}});
  return sources;
}

Result<Json> runImportCTBatch(App& app, const std::string& batch, const Json& pathsJson, bool check,
                              const ImportBatchOptions& options) {
  std::vector<std::string> paths;
  // Anything but an array leaves `paths` empty and is refused by the test below, with the same
  // text as a non-string element.
  if (pathsJson.is_array())
    for (const auto& p : pathsJson) {
      if (!p.is_string()) return Fail(Error::Invalid(kBadBatch));
      paths.push_back(p.get<std::string>());
    }
  if (!validBatchID(batch) || paths.empty() || paths.size() > kMaxImportBatch) return Fail(Error::Invalid(kBadBatch));
  // Both guards stay in scope until the results are built, so they cover the whole loop over the
  // sources.
  auto files = app.downloadMu.TryExclusive(locktext::kFileOpsExclusive);
  if (!files) return Fail(std::move(files.error()));
  auto opening = HoldOffLocalOpen(app);
  if (!opening) return Fail(std::move(opening.error()));
  if (auto signedIn = requireSignedIn(app.Store().Snapshot()); !signedIn) return Fail(signedIn.error());
  Json results = Json::array();
  for (const auto& r : processImportCTBatch(app, app.ctx, batch, paths, check, options)) results.push_back(ToJson(r));
  return results;
}

std::vector<ImportResult> processImportCTBatch(App& app, const Context& ctx, const std::string& batch,
                                               const std::vector<std::string>& paths, bool check,
                                               const ImportBatchOptions& options) {
  const core::Library start = app.Store().Snapshot();
  // The account is fixed at the start of the batch. Without one the key is empty, and the loop
  // stops at its first source.
  const std::string account = start.account ? start.account->Key() : std::string();
  const appClock clock(app);
  const ImportEnv env{app.Store(), clock, options.freeSpace};
  std::vector<ImportResult> results;
  std::string stopped;  // once the batch is stopped, every later source hears why
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ImportResult r;
    r.index = static_cast<std::int64_t>(i);
    // The result starts as a failure, and only a successful check or import overwrites the status,
    // so each refusal below needs to set just the text.
    r.status = check ? "invalid" : "error";
    // Taken anew for each source, before its import: it shows a change of account, and it includes
    // studies stored by earlier sources of this batch.
    const core::Library now = app.Store().Snapshot();
    const std::string& path = paths[i];
    // Once set, `stopped` is not examined again, and the loop runs on without doing work. If a
    // stop is noticed at index 2 of 5, results 2, 3 and 4 carry its text while 0 and 1 keep their
    // own.
    if (stopped.empty()) {
      if (ctx.Done())
        stopped = kStopped;
      else if (account.empty() || !now.account || now.account->Key() != account)
        stopped = kBatchAccountChanged;
    }
    if (!stopped.empty()) {
      r.error = stopped;
    } else if (path.find('\0') != std::string::npos || !core::PathFromUtf8(path).is_absolute()) {
      // A path with an embedded NUL or a relative path ends here, before any file is touched.
      r.error = kBadSource;
    } else if (check) {
      app.emitEvent(kStudyImportProgressEvent,
                    progressEvent(batch, r.index, "checking", "Проверка совместимости", 0, 0));
      auto inspected = inspectImportSource(ctx, core::PathFromUtf8(path), core::PathFromUtf8(now.settings.dataDir));
      if (!inspected) {
        r.error = inspected.error().Message();
      } else {
        r.status = "ready";
        r.bytes = inspected->total;
      }
    } else {
      app.emitEvent(kStudyImportProgressEvent, progressEvent(batch, r.index, "active", "Проверка файлов", 0, 0));
      // A new throttle for each source, so that the first report of a source is not held back by
      // the last one of the source before.
      progressThrottle throttle(options.progressEvery);
      auto study = importCT(ctx, env, core::PathFromUtf8(path), [&](const std::string& phase, std::int64_t done, std::int64_t total) {
        if (throttle.Pass(phase, done, total))
          app.emitEvent(kStudyImportProgressEvent, progressEvent(batch, r.index, "active", phase, done, total));
      });
      if (!study) {
        r.error = study.error().Message();
      } else {
        // `now` predates the import, so a key found in it belongs to a study that was already in
        // the library; looking in a fresh snapshot would also find the study just added.
        r.status = listed(now, study->key) ? "existing" : "done";
        r.study = *study;
      }
    }
    // ToJson leaves out an empty error, so without this text the page would get a failure with no
    // reason.
    if ((r.status == "invalid" || r.status == "error") && r.error.empty()) r.error = "Не удалось импортировать";
    results.push_back(r);
    // The closing event bypasses the throttle and carries the full result, so the page can settle
    // this source before the whole batch returns.
    Json final = progressEvent(batch, r.index, r.status, "", 0, 0);
    final["result"] = ToJson(r);
    app.emitEvent(kStudyImportProgressEvent, final);
    // A check only inspects, so the general notification is sent for imports alone, after each
    // source whether it succeeded or not.
    if (!check) app.emit();
  }
  return results;
}

Status RegisterImportBatch(App& app, webview::Bindings& table, ImportBatchOptions options) {
  // The three callbacks share one immutable copy of the options, which lives as long as the last
  // of them.
  auto shared = std::make_shared<const ImportBatchOptions>(std::move(options));
  if (auto s = table.Bind("SelectImportCT", Replying([&app, shared](const std::string& kind) {
                            return SelectImportCT(app, kind, *shared);
                          }));
      !s)
    return s;
  if (auto s = table.Bind("CheckImportCTBatch",
                          Replying([&app, shared](const std::string& batch, const Json& paths) {
                            return runImportCTBatch(app, batch, paths, true, *shared);
                          }));
      !s)
    return s;
  return table.Bind("ImportCTBatch", Replying([&app, shared](const std::string& batch, const Json& paths) {
    return runImportCTBatch(app, batch, paths, false, *shared);
  }));
}

}  // namespace kestrova

#pragma once
// The import dialog's operations: choosing sources (ZIP archives or folders), checking a batch
// of them for compatibility and importing a batch one source after another, with each source's
// progress pushed as `study-import-progress`. A batch holds the file-operations lock
// exclusively and the local-open lock for its whole run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "app/shell/reply.h"
#include "core/error.h"
#include "core/json.h"

namespace kestrova {

inline constexpr const char* kStudyImportProgressEvent = "study-import-progress";
inline constexpr std::size_t kMaxImportBatch = 200;

// What other features and the platform own, replaceable by tests.
struct ImportBatchOptions {
  // The folder picker; null: platform::PickImportFolders.
  std::function<Result<std::vector<std::filesystem::path>>()> pickFolders;
  // The multiple-file dialog (title, filter label, pattern); null: the framework's (App::openFiles).
  std::function<std::vector<std::filesystem::path>(const std::string&, const std::string&, const std::string&)>
      chooseFiles;
  // The free bytes of a data folder; null: the platform's.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> freeSpace;
  // At most one progress report per source and phase this often (a report of the total passes).
  std::chrono::milliseconds progressEvery{100};
};

// The outcome of one source.
struct ImportResult {
  std::int64_t index = 0;
  std::string status;  // ready, invalid (check); done, existing, error (import)
  std::string error;
  std::optional<core::Study> study;
  std::int64_t bytes = 0;
};
Json ToJson(const ImportResult& r);

// Bound: the chosen sources of `kind` ("zip" or "folder"); an empty list when cancelled.
Result<Json> SelectImportCT(App& app, const std::string& kind, const ImportBatchOptions& options = {});
// Bound: one result per path, in order; `check` only inspects.
Result<Json> runImportCTBatch(App& app, const std::string& batch, const Json& paths, bool check,
                              const ImportBatchOptions& options = {});
// The per-source loop of a batch, under the batch's locks.
std::vector<ImportResult> processImportCTBatch(App& app, const Context& ctx, const std::string& batch,
                                               const std::vector<std::string>& paths, bool check,
                                               const ImportBatchOptions& options = {});

// Registers SelectImportCT, CheckImportCTBatch and ImportCTBatch.
Status RegisterImportBatch(App& app, webview::Bindings& table, ImportBatchOptions options = {});

}  // namespace kestrova

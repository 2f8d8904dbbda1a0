#pragma once
// Removing an installed viewer version: planned whole and checked before anything is deleted,
// deleted entry by entry with progress in the library's `viewerRemoval`, verified on disk, and
// only then taken out of the library. Studies are never touched.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/model.h"
#include "core/store.h"

namespace kestrova {

class App;

inline constexpr std::string_view kRemovalInterruptedText =
    "Удаление было прервано. Нажмите «Повторить удаление»; КТ и изображения сохранены.";

struct RemovalTargets {
  std::vector<std::filesystem::path> targets;  // the version folder first
  core::InstalledViewer version;
};

// The checks of a removal and what it deletes.
Result<RemovalTargets> removalTargets(const std::string& id, const core::Library& library);
// Every path under the targets, contents before their folder, each target after its contents.
Result<std::vector<std::filesystem::path>> deletionPlan(const std::vector<std::filesystem::path>& targets);

// The removal's store and push; the functions below work through it.
struct ViewerRemover {
  core::Store& store;
  std::function<void()> emit;
  std::chrono::milliseconds progressEvery{100};

  // Stores the record's fields in one update, then pushes `state`.
  Status removalProgress(const std::string& status, std::int64_t done, std::int64_t total,
                         const std::string& error = {}) const;
  // Deletes, verifies and unregisters the version.
  Status removeViewerFiles(const std::string& id, const RemovalTargets& targets) const;
};

// At start: an interrupted removal becomes a failed one.
void recoverViewerRemoval(core::Store& store);

// Bound: removes an installed version; data is {deleted, verified}.
Result<Json> DeleteViewer(App& app, const std::string& id, bool confirmed);

}  // namespace kestrova

namespace kestrova::webview {
class Bindings;
}

namespace kestrova {
// Registers ReinstallViewer and DeleteViewer.
Status RegisterViewerVersions(App& app, webview::Bindings& table);
}  // namespace kestrova

#pragma once
// Opening a local CT in the viewer: one opening at a time under the local-open lock, one
// tracked viewer, the image list, the fixed Java command line, the process recorded as
// `running` and watched until it exits, and the wait for its main window.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/app.h"
#include "app/viewer/opening_state.h"
#include "core/model.h"
#include "core/romexis_patient.h"
#include "platform/romexis.h"
#include "platform/windows_list.h"

namespace kestrova {

// A CT opened straight from a disc (made by the disc opening).
struct discLaunch {
  core::Study study;
  std::filesystem::path folder;  // the launch folder: image list and working folder
  bool started = false;
  Context ctx = Context::Background();  // the disc operation's
  std::function<Status(const std::filesystem::path&)> prepare;  // prepareDiscViewer
  std::function<void(const std::filesystem::path&)> remove;     // removeDiscViewer
};

// The steps other features own, and the durations tests shorten.
struct ViewerOpenOptions {
  // The account gate by study key; by default the library's study of the signed-in account.
  std::function<Result<core::Study>(App&, const std::string&)> ownStudy;
  core::ImportedStudyCheck validateImportedStudy;
  std::function<int()> memoryMB = [] { return platform::MemoryMB(); };
  std::chrono::milliseconds deadline{120000};
  std::chrono::milliseconds period{500};
  std::chrono::milliseconds stable{1500};
  platform::MaximizeOptions maximize;
  platform::CloseOptions close;
};

Result<Json> OpenStudy(App& app, const std::string& key, const std::string& viewer, const ViewerOpenOptions& options = {});
Result<Json> openStudy(App& app, const std::string& key, const std::string& viewer, discLaunch* launch,
                       const ViewerOpenOptions& options = {});
Result<Json> CancelLocalOpen(App& app);

// Close and wait for the tracked viewer (asking first when `ask`), then clear `running`.
Status closeViewer(App& app, bool ask, const platform::CloseOptions& options = {});


// Registers OpenStudy and CancelLocalOpen.
Status RegisterViewerOpen(App& app, webview::Bindings& table, ViewerOpenOptions options = {});

}  // namespace kestrova

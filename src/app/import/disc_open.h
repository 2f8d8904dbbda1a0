#pragma once
// Opening a scanned disc CT in the viewer without copying it: the disc checked again, a
// private working folder for this viewer start under the configuration folder, and the local
// opening handed a disc launch. Runs as the disc operation "opening".
#include <filesystem>
#include <string>

#include "app/shell/app.h"
#include "app/viewer/open.h"

namespace kestrova {

inline constexpr const char* kDiscViewersFolder = "disc-viewers";
inline constexpr const char* kDiscViewerPrefix = "view-";
inline constexpr const char* kDiscNoViewerText =
    "Установите Romexis и выберите версию по умолчанию в разделе «Версии Romexis»";
inline constexpr std::string_view kDiscViewerConfig =
    "[settings]\r\nlanguage=ru\r\nskipMainScreen=0\r\ndisableCDRestrictions=0\r\n";
inline constexpr const char* kDiscWriteTestName = "romexisCDWriteTestFile";
inline constexpr std::string_view kDiscWriteTestText = "Kestrova: CD/DVD view only";

// Bound: `version` empty means the default version.
Result<Json> OpenDisc(App& app, const std::string& studyID, const std::string& version,
                      const ViewerOpenOptions& options = {});

// What the viewer expects beside a CD/DVD start: config.ini and the read-only write-test file.
Status prepareDiscViewer(const std::filesystem::path& folder);
// Removes a working folder made by OpenDisc; anything else is left alone.
void removeDiscViewer(const std::filesystem::path& folder);
// Start-up: removes the working folders of viewers a crash or an exit while we were not
// running left behind, unless a disc viewer of ours still runs.
void recoverDiscViewers(App& app);

Status RegisterDiscOpen(App& app, webview::Bindings& table, ViewerOpenOptions options = {});

}  // namespace kestrova

#pragma once
// The page's way into the download queue: a CT or attachment of a record (with the viewer
// version it is to be opened with), a viewer version from the catalogue, and pause, resume and
// cancel of one job. Every new job passes addJobs.
#include <cstdint>
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "core/error.h"
#include "core/model.h"

namespace kestrova {

inline constexpr const char* kCTAdapter = "ct-dcm-txt-v1";

// Bound operations; each answers with the reply envelope.
Result<Json> DownloadCT(App& app, std::int64_t fileId, const Json& record, const std::string& viewerId);
Result<Json> InstallViewer(App& app, const std::string& id);
Result<Json> JobAction(App& app, const std::string& id, const std::string& action);

// The catalogue's Romexis version with this package id.
Result<core::Package> packageByID(App& app, const std::string& id);
// Checks space, chooses folders, validates and appends the jobs in one transaction (duplicates
// are dropped silently), then wakes the worker.
Status addJobs(App& app, std::vector<core::Job> jobs);

// Registers DownloadCT, InstallViewer and JobAction.
Status RegisterDownloads(App& app, webview::Bindings& table);

}  // namespace kestrova

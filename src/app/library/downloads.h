#pragma once
// The page's way into the download queue: a CT or attachment of a record (with the viewer
// version it is to be opened with), a viewer version from the catalogue, and pause, resume and
// cancel of one job. Every new job passes addJobs.
#include <cstdint>
#include <string>
#include <vector>

#include "app/library/deps.h"
#include "core/error.h"
#include "core/model.h"

namespace kestrova {

inline constexpr const char* kCTAdapter = "ct-dcm-txt-v1";

// Bound operations; each answers with the reply envelope.
Result<Json> DownloadCT(const LibraryDeps& deps, std::int64_t fileId, const Json& record, const std::string& viewerId);
Result<Json> InstallViewer(const LibraryDeps& deps, const std::string& id);
Result<Json> JobAction(const LibraryDeps& deps, const std::string& id, const std::string& action);

// The catalogue's Romexis version with this package id.
Result<core::Package> packageByID(const LibraryDeps& deps, const std::string& id);
// Checks space, chooses folders, validates and appends the jobs in one transaction (duplicates
// are dropped silently), then wakes the worker.
Status addJobs(const LibraryDeps& deps, std::vector<core::Job> jobs);
// The same, answering for each job the id of the job that stands for it: its own, or that of
// the unfinished duplicate, which when stopped is queued again with the new job's package.
Result<std::vector<std::string>> queueJobs(const LibraryDeps& deps, std::vector<core::Job> jobs);

}  // namespace kestrova

#pragma once
// Ownership markers: `.ks-artifact.json` beside every stored download and `.ks-job.json` in
// every job's work folder. Nothing in a data folder is the library's own unless a marker proves
// it; these are the rules for writing markers and telling where a job's result lies.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/model.h"

namespace kestrova {

inline constexpr std::string_view kArtifactMarkerName = ".ks-artifact.json";
inline constexpr std::string_view kJobMarkerName = ".ks-job.json";
inline constexpr std::string_view kTempFolderName = ".tmp";
inline constexpr std::string_view kPatientsFolderName = "Patients";
inline constexpr std::string_view kViewersFolderName = "Viewers";
inline constexpr std::string_view kPartialFileName = "download.part";
inline constexpr std::string_view kStageFolderName = "stage";

inline constexpr std::string_view kBadQueueRecordText = "Повреждена запись очереди";

struct Artifact {
  core::Job job;  // as it was when the result was staged
  core::Time createdAt;
  std::string dcm;         // CT: relative to the result folder
  std::string txt;         // CT: relative to the result folder
  std::string attachment;  // the stored name of a single file, or "folder"

  bool operator==(const Artifact&) const = default;
};

Json ToJson(const Artifact& a);
// Fails when the bytes are not a JSON object.
Result<Artifact> DecodeArtifact(std::string_view bytes);

// The library entry of `job`'s result in `location`, as its marker describes it.
core::Study StudyFromArtifact(const core::Job& job, const Artifact& marker, const std::filesystem::path& location);

// In a CT folder while a download is merged into the saves of an online viewing, or was
// interrupted doing so.
inline constexpr const char* kMergeMarker = ".ks-ct-merge.json";

// The proof rule: the marker's job is this job's result (owner, file, record, kind, package hash).
bool ProvesJob(const Artifact& marker, const core::Job& job);

// Every job stored in the library or written as a job marker passes this.
bool validJob(const core::Job& job);

// Where the job's result lies (under the job's root).
std::filesystem::path artifactPath(const core::Job& job);
// root/.tmp/<job id>.
std::filesystem::path jobWorkFolder(const core::Job& job);

// folder/.ks-artifact.json, refused when anything already stands there (an archive entry).
Status writeArtifact(const std::filesystem::path& folder, const Artifact& artifact);
// folder/.ks-job.json for a valid job.
Status writeJobMarker(const std::filesystem::path& folder, const core::Job& job);
// Reads a job marker; fails when missing or not a JSON object.
Result<core::Job> readJobMarker(const std::filesystem::path& folder);

}  // namespace kestrova

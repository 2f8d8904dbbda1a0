/*
 * Turns job results and queued jobs into JSON markers and back, decides whether a marker proves a
 * job, and computes the paths where results and work folders lie. Decoding insists only on a JSON
 * object, so fields may come back at their defaults, and ProvesJob or validJob has to judge the
 * content. The runner writes the job marker into the work folder first, then the artifact marker
 * into the finished stage, which is moved into place afterwards. Nothing is kept between calls:
 * each path follows from the job's own fields.
 */
#include "app/library/markers.h"

#include <algorithm>
#include <cctype>

#include "app/library/folder_names.h"
#include "app/library/job_marker.h"
#include "core/archive.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"

namespace kestrova {
namespace fs = std::filesystem;

// Empty names are left out, and DecodeArtifact reads a missing key back as an empty string, so the
// round trip holds.
Json ToJson(const Artifact& a) {
  Json j = Json::object();
  j["job"] = core::ToJson(a.job);
  j["createdAt"] = core::ToJson(a.createdAt);
  if (!a.dcm.empty()) j["dcm"] = a.dcm;
  if (!a.txt.empty()) j["txt"] = a.txt;
  if (!a.attachment.empty()) j["attachment"] = a.attachment;
  return j;
}

namespace {

// A marker's bytes as a JSON object.
Result<Json> markerObject(std::string_view bytes) {
  // Broken syntax throws and becomes an Error here; well-formed JSON of another shape, such as []
  // or 3, is caught by the object test below.
  Json j;
  try {
    j = Json::parse(bytes);
  } catch (const std::exception& e) {
    return Fail(Error::Invalid(std::string("Служебный файл повреждён: ") + e.what()));
  }
  if (!j.is_object()) return Fail(Error::Invalid("Служебный файл повреждён"));
  return j;
}

}  // namespace

Result<Artifact> DecodeArtifact(std::string_view bytes) {
  auto parsed = markerObject(bytes);
  if (!parsed) return Fail(std::move(parsed.error()));
  const Json& j = *parsed;
  Artifact a;
  if (auto it = j.find("job"); it != j.end()) core::FromJson(*it, a.job);
  if (auto it = j.find("createdAt"); it != j.end()) core::FromJson(*it, a.createdAt);
  // A value that is not a string counts as missing, so it leaves the field empty instead of
  // throwing.
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("dcm", a.dcm);
  text("txt", a.txt);
  text("attachment", a.attachment);
  return a;
}

Result<core::Job> DecodeJobMarker(std::string_view bytes) {
  auto j = markerObject(bytes);
  if (!j) return Fail(std::move(j.error()));
  core::Job job;
  core::FromJson(*j, job);
  return job;
}

core::Study StudyFromArtifact(const core::Job& job, const Artifact& marker, const fs::path& location) {
  core::Study s;
  s.key = core::StudyKey(job.owner, job.fileId, job.package.sha256);
  s.owner = job.owner;
  s.fileId = job.fileId;
  s.record = job.record;
  s.revision = job.package.sha256;
  s.path = core::Utf8Of(location);
  s.bytes = job.package.expanded;
  s.downloadedAt = marker.createdAt;
  s.attachment = marker.attachment;
  // Both fields are set together or not at all; a study of the older layout keeps them empty.
  if (!job.recordFolder.empty()) {
    s.recordFolder = job.recordFolder;
    s.dataRoot = job.root;
  }
  // The marker holds paths relative to the result folder, so they are joined to the location:
  // "a/1.dcm" in /d/x gives /d/x/a/1.dcm.
  if (!marker.dcm.empty()) s.dcm = core::Utf8Of(location / core::PathFromUtf8(marker.dcm));
  if (!marker.txt.empty()) s.txt = core::Utf8Of(location / core::PathFromUtf8(marker.txt));
  return s;
}

// The job's id, root and folder names are not compared, so a marker left by an earlier job still
// proves a new job for the same package.
bool ProvesJob(const Artifact& marker, const core::Job& job) {
  const core::Job& m = marker.job;
  return m.owner == job.owner && m.fileId == job.fileId && m.record.id == job.record.id && m.kind == job.kind &&
         m.package.sha256 == job.package.sha256;
}

// A viewer folder is accepted only for viewer jobs and a record folder only for the others, so a
// job with both fails.
bool validJob(const core::Job& job) {
  const bool viewer = job.kind == "viewer";
  if (!job.viewerFolder.empty() && !(viewer && validViewerFolder(job.viewerFolder, job.package))) return false;
  if (!job.recordFolder.empty() && !(!viewer && validRecordFolder(job.recordFolder, job.record.id))) return false;
  if (job.reinstall && !viewer) return false;
  if (!core::IsHexID(job.id)) return false;
  if (!core::ValidAccountKey(job.owner)) return false;
  if (!core::ValidPackageHash(job.package.sha256)) return false;
  // Result and work paths are built on the root; a relative one would depend on the current
  // directory.
  if (job.root.empty() || !core::PathFromUtf8(job.root).is_absolute()) return false;
  if (viewer) return job.package.id == job.package.sha256;
  return job.fileId > 0 && job.record.id > 0 && (job.kind == "ct" || job.kind == "attachment");
}

// Expects a job that passes validJob, as nothing is checked here. Without a record folder, record
// 12 and file 7 give Patients/<owner>/12/7/<hash>.
fs::path artifactPath(const core::Job& job) {
  const fs::path root = core::PathFromUtf8(job.root);
  if (job.kind == "viewer")
    return root / core::PathFromUtf8(kViewersFolderName) /
           core::PathFromUtf8(job.viewerFolder.empty() ? job.package.id : job.viewerFolder);
  const fs::path owner = root / core::PathFromUtf8(kPatientsFolderName) / core::PathFromUtf8(job.owner);
  if (job.recordFolder.empty())
    return owner / core::PathFromUtf8(std::to_string(job.record.id)) / core::PathFromUtf8(std::to_string(job.fileId)) /
           core::PathFromUtf8(job.package.sha256);
  const fs::path folder = owner / core::PathFromUtf8(job.recordFolder);
  // This is the record folder itself, shared with other results, so it must not be moved or
  // removed as if it belonged to this job.
  if (job.kind == "attachment" && job.package.adapter.starts_with("file-")) return folder;
  if (job.kind == "attachment")
    return folder / core::PathFromUtf8(std::string(kFilesFolderPrefix) + std::to_string(job.fileId));
  return folder / core::PathFromUtf8(std::string(kCTFolderPrefix) + std::to_string(job.fileId));
}

fs::path jobWorkFolder(const core::Job& job) {
  return core::PathFromUtf8(job.root) / core::PathFromUtf8(kTempFolderName) / core::PathFromUtf8(job.id);
}

Status writeArtifact(const fs::path& folder, const Artifact& artifact) {
  const fs::path marker = folder / core::PathFromUtf8(kArtifactMarkerName);
  // A failed lookup stops the write too: the marker goes only where the name is known to be free.
  auto st = core::Fs().EntryStatus(marker);
  if (!st) return Fail(std::move(st.error()));
  if (st->exists) return Fail(Error::Invalid("В архиве используется служебное имя Kestrova"));
  return core::AtomicWrite(marker, ToJson(artifact).dump(), 0600);
}

// An existing marker is no error here, since a retried job comes back to the same work folder.
Status writeJobMarker(const fs::path& folder, const core::Job& job) {
  if (!validJob(job)) return Fail(Error::Invalid(std::string(kBadQueueRecordText)));
  return core::AtomicWrite(folder / core::PathFromUtf8(kJobMarkerName), core::ToJson(job).dump(), 0600);
}

// The job is returned as decoded, without validJob, so a caller has to check it before relying on
// its paths.
Result<core::Job> readJobMarker(const fs::path& folder) {
  const fs::path path = folder / core::PathFromUtf8(kJobMarkerName);
  if (auto st = core::NoLinks(path); !st) return Fail(std::move(st.error()));
  auto bytes = core::ReadFile(path);
  if (!bytes) return Fail(std::move(bytes.error()));
  return DecodeJobMarker(*bytes);
}

}  // namespace kestrova

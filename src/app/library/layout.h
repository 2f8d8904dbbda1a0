#pragma once
// Where downloads live in a data folder: record and viewer folders, stored attachment names, marker
// places, the commit of a single file into a shared record folder, and deletions that prove
// a folder is the library's own before anything in it is removed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "app/library/folder_names.h"
#include "app/library/markers.h"
#include "core/error.h"
#include "core/model.h"

namespace kestrova {

// The record folder an online opening reserved for the job's owner and record under its root;
// empty when none.
using ReservedRecordFolderFunc = std::function<std::string(const core::Job&)>;
// The record folder for a job being queued: the one its record already uses, else a new name.
std::string chooseRecordFolder(const core::Library& library, const core::Job& job,
                               const ReservedRecordFolderFunc& reserved = {});
// The folder under Viewers for a new viewer job: an installed copy's own folder, else the
// version's name.
Result<std::string> chooseViewerFolder(const core::Library& library, const core::Job& job);

// A single-file attachment in a record folder (its marker is ".ks-file-<id>.json").
bool sharedAttachmentJob(const core::Job& job);
std::filesystem::path artifactMarker(const core::Job& job);
// The marker after its link test; a missing file fails with ErrorKind::NotFound.
Result<Artifact> readArtifactMarker(const std::filesystem::path& path);
// The stored name of a single-file package.
Result<std::string> attachmentFilename(const core::Job& job);
Result<std::filesystem::path> safeAttachmentPath(const std::filesystem::path& folder, const std::string& name);

Status commitSharedAttachment(const std::filesystem::path& stage, const core::Job& job);
bool studyPresent(const core::Study& study);
// The same from the study's path and attachment alone.
bool studyFilesPresent(const std::string& path, const std::string& attachment);
// Anything at all at the study's place, proven or not.
bool studyFilesLeft(const core::Study& study);
// True when nothing of the copy is left: no folder (or an empty one, removed here), or for a
// single file neither the file nor its marker.
Result<bool> studyFilesGone(const core::Study& study);
Status cleanupUncommittedAttachment(const core::Job& job);

// Deletion primitives. `progress` receives (done, total) counts of entries.
using RemoveProgress = std::function<void(std::int64_t done, std::int64_t total)>;
// The marked-up copies of an image attachment, removed before the image itself.
using RemoveImageCopiesFunc = std::function<Status(const core::Study& study)>;
// The removal of an imported study (refused until imports exist).
using RemoveImportedFunc = std::function<Status(const RemoveProgress&, const core::Study&)>;

Result<core::Study> resolveStudyLayout(const core::Study& study);
// The job rebuilt from a study with a record folder; nullopt for the older layout.
Result<std::optional<core::Job>> validateResolvedStudy(const core::Study& study);
Status removeResolvedStudy(const RemoveProgress& progress, const core::Study& study,
                           const RemoveImageCopiesFunc& removeImageCopies = {});
Status removeStudyFilesProgress(const RemoveProgress& progress, const core::Study& study,
                                const RemoveImportedFunc& removeImported = {},
                                const RemoveImageCopiesFunc& removeImageCopies = {});
Status removeStudyTree(const std::filesystem::path& boundary, const std::filesystem::path& folder,
                       const RemoveProgress& progress);

}  // namespace kestrova

#include "app/online/ct_reservation.h"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "app/library/markers.h"
#include "app/shell/patterns.h"
#include "app/library/layout.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMarkerLimit = 16 * 1024;

struct reservation {
  std::string owner;
  std::int64_t recordId = 0;
  std::int64_t fileId = 0;
};

// The folder's reservation marker, when it is free of links, readable and well formed.
std::optional<reservation> readReservation(const fs::path& folder) {
  const fs::path marker = folder / core::PathFromUtf8(kReservationMarker);
  if (!core::NoLinks(marker)) return std::nullopt;
  auto st = core::Fs().EntryStatus(marker);
  if (!st || !st->exists || st->isDir || st->size > kMarkerLimit) return std::nullopt;
  auto text = core::Fs().ReadFile(marker);
  if (!text || text->size() > kMarkerLimit) return std::nullopt;
  const Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto owner = j.find("owner");
  const auto record = j.find("recordId");
  const auto file = j.find("fileId");
  if (owner == j.end() || !owner->is_string() || record == j.end() || !record->is_number_integer() ||
      file == j.end() || !file->is_number_integer())
    return std::nullopt;
  return reservation{owner->get<std::string>(), record->get<std::int64_t>(), file->get<std::int64_t>()};
}

bool sameMergeJob(const Artifact& marker, const core::Job& job) { return ProvesJob(marker, job); }

struct planEntry {
  fs::path source;
  fs::path target;
  bool folder = false;
};

struct mergeWalk {
  const fs::path& stage;
  const fs::path& ct;
  bool resumed;
  std::vector<planEntry> plan;

  // The staging folder's entries below `folder`, names in lexical order, each folder before
  // its contents.
  Status walk(const fs::path& folder, const fs::path& relative) {
    auto names = core::Fs().List(folder);
    if (!names) return Fail(std::move(names.error()));
    for (const auto& name : *names) {
      const fs::path rel = relative / name;
      if (relative.empty()) {
        const std::string top = core::Utf8Of(name);
        if (top == kArtifactMarkerName) continue;
        if (top == kReservationMarker || top == kMergeMarker) return Fail(Error::Invalid(kReservedNameInArchiveText));
      }
      if (auto st = add(folder / name, rel); !st) return st;
      if (plan.back().folder)
        if (auto st = walk(folder / name, rel); !st) return st;
    }
    return Ok();
  }

  Status add(const fs::path& source, const fs::path& rel) {
    const fs::path target = ct / rel;
    if (!core::Within(ct, target)) return Fail(Error::Invalid(kBadCTPathText));
    if (auto st = core::NoLinks(source); !st) return st;
    if (auto st = core::NoLinks(target); !st) return st;
    auto from = core::Fs().EntryStatus(source);
    if (!from) return Fail(std::move(from.error()));
    auto there = core::Fs().EntryStatus(target);
    if (!there) return Fail(std::move(there.error()));
    if (there->exists) {
      // Only a resumed merge may meet its own earlier moves, and only as identical copies.
      const bool differs = !resumed || from->isDir != there->isDir || there->isSymlink || there->isReparse ||
                           (!from->isDir && !sameCTFile(source, target));
      if (differs) return Fail(Error(kCTFileDiffersText));
    }
    plan.push_back({source, target, from->isDir});
    return Ok();
  }
};

// A folder's entries, less the temporary files that a kill between a marker's write and its
// rename left behind (`leftovers`), which the caller removes once it takes the folder: only the
// launch (one at a time) and the merge (one CT job at a time) write markers here.
struct folderEntries {
  std::vector<fs::path> names;
  std::vector<fs::path> leftovers;
};

Result<folderEntries> listFolder(const fs::path& folder) {
  auto names = core::Fs().List(folder);
  if (!names) return Fail(std::move(names.error()));
  folderEntries out;
  for (const auto& name : *names) {
    bool leftover = false;
    if (core::AtomicWriteLeftoverName(core::Utf8Of(name))) {
      auto st = core::Fs().EntryStatus(folder / name);
      if (!st) return Fail(std::move(st.error()));
      leftover = st->exists && st->isRegular && !st->isSymlink && !st->isReparse;
    }
    (leftover ? out.leftovers : out.names).push_back(name);
  }
  return out;
}

Status removeLeftovers(const fs::path& folder, const folderEntries& entries) {
  for (const auto& name : entries.leftovers)
    if (auto removed = core::RemoveAtomicWriteLeftover(folder / name); !removed) return Fail(std::move(removed.error()));
  return Ok();
}

// A fresh merge finds only the reservation marker and saves in the folder.
Status onlySaves(const fs::path& ct) {
  auto entries = listFolder(ct);
  if (!entries) return Fail(std::move(entries.error()));
  for (const auto& name : entries->names) {
    if (core::Utf8Of(name) == kReservationMarker) continue;
    auto st = core::Fs().EntryStatus(ct / name);
    if (!st) return Fail(std::move(st.error()));
    const bool file = st->exists && !st->isDir && !st->isSymlink && !st->isReparse;
    if (!file || !WholeMatch(onlineSaveNamePattern(), core::Utf8Of(name)))
      return Fail(Error(kCTFolderHasOtherFilesText));
  }
  return removeLeftovers(ct, *entries);
}

Status carryOut(const std::vector<planEntry>& plan, bool resumed) {
  for (const auto& e : plan) {
    if (e.folder) {
      if (auto st = core::Fs().CreateFolders(e.target, 0700); !st) return st;
      continue;
    }
    auto there = core::Fs().EntryStatus(e.target);
    if (!there) return Fail(std::move(there.error()));
    if (there->exists) {
      if (resumed && !there->isDir && sameCTFile(e.source, e.target)) continue;
      return Fail(Error(kCTFileChangedText));
    }
    if (auto st = core::MoveNew(e.source, e.target); !st) return st;
  }
  return Ok();
}

}  // namespace

bool reservedOnlineCT(const fs::path& folder, const std::string& owner, std::int64_t recordId, std::int64_t fileId) {
  const auto r = readReservation(folder);
  return r && r->owner == owner && r->recordId == recordId && r->fileId == fileId;
}

bool reservedOnlineCT(const core::Job& job) {
  return job.kind == "ct" && reservedOnlineCT(artifactPath(job), job.owner, job.record.id, job.fileId);
}

Status reserveOnlineCT(const fs::path& folder, const std::string& owner, std::int64_t recordId, std::int64_t fileId) {
  // Only a real owner, record and file, and an absolute folder.
  if (!WholeMatch(accountKeyPattern(), owner) || recordId <= 0 || fileId <= 0 || !folder.is_absolute())
    return Fail(Error(kBadCTFolderText, ErrorKind::Invalid));
  if (auto st = core::NoLinks(folder); !st) return st;
  // Already reserved for the same file: a second launch reuses it.
  if (reservedOnlineCT(folder, owner, recordId, fileId)) return Ok();
  // A folder that holds anything is someone else's.
  auto there = core::Fs().EntryStatus(folder);
  if (!there) return Fail(std::move(there.error()));
  if (there->exists) {
    auto entries = listFolder(folder);
    if (!entries) return Fail(std::move(entries.error()));
    if (!entries->names.empty()) return Fail(Error(kCTFolderTakenText));
    if (auto st = removeLeftovers(folder, *entries); !st) return st;
  }
  if (auto st = core::Fs().CreateFolders(folder, 0700); !st) return st;
  const Json marker{{"owner", owner}, {"recordId", recordId}, {"fileId", fileId}};
  return core::AtomicWrite(folder / core::PathFromUtf8(kReservationMarker), marker.dump(), 0600);
}

std::string reservedOnlineRecordFolder(const core::Job& job) {
  const fs::path patients =
      core::PathFromUtf8(job.root) / core::PathFromUtf8(kPatientsFolderName) / core::PathFromUtf8(job.owner);
  if (job.root.empty() || !core::NoLinks(patients)) return {};
  auto records = core::Fs().List(patients);
  if (!records) return {};
  for (const auto& name : *records) {
    if (!validRecordFolder(core::Utf8Of(name), job.record.id)) continue;
    auto cts = core::Fs().List(patients / name);
    if (!cts) continue;
    for (const auto& ct : *cts) {
      const auto r = readReservation(patients / name / ct);
      if (r && r->owner == job.owner && r->recordId == job.record.id && r->fileId > 0 &&
          core::Utf8Of(ct) == std::string(kCTFolderPrefix) + std::to_string(r->fileId))
        return core::Utf8Of(name);
    }
  }
  return {};
}

bool sameCTFile(const fs::path& a, const fs::path& b) {
  const auto x = core::HashFile(Context::Background(), a);
  if (!x) return false;
  const auto y = core::HashFile(Context::Background(), b);
  return y && x->bytes == y->bytes && x->sha256 == y->sha256;
}

Status commitCTWithOnlineSaves(const fs::path& stage, const core::Job& job) {
  const fs::path ct = artifactPath(job);
  // The folder must still be reserved for this job's file, and the stage must be this job's.
  if (!reservedOnlineCT(ct, job.owner, job.record.id, job.fileId)) return Fail(Error(kSavesFolderUnconfirmedText));
  auto staged = readArtifactMarker(stage / core::PathFromUtf8(kArtifactMarkerName));
  if (!staged || !sameMergeJob(*staged, job)) return Fail(Error(kStagedCTUnconfirmedText));
  // A merge marker of this job means an interrupted merge to resume; any other one refuses.
  const fs::path mergeMarker = ct / core::PathFromUtf8(kMergeMarker);
  if (auto st = core::NoLinks(mergeMarker); !st) return st;
  bool resumed = false;
  if (auto earlier = readArtifactMarker(mergeMarker); earlier) {
    if (!sameMergeJob(*earlier, job)) return Fail(Error(kOtherMergeText));
    resumed = true;
  } else if (!earlier.error().Is(ErrorKind::NotFound)) {
    return Fail(Error(kOtherMergeText));
  }
  // A fresh merge finds nothing but saves in the folder.
  if (!resumed)
    if (auto st = onlySaves(ct); !st) return st;
  // Every staged file is planned (and checked against what stands there) before anything moves.
  mergeWalk walk{stage, ct, resumed, {}};
  if (auto st = walk.walk(stage, {}); !st) return st;
  // From here on an interruption leaves the marker, and the same job resumes.
  if (!resumed)
    if (auto st = core::AtomicWrite(mergeMarker, ToJson(*staged).dump(), 0600); !st) return st;
  if (auto st = carryOut(walk.plan, resumed); !st) return st;
  // The ownership marker last: until it arrives the folder is no library copy.
  if (auto st =
          core::MoveNew(stage / core::PathFromUtf8(kArtifactMarkerName), ct / core::PathFromUtf8(kArtifactMarkerName));
      !st)
    return st;
  // The artifact marker is in place; a merge marker that stays proves the same job at the next start.
  (void)core::Fs().Remove(mergeMarker);
  return Ok();
}

}  // namespace kestrova

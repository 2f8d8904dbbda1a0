#pragma once
// Installed viewer versions laid out on disk as an install leaves them, for the version-folder,
// reinstall and removal tests.
#include <filesystem>
#include <string>

#include "app/library/markers.h"
#include "app/viewer/folders.h"
#include "app/library/job_fixture.h"
#include "platform/process.h"

namespace kestrova::test {

// A viewer job of `version` whose result lands in `folder` under data/Viewers ("" for the
// package id).
inline core::Job ViewerJob(const std::filesystem::path& data, const std::string& version, bool hashNamed = false) {
  core::Job j = SampleJob(data, "viewer", 0, "");
  j.package.sha256 = core::Sha256Hex("viewer package " + version);
  j.package.id = j.package.sha256;
  j.package.version = version;
  j.fileId = 0;
  j.record = {};
  if (!hashNamed) j.viewerFolder = viewerFolderName(j.package);
  j.status = "done";
  return j;
}

// A viewer home with its marker at `folder`; `tag` marks which copy it is.
inline void WriteViewerCopy(const std::filesystem::path& folder, const core::Job& job, const std::string& tag = "old") {
  WriteText(folder / "Romexis" / "RomexisViewer.jar", "jar " + tag);
  WriteText(folder / "Romexis" / "jre_x64" / "bin" / "javaw.exe", "exe");
  WriteText(folder / "Romexis" / "lib64" / "native.dll", "dll");
  ASSERT_TRUE(writeArtifact(folder, MarkerFor(job)));
}

// The job's copy in place and in the library.
inline core::InstalledViewer InstallViewerCopy(core::Store& store, const core::Job& job) {
  const std::filesystem::path folder = artifactPath(job);
  WriteViewerCopy(folder, job);
  core::InstalledViewer v{job.package, folder.string(), MarkerFor(job).createdAt};
  EXPECT_TRUE(store.Update([&](core::Library& lib) -> Status {
    lib.viewers.push_back(v);
    return Ok();
  }));
  return v;
}

// `running` names this package with a process that is alive (this test process).
inline void MarkRunning(core::Store& store, const std::string& packageId) {
  auto self = platform::CurrentProcess();
  ASSERT_TRUE(self);
  ASSERT_TRUE(store.Update([&](core::Library& lib) -> Status {
    lib.running = core::Running{self->pid, self->created, "study", packageId, {}, 0, 0, {}};
    return Ok();
  }));
}

}  // namespace kestrova::test

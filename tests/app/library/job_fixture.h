/*
 * Builds matching jobs, markers, library entries and a temporary library for tests that need a
 * download without performing one. `SampleJob` is the source: `MarkerFor` and `StudyOf` copy their
 * identity from the job they are given, so a file stored at its artifact path, its marker and its
 * entry agree. The builders write nothing to disk; tests place the files themselves.
 * `LibraryFixture` opens a real store, into which jobs and an account are put through the store's
 * own updates.
 */
#pragma once
// Jobs, markers and library fixtures shared by the download tests.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/library/markers.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/model.h"
#include "core/paths.h"
#include "core/store.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::test {

// `SampleJob` writes the folder name made from this name, birth date and default id as a literal,
// so the two must change together.
inline core::Record SampleRecord(std::int64_t id = 12) {
  core::Record r;
  r.id = id;
  r.name = "Иванов Иван";
  r.birth = "1980-01-02";
  return r;
}

inline core::Job SampleJob(const std::filesystem::path& root, std::string kind = "ct", std::int64_t fileId = 5,
                           std::string adapter = "ct-dcm-txt-v1") {
  core::Job j;
  // Random, so two jobs for one file are different jobs even though everything derived from the
  // file id is equal.
  j.id = core::RandomID();
  j.kind = std::move(kind);
  j.owner = "doctor-17";
  j.fileId = fileId;
  j.record = SampleRecord();
  // Computed from the file id and kind: a CT with id 5 hashes "package-5ct" every time. Equal
  // arguments therefore give equal packages and equal study keys.
  j.package.sha256 = core::Sha256Hex("package-" + std::to_string(fileId) + j.kind);
  j.package.id = j.kind == "viewer" ? j.package.sha256 : "pkg-" + std::to_string(fileId);
  j.package.adapter = std::move(adapter);
  j.package.bytes = 100;
  j.package.expanded = 200;
  j.root = core::Utf8Of(root);
  j.recordFolder = j.kind == "viewer" ? "" : "Иванов Иван_02.01.1980_Запись_12";
  j.status = "queued";
  j.createdAt = core::Time::At(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  return j;
}

inline Artifact MarkerFor(const core::Job& job, std::string attachment = {}) {
  Artifact a;
  a.job = job;
  a.createdAt = core::Time::At(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100)));
  // Relative to the artifact's folder. A test that needs the files has to write them at these
  // places.
  if (job.kind == "ct") {
    a.dcm = "study/ct.dcm";
    a.txt = "study/ct.txt";
  }
  a.attachment = std::move(attachment);
  return a;
}

// The library's entry of what `job` downloaded, where its download put it.
inline core::Study StudyOf(const core::Job& job, std::string attachment = {}) {
  core::Study s;
  s.key = core::StudyKey(job.owner, job.fileId, job.package.sha256);
  s.owner = job.owner;
  s.fileId = job.fileId;
  s.record = job.record;
  s.revision = job.package.sha256;
  // Taken from the same function the program uses, so the entry points to where the download would
  // have put the files.
  s.path = core::Utf8Of(artifactPath(job));
  s.dataRoot = job.root;
  s.recordFolder = job.recordFolder;
  s.attachment = std::move(attachment);
  return s;
}

// A library in `dir`/config/library.json whose data folder is `dir`/data.
struct LibraryFixture {
  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::unique_ptr<core::Store> store;

  LibraryFixture() {
    std::filesystem::create_directories(data);
    auto s = core::OpenStore(dir / "config" / "library.json", core::Utf8Of(data));
    EXPECT_TRUE(s) << s.error().Message();
    store = std::move(*s);
  }
  void SignIn(std::string kind = "doctor", std::int64_t id = 17) {
    (void)store->Update([&](core::Library& lib) -> Status {
      lib.account = core::Account{kind, id, "Врач", {}};
      return Ok();
    });
  }
  void AddJob(const core::Job& job) {
    ASSERT_TRUE(store->Update([&](core::Library& lib) -> Status {
      lib.jobs.push_back(job);
      return Ok();
    }));
  }
  // An unknown id marks the test as failed and returns an empty job, so the caller goes on without
  // an exception.
  core::Job Job(const std::string& id) const {
    for (const auto& j : store->Snapshot().jobs)
      if (j.id == id) return j;
    ADD_FAILURE() << "no job " << id;
    return {};
  }
};

}  // namespace kestrova::test

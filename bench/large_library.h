#pragma once
// A large library as a clinic's years of use leave it, for the benchmarks at scale.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/model.h"
#include "core/paths.h"
#include "core/store.h"

namespace kestrova::bench {

inline core::Record SampleRecord(std::int64_t id) {
  core::Record r;
  r.id = id;
  r.name = fmt::format("Иванов Иван Иванович {}", id);
  r.phone = "+7 900 000-00-00";
  r.date = "2026-12-01";
  r.birth = "1980-05-04";
  r.doctor = "Петров Пётр Петрович";
  r.center = "Центр диагностики";
  r.direction = true;
  for (int f = 0; f < 3; ++f)
    r.files.push_back(core::File{.id = id * 10 + f, .recordId = id, .name = "КТ челюсти", .type = "zip",
                                 .size = 300'000'000, .ct = f == 0, .online = f == 0});
  r.services.push_back(core::Json{{"name", "КТ обеих челюстей"}, {"price", 3500}});
  r.contentTypes = {"ct", "pdf"};
  return r;
}

// `studies` studies of doctor-17 (one in ten shared with a clinic) and `jobs` finished CT jobs,
// their files under `data`, doctor-17 signed in (remembered).
inline core::Library LargeLibrary(int studies, int jobs, const std::string& data) {
  core::Library l = core::NewLibrary(data);
  l.settings.fontSize = 14;
  l.settings.remember = true;  // the sign-in stays at a start
  l.account = core::Account{.kind = "doctor", .id = 17, .name = "Врач", .capabilities = {{"lab", true}}};
  // A day ago, whole hours: recent enough that the start's pruning of the download history
  // keeps every job, as at a usual start.
  const auto when = core::Time::At(
      std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) - std::chrono::hours(24), 180);
  for (int i = 0; i < studies; ++i) {
    core::Study s;
    s.owner = "doctor-17";
    s.fileId = 100'000 + i;
    s.revision = std::string(64, 'a' + i % 6);
    s.key = core::StudyKey(s.owner, s.fileId, s.revision);
    s.record = SampleRecord(i);
    s.dataRoot = data;
    s.recordFolder = fmt::format("Иванов Иван {} 1980-05-04", i);
    s.path = fmt::format("{}/Patients/doctor-17/{}/CT {}", data, s.recordFolder, i);
    s.dcm = s.path + "/ct.dcm";
    s.txt = s.path + "/patient.txt";
    s.bytes = 400'000'000;
    s.downloadedAt = when;
    if (i % 10 == 0) s.access["clinic-5"] = core::StudyAccess{.record = s.record, .verifiedAt = when};
    l.studies.push_back(std::move(s));
  }
  for (int i = 0; i < jobs; ++i) {
    core::Job j;
    j.recordFolder = "Иванов";
    j.id = core::RandomID();
    j.kind = "ct";
    j.owner = "doctor-17";
    j.fileId = 200'000 + i;
    j.record = SampleRecord(i);
    j.package = core::Package{.id = std::string(64, 'b'), .version = "1", .sha256 = std::string(64, 'b'),
                              .bytes = 300'000'000, .expanded = 400'000'000,
                              .url = "https://example.invalid/download/1", .adapter = "ct-dcm-txt-v1"};
    j.root = data;
    j.status = "done";
    j.done = j.total = 400'000'000;
    j.createdAt = j.completedAt = when;
    l.jobs.push_back(std::move(j));
  }
  return l;
}

// LargeLibrary(studies, studies / 10) as the library file of the config folder under `dir`, its
// files under `data`; false, said on standard error, when it cannot be written.
inline bool WriteLargeLibrary(const std::filesystem::path& dir, int studies, const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(dir / "config");
  if (auto st = core::AtomicWrite(dir / "config" / "library.json",
                                  core::EncodeLibrary(LargeLibrary(studies, studies / 10, core::Utf8Of(data))));
      !st) {
    std::fprintf(stderr, "library: %s\n", st.error().Detail().c_str());
    return false;
  }
  return true;
}

}  // namespace kestrova::bench

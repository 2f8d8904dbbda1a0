#pragma once
// The changes that the store crash test's child applies in a loop: change n sets every varying
// part of the library to a value derived from n, so a library that is neither state n nor
// state n + 1 shows a change half applied.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/model.h"
#include "core/store.h"

namespace kestrova::test {

inline constexpr int kCrashStudies = 30;
inline constexpr int kCrashJobs = 10;

inline void ApplyCrashState(core::Library& l, std::int64_t n) {
  l.settings.defaultViewer = "v" + std::to_string(n);
  l.account = core::Account{.kind = "doctor", .id = n + 1, .name = "Врач " + std::to_string(n)};
  l.studies.resize(kCrashStudies);
  for (int i = 0; i < kCrashStudies; ++i) {
    auto& s = l.studies[i];
    s.key = "import-" + std::to_string(i);
    s.owner = "doctor-1";
    s.bytes = n * 1000 + i;
    s.path = "/data/Patients/doctor-1/" + std::string(40, 'x') + std::to_string(n);
    s.access.clear();
    s.access["clinic-" + std::to_string(n % 5 + 1)] = core::StudyAccess{
        .record = core::Record{.id = n, .name = "Пациент"},
        .verifiedAt = core::Time::At(core::Time::Point{} + std::chrono::seconds(n))};
  }
  l.jobs.resize(kCrashJobs);
  for (int i = 0; i < kCrashJobs; ++i) {
    auto& j = l.jobs[i];
    j.id = std::to_string(i);
    j.kind = "ct";
    j.status = "paused";
    j.done = n;
    j.total = n + i;
  }
  l.online.assign(static_cast<std::size_t>(n % 3), core::Running{.pid = static_cast<std::uint32_t>(n), .created = 1});
}

// The n of the last change applied, or -1.
inline std::int64_t CrashState(const core::Library& l) {
  const auto& v = l.settings.defaultViewer;
  if (v.size() < 2 || v[0] != 'v') return -1;
  return std::stoll(v.substr(1));
}

// Opens the store and applies change after change until killed, writing the number of each
// change to `out` once its Update has returned. Returns only on a failure (1).
inline int RunStoreCrashLoop(const std::filesystem::path& library, int out) {
  auto store = core::OpenStore(library, "/data");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Detail().c_str());
    return 1;
  }
  std::int64_t n = CrashState((*store)->Snapshot());
  for (;;) {
    ++n;
    auto st = (*store)->Update([n](core::Library& l) {
      ApplyCrashState(l, n);
      return core::Ok();
    });
    if (!st) {
      std::fprintf(stderr, "update: %s\n", st.error().Detail().c_str());
      return 1;
    }
    const std::string line = std::to_string(n) + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}

}  // namespace kestrova::test

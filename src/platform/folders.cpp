/*
 * Chooses the default data folder from facts already gathered, probes a folder by making a file in
 * it, tests a path against a list of roots, and starts the program that opens a file.
 */
#include "platform/folders.h"

#include <algorithm>

#include "core/file_system.h"
#include "core/paths.h"
#include "core/same_path.h"
#include "platform/process.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

fs::path ChooseDefaultDataDir(const DataDirFacts& facts) {
  for (const auto& v : facts.volumes) {
    // A volume whose free space is unknown is passed over even when it is writable.
    if (v.freeBytes && *v.freeBytes >= kDataVolumeMinFree && v.writable) return v.root / "Kestrova";
  }
  // An empty desktop path counts as none.
  if (facts.desktop && !facts.desktop->empty()) return *facts.desktop / "Kestrova";
  return facts.profile / "Desktop" / "Kestrova";
}

bool ProbeWritable(const fs::path& folder) {
  auto f = core::Fs().CreateUnique(folder, ".ks-access-");
  if (!f) return false;
  // Creation alone decides the answer: the results of Close and Remove are dropped.
  const fs::path probe = (*f)->Path();
  (void)(*f)->Close();
  (void)core::Fs().Remove(probe);
  return true;
}


bool CloudPathIn(std::string_view path, const std::vector<std::string>& roots) {
  if (path.empty()) return false;
  const fs::path p = core::PathFromUtf8(path);
  return std::ranges::any_of(roots, [&](const std::string& r) {
    return !r.empty() && (core::SamePath(p, core::PathFromUtf8(r)) || core::IsInside(p, core::PathFromUtf8(r)));
  });
}

Status detail::startOpener(const fs::path& opener, const fs::path& target) {
  auto p = Start(opener, target.parent_path(), {core::Utf8Of(target)});
  // An opener that hands the path on and ends at once has done its work.
  if (!p && p.error().Message() != kProcessEndedText) {
    return Fail(Error::Wrap(std::string(kOpenFailedText) + ": ", p.error()));
  }
  return Ok();
}

}  // namespace kestrova::platform

#include "app/shell/leftovers.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/markers.h"
#include "app/library/layout.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWriteTempPrefix = ".ks-write-";
constexpr std::string_view kImportWorkPrefix = "import-";

bool lowerHex(std::string_view s) {
  return s.size() == 32 && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The temporary file of a whole-file write: ".ks-write-" and a decimal number; or a second name
// the store gave library.json or its backup for a save: ".ks-write-" and 32 hex digits.
bool writeTempName(std::string_view n) {
  return core::AtomicWriteLeftoverName(n) || (n.starts_with(kWriteTempPrefix) && lowerHex(n.substr(kWriteTempPrefix.size())));
}

// A request of an online window: "online-", 32 lower-case hex digits, ".json".
bool onlineRequestName(std::string_view n) {
  return n.size() == 7 + 32 + 5 && n.starts_with("online-") && n.ends_with(".json") && lowerHex(n.substr(7, 32));
}

bool importWorkName(std::string_view n) {
  return n.starts_with(kImportWorkPrefix) && lowerHex(n.substr(kImportWorkPrefix.size()));
}

bool plainFile(const fs::path& p, core::FileStatus* out = nullptr) {
  auto st = core::Fs().EntryStatus(p);
  if (!st || !st->exists || !st->isRegular || st->isSymlink || st->isReparse) return false;
  if (out) *out = *st;
  return true;
}

void sweepConfigFolder(const fs::path& dir, std::chrono::system_clock::time_point now) {
  if (!core::NoLinks(dir)) return;
  auto names = core::Fs().List(dir);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string n = core::Utf8Of(name);
    if (!writeTempName(n) && !onlineRequestName(n)) continue;
    core::FileStatus st;
    if (!plainFile(dir / name, &st) || now - st.modified < kLeftoverAge) continue;
    // A leftover that cannot go now is tried again at the next start.
    (void)core::Fs().Remove(dir / name);
  }
}

// No import runs while the program starts, so every import work folder is a killed one's.
void sweepImportWork(const fs::path& dataFolder) {
  const fs::path tmp = dataFolder / core::PathFromUtf8(kTempFolderName);
  if (!core::NoLinks(tmp)) return;
  auto names = core::Fs().List(tmp);
  if (!names) return;
  for (const auto& name : *names) {
    if (!importWorkName(core::Utf8Of(name))) continue;
    const fs::path folder = tmp / name;
    auto st = core::Fs().EntryStatus(folder);
    if (!st || !st->isDir || st->isSymlink || st->isReparse) continue;
    // A leftover that cannot go now is tried again at the next start.
    (void)core::RemoveManaged(tmp, folder);
  }
}

// A folder of copies is made first and its marker written next: killed in between, it holds at
// most the marker's temporary file, and without a marker it would block the image for good.
void sweepUnmarkedCopies(const core::Study& study) {
  if (study.path.empty() || study.attachment.empty() || study.attachment == "folder") return;
  auto folder = safeAttachmentPath(core::PathFromUtf8(study.path), study.attachment + kImageEditsSuffix);
  if (!folder) return;
  auto st = core::Fs().EntryStatus(*folder);
  if (!st || !st->exists || !st->isDir || st->isSymlink || st->isReparse || !core::NoLinks(*folder)) return;
  auto names = core::Fs().List(*folder);
  if (!names) return;
  for (const auto& name : *names)
    if (!writeTempName(core::Utf8Of(name)) || !plainFile(*folder / name)) return;  // a marker, a copy, anything else
  for (const auto& name : *names)
    if (!core::Fs().Remove(*folder / name)) return;
  // A leftover that cannot go now is tried again at the next start.
  (void)core::Fs().Remove(*folder);
}

}  // namespace

void sweepLeftovers(const fs::path& configDir, const core::Library& library, std::chrono::system_clock::time_point now) {
  sweepConfigFolder(configDir, now);
  std::vector<fs::path> dataFolders;
  auto add = [&](const std::string& f) {
    if (f.empty() || !core::PathFromUtf8(f).is_absolute()) return;
    const fs::path p = core::PathFromUtf8(f).lexically_normal();
    if (std::ranges::find(dataFolders, p) == dataFolders.end()) dataFolders.push_back(p);
  };
  add(library.settings.dataDir);
  for (const auto& s : library.studies) add(s.dataRoot);
  for (const auto& j : library.jobs) add(j.root);
  for (const auto& f : dataFolders) sweepImportWork(f);
  for (const auto& s : library.studies) sweepUnmarkedCopies(s);
}

}  // namespace kestrova

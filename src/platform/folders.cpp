#include "platform/folders.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/file_system.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

fs::path ChooseDefaultDataDir(const DataDirFacts& facts) {
  for (const auto& v : facts.volumes) {
    if (v.freeBytes && *v.freeBytes >= kDataVolumeMinFree && v.writable) return v.root / "Kestrova";
  }
  if (facts.desktop && !facts.desktop->empty()) return *facts.desktop / "Kestrova";
  return facts.profile / "Desktop" / "Kestrova";
}

bool ProbeWritable(const fs::path& folder) {
  auto f = core::Fs().CreateUnique(folder, ".ks-access-");
  if (!f) return false;
  const fs::path probe = (*f)->Path();
  (void)(*f)->Close();
  (void)core::Fs().Remove(probe);
  return true;
}

namespace {
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}
}  // namespace

bool CloudPathIn(std::string_view path, const std::vector<std::string>& roots) {
  const std::string p = lower(path);
  for (const auto& r : roots) {
    if (r.empty()) continue;
    std::string root = lower(r);
    if (p == root) return true;
    if (p.size() > root.size() && p.starts_with(root) && (p[root.size()] == '/' || p[root.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrova::platform

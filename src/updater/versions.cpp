/*
 * Parses version text into four comparable numbers and judges an offered update against the
 * running version. Newer and WindowsVersion both parse through Version, so they accept exactly the
 * same texts, and ValidatePackage builds on Newer.
 */
#include "updater/versions.h"

#include <fmt/format.h>

#include <regex>

namespace kestrova::updater {

namespace {

// The pattern admits five digits, up to 99999, so Version checks this bound separately: 65535
// passes, 65536 is refused.
constexpr std::uint32_t kMaxNumber = 65535;
// One above kMaxNumber, so no accepted beta number can be mistaken for a release.
constexpr std::uint32_t kRelease = 65536;

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<ProgramVersion> Version(std::string_view text) {
  static const std::regex kPattern(
      R"(^(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})(?:-beta[. ]([1-9][0-9]{0,4}))?$)");
  // std::regex's $ also matches before a final line break in some modes; the text must be the
  // whole match, so a line break is refused outright.
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos)
    return Fail(Error::Invalid("Некорректная версия программы"));
  std::cmatch m;
  if (!std::regex_match(text.begin(), text.end(), m, kPattern))
    return Fail(Error::Invalid("Некорректная версия программы"));
  auto num = [&](int i) { return static_cast<std::uint32_t>(std::stoul(m[i].str())); };
  ProgramVersion v{num(1), num(2), num(3), m[4].matched ? num(4) : kRelease};
  if (v.major > kMaxNumber || v.minor > kMaxNumber || v.patch > kMaxNumber || (m[4].matched && v.fourth > kMaxNumber))
    return Fail(Error::Invalid("Версия слишком велика"));
  return v;
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = Version(a);
  auto vb = Version(b);
  // Text that does not parse gives false in either order, so false does not prove that b is at
  // least a.
  return va && vb && *va > *vb;
}

Result<std::string> WindowsVersion(std::string_view version) {
  auto v = Version(version);
  if (!v) return Fail(v.error());
  return fmt::format("{}.{}.{}.{}", v->major, v->minor, v->patch, v->fourth == kRelease ? 0u : v->fourth);
}

Status ValidatePackage(std::string_view runningVersion, const core::Package& p) {
  // An equal version is refused too, so the running build is never offered again.
  const bool ok = Newer(p.version, runningVersion) && p.adapter == kPackageAdapter && isLowerHex64(p.sha256) &&
                  p.id == p.sha256 && p.bytes >= kMinPackageBytes && p.bytes <= kMaxProgramBytes &&
                  p.url == "/api/desktop/v1/updates/" + p.id + "/content";
  if (!ok) return Fail(Error::Invalid("Некорректный или устаревший пакет обновления"));
  return {};
}

}  // namespace kestrova::updater

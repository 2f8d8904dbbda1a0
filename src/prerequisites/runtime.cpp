/*
 * Finds the web-view runtime's registered version and runs its installer. installedVersion reads
 * the user's hive before the machine's and lets validRuntimeVersion judge each value, so a
 * malformed entry for the user does not hide a valid one for the machine. installRuntime blocks
 * until the installer ends and does not check the registry; prepare in run.cpp does that
 * afterwards.
 */
#include "prerequisites/runtime.h"

#include <fmt/format.h>

#include "platform/process.h"

namespace kestrova::prerequisites {

namespace {

constexpr std::string_view kInstallFailedText = "установка WebView2 не завершена: ";
constexpr int kRestartNeeded = 3010;

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool validRuntimeVersion(std::string_view pv) {
  int parts = 0;
  // The bound is <= so that a trailing dot leaves one more, empty part to refuse: "1.2.3." fails
  // at start 6, while "120.0.2210.91" ends the loop with parts at 4.
  for (std::size_t start = 0; start <= pv.size(); ++parts) {
    std::size_t dot = pv.find('.', start);
    if (dot == std::string_view::npos) dot = pv.size();
    const std::string_view part = pv.substr(start, dot - start);
    // digits refuses an empty part first, so front() has a character to read.
    if (!digits(part) || (parts == 0 && part.front() == '0')) return false;
    start = dot + 1;
  }
  return parts == 4;
}

Result<std::string> installedVersion(platform::Registry& registry, std::string_view key) {
  bool failed = false;
  for (const auto hive : {platform::Hive::CurrentUser, platform::Hive::LocalMachine}) {
    auto pv = registry.ReadString(hive, key, "pv", platform::RegistryView::Bits32);
    if (!pv) {
      failed = true;
      continue;
    }
    if (*pv && validRuntimeVersion(**pv)) return **pv;
  }
  if (failed) return Fail(Error(std::string(kRegistryUnreadableText)));
  return std::string();
}

Status installRuntime(const std::filesystem::path& installer) {
  platform::StartOptions o;
  o.program = installer;
  o.args = {"/silent", "/install"};
  o.workingFolder = installer.parent_path();
  o.hideWindow = true;
  auto child = platform::Start(o);
  if (!child) return Fail(Error::Wrap(std::string(kInstallFailedText), std::move(child.error())));
  const int code = child->Wait();
  if (code == 0 || code == kRestartNeeded) return Ok();
  // Windows codes such as 0x80070005 read as negative numbers.
  const std::string shown = code >= 0 ? std::to_string(code) : fmt::format("0x{:08X}", static_cast<unsigned>(code));
  // For example, -2147024891 is shown as 0x80070005, while 5 stays 5.
  return Fail(Error(std::string(kInstallFailedText) + "программа установки завершилась с кодом " + shown));
}

}  // namespace kestrova::prerequisites

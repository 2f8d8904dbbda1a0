/*
 * Works out the user's standard folders and opens paths with the desktop's opener. Environment
 * values come first, then user-dirs.dirs for the desktop and downloads, then fixed names under the
 * home folder; HomeDir itself falls back to the password database. Nothing is cached, so a call
 * sees the environment as it is then.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/folders.h"
#include "platform/process.h"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // The XDG rules ignore relative values.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// One entry of user-dirs.dirs, such as XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute path.
std::optional<fs::path> userDir(const fs::path& home, std::string_view name) {
  const fs::path config = absoluteEnv("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  // The scan goes on after a match, so the last usable entry wins; a missing file yields no lines
  // and leaves this empty.
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    const std::string key = std::string(name) + "=";
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    if (l.size() < 2 || l.front() != '"') continue;
    const auto end = l.find('"', 1);
    if (end == std::string_view::npos) continue;
    std::string_view value = l.substr(1, end - 1);
    if (value.starts_with("$HOME")) {
      value.remove_prefix(5);
      // $HOMEWORK/x would name another variable, so only a slash or the end may follow $HOME.
      if (!value.empty() && value.front() != '/') continue;
      while (!value.empty() && value.front() == '/') value.remove_prefix(1);
      // For $HOME/Desktop the value is now Desktop; with its slash kept, the path join would drop
      // home and give /Desktop.
      found = value.empty() ? home : home / fs::path(value);
    } else if (value.starts_with("/")) {
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace

Result<fs::path> HomeDir() {
  if (auto home = absoluteEnv("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* out = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
  // getpwuid_r returns its error code directly; a user without an entry gives 0 and a null out,
  // reported here as ENOENT.
  if (rc != 0 || out == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    return Fail(Error::System("getpwuid_r", rc != 0 ? rc : ENOENT, std::string(kNoHomeText)));
  }
  return fs::path(pw.pw_dir);
}

// Lands under the XDG data folder, not the config one: XDG_DATA_HOME=/data gives /data/Kestrova,
// without needing a home folder.
Result<fs::path> ConfigDir() {
  if (auto data = absoluteEnv("XDG_DATA_HOME")) return *data / "Kestrova";
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return *home / ".local" / "share" / "Kestrova";
}

Result<fs::path> Desktop() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  if (auto d = userDir(*home, "XDG_DESKTOP_DIR")) return *d;
  return *home / "Desktop";
}

Result<fs::path> Downloads() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  if (auto d = userDir(*home, "XDG_DOWNLOAD_DIR")) return *d;
  return *home / "Downloads";
}

fs::path DefaultDataDir() {
  // No second drive here: the desktop rule decides.
  DataDirFacts facts;
  if (auto d = Desktop()) facts.desktop = *d;
  if (auto h = HomeDir()) facts.profile = *h;
  return ChooseDefaultDataDir(facts);
}

bool CloudPath(const fs::path& path) {
  std::vector<std::string> roots;
  for (const char* name : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
    if (const char* v = std::getenv(name)) roots.emplace_back(v);
  }
  return CloudPathIn(path.string(), roots);
}

Status OpenPath(const fs::path& path, const OpenPathOptions& options) {
  const fs::path opener = options.opener.empty() ? FindProgram("xdg-open") : options.opener;
  if (opener.empty()) return Fail(Error(std::string(kNoOpenerText)));
  std::error_code ec;
  // An absolute target does not depend on the opener's working folder, and its leading slash keeps
  // a name such as -x from reading as an option.
  const fs::path target = fs::absolute(path, ec);
  if (ec) return Fail(Error::System("absolute", ec.value(), std::string(kOpenFailedText)));
  return detail::startOpener(opener, target);
}

}  // namespace kestrova::platform

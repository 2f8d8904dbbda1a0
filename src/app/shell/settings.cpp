// The settings operations: all settings at once, the text size, remember, the data-folder dialog
// and the desktop fallback for the data folder.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "app/shell/app.h"
#include "app/shell/features.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/same_path.h"
#include "platform/folders.h"
#include "platform/registry.h"

namespace kestrova {

namespace {

constexpr const char* kFontSizeText = "Размер текста должен быть от 12 до 18 px";

// Both ends are allowed: 12 and 18 pass, 11 and 19 do not.
bool validFontSize(int size) { return size >= 12 && size <= 18; }

// "D:" of "D:\..." (also written with "/"), else the path's own root name.
std::string volumeName(const std::string& text) {
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') return text.substr(0, 2);
  return core::Utf8Of(core::PathFromUtf8(text).root_name());
}

// Strips slashes of both kinds from the ends and compares the rest with the volume name: "D:\"
// leaves "D:" and is a root, "D:\KT" is not. An empty text and "/" both leave nothing and have no
// volume, so they count as roots too.
bool driveRoot(const std::string& text) {
  const auto first = text.find_first_not_of("/\\");
  const auto last = text.find_last_not_of("/\\");
  const std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  return trimmed == volumeName(text);
}

// Creates `folder` and its missing parents, each owner-only.
Status makeDataDir(const std::filesystem::path& folder) {
  // Collected from the deepest folder upwards and created in reverse. If only /a exists, /a/b/c
  // gives the list c, b, and b is made first.
  std::vector<std::filesystem::path> missing;
  auto missingAt = [](const std::filesystem::path& p) {
    auto st = core::Fs().EntryStatus(p);
    return !st || !st->exists;
  };
  for (auto p = folder; !p.empty() && missingAt(p); p = p.parent_path()) {
    missing.push_back(p);
    // The parent of a root is the root itself, so without this break a missing root would loop
    // forever.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // One made meanwhile is fine: what stands there is checked below.
    if (auto made = core::Fs().CreateFolder(*it, 0700); !made && made.error().Errno() != EEXIST)
      return Fail(Error::System(made.error(), "Не удалось создать папку " + it->string()));
  }
  // EEXIST was tolerated above, so a plain file may stand at this path; only a directory passes.
  if (auto st = core::Fs().EntryStatus(folder); !st || !st->isDir)
    return Fail(Error::System("mkdir", ENOTDIR, "Не удалось создать папку " + core::Utf8Of(folder)));
  return Ok();
}

// Proves that files can be created and removed in the folder before the settings point to it. The
// random name keeps the probe from touching an existing file.
Status probeDataDir(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / core::PathFromUtf8(".ks-check-" + core::RandomID());
  if (auto s = core::AtomicWrite(probe, "", 0600); !s) return s;
  // A probe that has already vanished counts as removed.
  if (auto removed = core::Fs().Remove(probe); !removed && removed.error().Errno() != ENOENT)
    return Fail(Error::System(removed.error(), "Не удалось удалить пробный файл " + core::Utf8Of(probe)));
  return Ok();
}

bool installed(const core::Library& l, const std::string& id) {
  return std::any_of(l.viewers.begin(), l.viewers.end(), [&](const core::InstalledViewer& v) { return v.package.id == id; });
}

}  // namespace

// Checks the input, then prepares the folder, then stores the settings, and only after that
// applies their effects outside the library. A refusal before the store update leaves the stored
// settings as they were.
Result<Json> App::SaveSettings(const Json& given) {
  auto run = [&]() -> Result<Json> {
    core::Settings want;
    try {
      core::FromJson(given, want);
    } catch (const std::exception&) {
      return Fail(Error::Invalid("Неверные настройки"));
    }
    const core::Library snap = store->Snapshot();
    // Only a change of data folder requires idle discs; the same folder lets a theme or text size
    // be saved during a disc operation.
    if (!core::SamePath(core::PathFromUtf8(want.dataDir), core::PathFromUtf8(snap.settings.dataDir)))
      if (auto s = seams->discIdle(); !s) return Fail(s.error());
    if (want.theme != "light" && want.theme != "dark" && want.theme != "kestrova") return Fail(Error("Неизвестная тема"));
    // Zero means no size was given: the stored one is kept, or 14 is used if the stored one is out
    // of range itself.
    if (want.fontSize == 0) want.fontSize = validFontSize(snap.settings.fontSize) ? snap.settings.fontSize : 14;
    if (!validFontSize(want.fontSize)) return Fail(Error(kFontSizeText));
    // Tested on the raw text first, because on Windows absolute() would turn a bare "D:" into that
    // drive's current folder and hide the root.
    if (driveRoot(want.dataDir)) return Fail(Error("Выберите отдельную папку, не корень диска"));
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(core::PathFromUtf8(want.dataDir), ec).lexically_normal();
    // A trailing separator leaves an empty file name after normalising; going to the parent makes
    // "D:\KT\" and "D:\KT" the same folder.
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    if (ec) return Fail(Error::System("absolute", ec.value(), "Не удалось определить папку " + want.dataDir));
    // Tested again because normalising can produce a root: "D:\KT\.." becomes "D:\".
    if (driveRoot(core::Utf8Of(folder))) return Fail(Error("Выберите отдельную папку, не корень диска"));
    // Links are refused before anything is created or written along the path.
    if (auto s = core::NoLinks(folder); !s) return Fail(s.error());
    if (auto s = makeDataDir(folder); !s) return Fail(s.error());
    if (auto s = probeDataDir(folder); !s) return Fail(s.error());
    if (!want.defaultViewer.empty() && !installed(snap, want.defaultViewer))
      return Fail(Error("Выберите установленную версию"));
    want.dataDir = core::Utf8Of(folder);
    // The viewer is checked again inside the update, since it may have been removed, or its
    // removal begun, after the snapshot was taken.
    auto changed = store->Update([&](core::Library& l) -> Status {
      if (!want.defaultViewer.empty()) {
        const bool removing = l.viewerRemoval && l.viewerRemoval->status != "done" &&
                              l.viewerRemoval->package.id == want.defaultViewer;
        if (!installed(l, want.defaultViewer) || removing)
          return Fail(Error("Выберите доступную установленную версию"));
      }
      // The stored reminder flag wins over the one the page sent, so this operation cannot change
      // it.
      want.hideViewerReminder = l.settings.hideViewerReminder;
      l.settings = want;
      return Ok();
    });
    if (!changed) return Fail(changed.error());
    // The folder is remembered only once the library has accepted it; a callback in the options
    // replaces the platform's own way.
    if (signInOptions.rememberDataDir)
      signInOptions.rememberDataDir(folder, want.explicitDataDir);
    else
      platform::RememberDataDir(folder, want.explicitDataDir);
    if (setDarkFrame) setDarkFrame(want.theme == "dark");
    // A failure to save the sign-in is held back until after emit, because the other settings are
    // already stored and the page must see them.
    Status saved = Ok();
    if (want.remember) {
      const client::Tokens tokens = api->Snapshot();
      // With no refresh token there is no sign-in to keep, and that is not a failure.
      if (!tokens.refresh.empty()) saved = saveSignIn(tokens);
    } else {
      // Without a remembered sign-in the file is never read; it is removed again at the next start.
      (void)removeSession();
    }
    emit();
    if (!saved) return Fail(saved.error());
    return State();
  };
  return run();
}

// Changes this one field inside the update, so other settings saved meanwhile are not overwritten
// by an older copy.
Result<Json> App::SetFontSize(int size) {
  auto run = [&]() -> Result<Json> {
    if (!validFontSize(size)) return Fail(Error(kFontSizeText));
    if (auto s = store->Update([&](core::Library& l) {
          l.settings.fontSize = size;
          return Ok();
        });
        !s)
      return Fail(s.error());
    emit();
    return Json(nullptr);
  };
  return run();
}

// The choice is stored first and the session file follows it. If the file step fails, the new
// choice stays stored, the page is refreshed and the error is returned; unlike in SaveSettings,
// this includes a failed removal.
Result<Json> App::SetRemember(bool on) {
  auto run = [&]() -> Result<Json> {
    if (auto s = store->Update([&](core::Library& l) {
          l.settings.remember = on;
          return Ok();
        });
        !s)
      return Fail(s.error());
    Status done = Ok();
    if (on) {
      const client::Tokens tokens = api->Snapshot();
      if (!tokens.refresh.empty()) done = saveSignIn(tokens);
    } else {
      done = removeSession();
    }
    emit();
    if (!done) return Fail(done.error());
    return Json(nullptr);
  };
  return run();
}

// Only returns the chosen path and stores nothing; SaveSettings does the checks. A cancelled
// dialog or an absent chooser gives an empty string.
Result<Json> App::ChooseDataDir() {
  std::string chosen;
  if (chooseFolder) {
    const std::filesystem::path start = core::PathFromUtf8(store->Snapshot().settings.dataDir);
    if (auto p = chooseFolder("Папка для КТ и версий Viewer", start)) chosen = p->string();
  }
  return Json(chosen);
}

// Computes the path without creating the folder.
Result<Json> App::DesktopFallback() {
  auto desktop = platform::Desktop();
  if (!desktop) return Fail(desktop.error());
  return Json(core::Utf8Of(*desktop / core::PathFromUtf8("Kestrova")));
}

}  // namespace kestrova

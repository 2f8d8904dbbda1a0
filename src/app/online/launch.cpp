/*
 * Starts, tracks and closes the separate processes that show a CT online. The start operations
 * meet in startOnline, which checks the local state, asks the service for a launch and hands the
 * answer to openOnline; that writes a request file, starts a program with its path and adds a
 * record to the library's online list. Status, focus and closing work from that list, and a
 * process watcher takes a record out when its process ends. For status and focus a record counts
 * only while its process is alive.
 */
#include "app/online/launch.h"

#include <algorithm>
#include <map>
#include <thread>

#include "app/library/signed_in.h"
#include "app/online/window.h"
#include "app/shell/patterns.h"
#include "app/shell/process_watch.h"
#include "app/library/sharing.h"
#include "app/shell/reply.h"
#include "app/viewer/local_open.h"
#include "client/endpoint.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/url_query.h"
#include "platform/online_focus.h"
#include "platform/process.h"
#include "platform/windows_list.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// The length is compared first, so an empty or short text fails before its characters are looked
// at. With lowerOnly false, both cases of a to f pass.
bool hexText(std::string_view s, std::size_t length, bool lowerOnly) {
  if (s.size() != length) return false;
  return std::all_of(s.begin(), s.end(), [lowerOnly](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
  });
}

std::string serviceHost(App& app) { return client::Endpoint(app.Api().Origin()).Host(); }

// The creation time goes with the pid because the system may give an ended process's pid to a new
// one.
bool sameProcess(const core::Running& r) { return platform::Alive(r.pid, r.created); }

void watchOnline(App& app, platform::Process process) {
  WatchProcess(app, std::move(process), [&app](const platform::Process& p) {
    const platform::ProcessIdentity id = p.Id();
    // A record of an ended window that stays is dropped at the next start, which finds its process gone.
    (void)app.Store().Update([&](core::Library& l) {
      // Erasing nothing is fine here: closeOnline may have emptied the list already.
      std::erase_if(l.online, [&](const core::Running& r) { return r.pid == id.pid && r.created == id.created; });
      return Ok();
    });
    app.emit();
  });
}

}  // namespace

Json ToJson(const onlineWindowStatus& s) {
  return Json{{"open", s.open}, {"fileId", s.fileId}, {"recordId", s.recordId}};
}

bool hasOnlineWindow(const std::vector<core::Running>& online) {
  return std::any_of(online.begin(), online.end(), sameProcess);
}

onlineWindowStatus onlineStatus(const core::Library& lib) {
  onlineWindowStatus s;
  // Counts a live window of any account, while the file and record below are filled in only for
  // the signed-in one. So open can be true with both IDs left at their defaults.
  s.open = hasOnlineWindow(lib.online);
  if (!lib.account) return s;
  const std::string key = lib.account->Key();
  for (const auto& r : lib.online) {
    if (r.onlineOwner != key || !sameProcess(r)) continue;
    s.fileId = r.onlineFile;
    s.recordId = r.onlineRecord;
    // A window recorded without a record ID borrows it from a downloaded study of the same file
    // that this account may access; if there is none, it stays 0.
    if (s.recordId == 0) {
      for (const auto& st : lib.studies) {
        if (st.fileId == r.onlineFile && !st.imported && st.attachment.empty() && studyAccessible(lib.account, st)) {
          s.recordId = st.record.id;
          break;
        }
      }
    }
    return s;
  }
  return s;
}

onlineWindowStatus onlineStatus(App& app) {
  // The page asks every few seconds: of the studies the status reads only those of an online
  // window's file, and a copy of a large library would cost each ask as much as a save.
  core::Library lib;
  // With one window on file 42, only the studies of file 42 are copied. The process checks then
  // run on the copy, after Read has returned.
  app.Store().Read([&](const core::Library& live) {
    core::CopyAllButLists(live, lib, [&](const core::Study& st) {
      return std::any_of(live.online.begin(), live.online.end(),
                         [&](const core::Running& r) { return r.onlineFile == st.fileId; });
    });
  });
  return onlineStatus(lib);
}

// An empty saveId means a start without a save, and an empty viewerId means that the caller chose
// no viewer. The local refusals come before the first request, so a refused start asks nothing of
// the service.
Result<Json> startOnline(App& app, std::int64_t fileId, const std::string& requestId, const std::string& saveId,
                         const std::string& viewerId) {
  auto open = HoldOffLocalOpen(app);
  if (!open) return Fail(open.error());
  const core::Library lib = app.Store().Snapshot();
  if (auto signedIn = requireSignedInOnline(lib); !signedIn) return Fail(signedIn.error());
  const std::string owner = lib.account->Key();
  if (hasOnlineWindow(lib.online)) return Fail(Error::Busy(kOnlineWindowOpenText, kOnlineWindowOpenReason));
  std::string network;
  {
    // Held only to copy the network state, not through the requests below.
    std::lock_guard lock(app.mu);
    network = app.network;
  }
  if (network != "online")
    return Fail(Error(network == "service_unavailable" ? kServiceUnavailableText : kOfflineText, ErrorKind::Network));
  if (!hexText(requestId, 32, false)) return Fail(Error::Invalid(kBadLaunchRequestText));
  Json body{{"fileId", fileId}, {"requestId", requestId}};
  // The caller's choice wins, then the default from the settings, then the only viewer in the
  // library. With two viewers and no default, no viewerId is sent. Only the caller's choice is
  // marked explicit.
  if (!viewerId.empty()) {
    body["viewerId"] = viewerId;
    body["viewerExplicit"] = true;
  } else if (!lib.settings.defaultViewer.empty()) {
    body["viewerId"] = lib.settings.defaultViewer;
  } else if (lib.viewers.size() == 1) {
    body["viewerId"] = lib.viewers.front().package.id;
  }
  if (!saveId.empty()) {
    auto save = readOnlineSave(app.Dir(), owner, fileId, saveId);
    if (!save) return Fail(save.error());
    // The restore must come before the launch, whose body carries the ID returned here as
    // restoreId.
    auto restored = app.Api().Request(app.ctx, "POST", "/online-restore",
                                      Json{{"fileId", fileId},
                                           {"xml", core::Base64Encode(save->xml)},
                                           {"proof", save->record.proof}});
    if (!restored) return Fail(restored.error());
    // On an object without "id", this operator adds a null member, so a missing ID fails the
    // string test like one of the wrong type.
    if (!restored->is_object() || !(*restored)["id"].is_string())
      return Fail(Error("Сервис вернул некорректный ответ", ErrorKind::Invalid));
    body["restoreId"] = (*restored)["id"];
  }
  auto launched = app.Api().Request(app.ctx, "POST", "/launch", body);
  if (!launched) return Fail(launched.error());
  std::string url, saveToken;
  core::Record record;
  // A missing url or a value of the wrong type throws, and the catch turns that into an ordinary
  // error. The saveToken and record may be absent: the token is then empty and the record stays as
  // constructed.
  try {
    url = launched->at("url").get<std::string>();
    saveToken = launched->value("saveToken", "");
    if (launched->contains("record") && !(*launched)["record"].is_null()) core::FromJson((*launched)["record"], record);
  } catch (const std::exception&) {
    return Fail(Error("Сервис вернул некорректный ответ", ErrorKind::Invalid));
  }
  auto target = onlineSaveTarget(app, saveToken, owner, fileId, record);
  if (!target) return Fail(target.error());
  if (auto st = openOnline(app, url, owner, *target, record.id); !st) return Fail(st.error());
  return ToJson(onlineStatus(app));
}

Status openOnline(App& app, const std::string& url, const std::string& owner,
                  const std::optional<onlineSaveConfig>& save, std::int64_t recordId) {
  const std::string host = serviceHost(app);
  if (!validOnlineURL(url, host)) return Fail(Error(kBadStartAddressText, ErrorKind::Invalid));
  const OnlineLaunchOptions& options = app.onlineLaunchOptions;
  fs::path program = options.program;
  // Without a configured program this executable starts itself, and the --online-window argument
  // tells the new process what to run.
  if (program.empty()) {
    auto self = platform::ProgramPath();
    if (!self) return Fail(self.error());
    program = *self;
  }
  const onlineWindowRequest request{
      url, core::Utf8Of(app.Dir() / core::PathFromUtf8("Online") / core::PathFromUtf8(owner)), save};
  const fs::path file = app.Dir() / core::PathFromUtf8("online-" + core::RandomID() + ".json");
  // Written before the start, because the new process gets only this file's path on its command
  // line; the address and the save settings are inside.
  if (auto st = core::AtomicWrite(file, encodeOnlineRequest(request), 0600); !st) return st;
  std::vector<std::string> args = options.programArgs;
  args.push_back("--online-window");
  args.push_back(core::Utf8Of(file));
  auto process = platform::Start(program, program.parent_path(), args);
  if (!process) {
    // The start's error is the one to report; a request left behind goes with the config folder's leftovers.
    (void)core::Fs().Remove(file);
    return Fail(process.error());
  }
  // The file and entry come from the address being opened; CreateOnlineInvite later finds the
  // window by them.
  const onlineIdentityParts identity = onlineIdentity(url, owner, host);
  core::Running record;
  record.pid = process->Pid();
  record.created = process->Created();
  record.onlineOwner = identity.owner;
  record.onlineFile = identity.fileId;
  record.onlineEntry = identity.entry;
  record.onlineRecord = recordId;
  // The process is already running, so a failed update is kept for the return value while the page
  // is still told and the process still watched.
  Status recorded = app.Store().Update([&](core::Library& l) {
    l.online.push_back(record);
    return Ok();
  });
  app.emit();
  // Watching starts after the record is stored; otherwise a process that ended at once could be
  // handled before there was a record to erase. The move also means that the pid and creation time
  // must be read earlier.
  watchOnline(app, std::move(*process));
  return recorded;
}

Status closeOnline(App& app) {
  const core::Library lib = app.Store().Snapshot();
  for (const auto& r : lib.online) {
    // The first window that fails to close ends the loop with the list untouched, so a later call
    // tries all of its records again.
    if (auto st = platform::Close(r.pid, r.created); !st) return st;
  }
  return app.Store().Update([](core::Library& l) {
    l.online.clear();
    return Ok();
  });
}

Result<Json> StartOnline(App& app, std::int64_t fileId, const std::string& requestId) {
  return startOnline(app, fileId, requestId, "", "");
}

Result<Json> StartOnlineVersion(App& app, std::int64_t fileId, const std::string& requestId, const std::string& viewerId) {
  // Checked here because startOnline takes an empty viewerId for no choice and sends any other
  // text as it is.
  if (!WholeMatch(sha256Pattern(), viewerId)) return Fail(Error::Invalid(kBadViewerText));
  return startOnline(app, fileId, requestId, "", viewerId);
}

Result<Json> StartOnlineSaved(App& app, std::int64_t fileId, const std::string& requestId, const std::string& saveId) {
  // An empty saveId would make startOnline open the CT without a save, so the length test has to
  // refuse it first.
  if (!hexText(saveId, 32, false)) return Fail(Error::Invalid(kBadSaveText));
  return startOnline(app, fileId, requestId, saveId, "");
}

Result<Json> OnlineStatus(App& app) { return ToJson(onlineStatus(app)); }

Result<Json> FocusOnline(App& app) {
  auto open = HoldOffLocalOpen(app);
  if (!open) return Fail(open.error());
  const core::Library lib = app.Store().Snapshot();
  if (auto signedIn = requireSignedInOnline(lib); !signedIn) return Fail(signedIn.error());
  for (const auto& r : lib.online) {
    // Passes over records of ended processes and focuses the first live window, whichever account
    // it belongs to. If that fails, the error is returned and no other window is tried.
    if (!sameProcess(r)) continue;
    if (auto st = platform::FocusOnlineWindow(app.ctx, r.pid, r.created); !st) return Fail(st.error());
    return Json(nullptr);
  }
  return Fail(Error::NotFound(kOnlineWindowClosedText));
}

Status RegisterOnline(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("StartOnline", Replying([&app](std::int64_t fileId, std::string requestId) {
        return StartOnline(app, fileId, requestId);
      }));
      !s)
    return s;
  if (auto s = table.Bind("StartOnlineVersion",
                          Replying([&app](std::int64_t fileId, std::string requestId, std::string viewerId) {
                            return StartOnlineVersion(app, fileId, requestId, viewerId);
                          }));
      !s)
    return s;
  if (auto s = table.Bind("StartOnlineSaved",
                          Replying([&app](std::int64_t fileId, std::string requestId, std::string saveId) {
                            return StartOnlineSaved(app, fileId, requestId, saveId);
                          }));
      !s)
    return s;
  if (auto s = table.Bind("OnlineStatus", Replying([&app] { return OnlineStatus(app); })); !s) return s;
  return table.Bind("FocusOnline", Replying([&app] { return FocusOnline(app); }));
}

}  // namespace kestrova

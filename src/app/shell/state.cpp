// The state map that State returns and `state` pushes.
#include <system_error>

#include "app/shell/app.h"
#include "app/shell/state_cache.h"
#include "app/library/sharing.h"
#include "app/library/layout.h"
#include "core/paths.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/storage.h"
#include "webview/webview.h"

namespace kestrova {

namespace {

// An absent value becomes JSON null, so the key stays in the map instead of disappearing.
Json nullable(const auto& optional) { return optional ? core::ToJson(*optional) : Json(nullptr); }

}  // namespace

Json App::State() { return StatePayload().Value(); }

std::string App::StateText() { return StatePayload().Text(); }

webview::EventPayload App::StatePayload() {
  // Taken before mu is locked: the cache's own lock comes ahead of mu in the lock order, so
  // calling Take under mu could deadlock.
  stateCache::lists cached = states->Take(*store);
  const core::Library& lib = *cached.library;
  std::string net;
  {
    std::lock_guard lock(mu);
    net = network;
  }
  // Stays 0 when no data folder is set or the query fails, so 0 can also mean unknown.
  std::uint64_t freeBytes = 0;
  if (!lib.settings.dataDir.empty()) {
    if (auto f = platform::FreeSpace(core::PathFromUtf8(lib.settings.dataDir))) freeBytes = *f;
  }
  Json viewers = Json::array();
  for (const auto& v : lib.viewers) viewers.push_back(core::ToJson(v));

  Json m = Json::object();
  m["settings"] = core::ToJson(lib.settings);
  m["account"] = nullable(lib.account);
  m["studies"] = nullptr;  // the cache's texts
  m["jobs"] = nullptr;     // the cache's texts
  m["viewers"] = std::move(viewers);
  m["viewerRemoval"] = nullable(lib.viewerRemoval);
  m["running"] = nullable(lib.running);
  m["localViewer"] = nullptr;  // the viewer control's part
  m["opening"] = nullptr;  // the viewer opening's part
  m["disc"] = EmptyDiscState();  // the disc dialog's part
  m["network"] = net;
  m["onlineWindowOpen"] = false;  // the online window's part
  m["onlineWindowFile"] = 0;
  m["onlineWindowRecord"] = 0;
  m["appUpdate"] = nullptr;  // the update's part
  m["freeBytes"] = freeBytes;
  m["cloudPath"] = !lib.settings.dataDir.empty() && platform::CloudPath(core::PathFromUtf8(lib.settings.dataDir));
  // Runs after the defaults above, so that a part can replace its placeholder; run earlier, its
  // value would be overwritten. The parts get the cache's reduced library, which holds just the
  // studies of the running viewer and the online windows.
  for (const auto& part : stateParts) part(lib, m);

  webview::EventPayload::Lists parts{.rest = std::move(m), .lists = {}};
  // The names match the two keys left null above, whose entries travel as ready-made texts instead
  // of being encoded again.
  parts.lists.emplace_back("studies", std::move(cached.studies));
  parts.lists.emplace_back("jobs", std::move(cached.jobs));
  return webview::EventPayload::Listed(std::move(parts));
}

}  // namespace kestrova

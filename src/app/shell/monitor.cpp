// The monitor: the network state the page shows, the signed-in account's profile, the pruning
// of the download history and the start of the shared-library check.
#include "app/shell/app.h"
#include "app/library/history.h"
#include "app/library/sharing.h"
#include "app/shell/visits.h"

namespace kestrova {

void App::monitor() {
  while (!stop.Closed()) {
    monitorCycle();
    if (stop.WaitFor(monitorOptions.interval)) return;
  }
}

void App::monitorCycle() {
  // Pruning is tidying; the next cycle tries again.
  (void)pruneDownloadHistory(*store, clock->Now());
  auto [c, cancel] = ctx.WithTimeout(monitorOptions.healthLimit);
  std::string result = api->Health(c);
  bool signedIn = false;
  store->Read([&](const core::Library& l) { signedIn = l.account.has_value(); });
  if (result == "online" && signedIn) {
    if (auto s = refreshAccountProfile(c); !s) {
      const APIError* e = s.error().FindAPIError();
      if (e && (e->status == 401 || e->status == 403)) result = "auth_required";
    }
  }
  cancel();
  {
    std::lock_guard lock(mu);
    network = result;
  }
  emit();
  if (result == "online") syncSharedStudies();
}

Status App::refreshAccountProfile(const Context& deadline) {
  const std::uint64_t ticket = visitTicket(visits.get());
  auto data = api->Request(deadline, "GET", "/profile");
  if (!data) return Fail(data.error());
  core::Account profile;
  // A field of another type would otherwise replace the stored one with its default.
  if (!data->is_object() || !data->contains("account") || !core::FromJsonExactly((*data)["account"], profile))
    return Fail(Error::Invalid("Неверный ответ сервиса"));
  if (profile.id <= 0) return Ok();
  // Only the same account's newer data replaces it: a refresh never signs anybody out.
  const std::string key = profile.Key();
  // The account's data is refreshed again at the next cycle; the old data is still valid.
  (void)store->Update([&](core::Library& l) {
    if (l.account && l.account->Key() == key) l.account = profile;
    return Ok();
  });
  bool still = false;
  store->Read([&](const core::Library& l) { still = l.account && l.account->Key() == key; });
  if (still) confirmVisit(visits.get(), *store, ticket, profile);
  return Ok();
}

// Without force: a check already running is not repeated.
void App::syncSharedStudies() { StartSharedLibrarySync(*library); }

}  // namespace kestrova

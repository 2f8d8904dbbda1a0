/*
 * Asks the service for two kinds of link and checks each answer before the page gets it. Both
 * operations check their arguments, take a library snapshot, send a POST with its own time limit
 * and then take a second snapshot, because the account or the viewing may change while the request
 * is out. The link itself is checked last, and the reply is rebuilt from named fields, so anything
 * else in the answer stays here. An invitation also needs a live online window of the signed-in
 * account, which a guest link does not.
 */
#include "app/online/invites.h"

#include <algorithm>
#include <chrono>

#include "app/library/signed_in.h"
#include "app/online/launch.h"
#include "app/online/window.h"
#include "app/shell/reply.h"
#include "app/viewer/local_open.h"
#include "client/endpoint.h"
#include "core/crypto.h"
#include "core/url_query.h"
#include "platform/process.h"

namespace kestrova {

namespace {

using namespace std::chrono_literals;

constexpr auto kGuestLinkLimit = 30s;
constexpr auto kInviteLimit = 25s;

// Signed out gives an empty key, so comparing keys before and after a request notices a sign-out
// as well as a change of account.
std::string signedInKey(const core::Library& lib) { return lib.account ? lib.account->Key() : std::string(); }

// The service's link to file `fileId` for this account, as a guest link must be.
bool validGuestLink(App& app, const Json& data, std::int64_t fileId, const core::Account& account) {
  if (!data.is_object()) return false;
  const auto url = data.find("url");
  const auto expires = data.find("expiresAt");
  // The types are tested before get, which throws when the JSON value is of another type.
  if (url == data.end() || !url->is_string() || expires == data.end() || !expires->is_number_integer()) return false;
  if (expires->get<std::int64_t>() <= 0) return false;
  const std::string address = url->get<std::string>();
  if (!validOnlineURL(address, client::Endpoint(app.Api().Origin()).Host())) return false;
  const auto parsed = client::ParseURL(address);
  if (!parsed) return false;
  // Each only once: a viewer that takes a repeated one's last value would open another CT.
  if (core::QueryKeyCount(parsed->rawQuery, "file_id") != 1 || core::QueryKeyCount(parsed->rawQuery, "doctor_id") != 1)
    return false;
  const auto file = core::FirstQueryValue(parsed->rawQuery, "file_id");
  const auto doctor = core::FirstQueryValue(parsed->rawQuery, "doctor_id");
  // For file 42, doctor 17 needs file_id=42 and doctor_id=17, while a clinic needs doctor_id=0.
  // The values are compared as text, so 042 does not pass for 42.
  const std::int64_t doctorId = account.kind == "doctor" ? account.id : 0;
  return file && *file == std::to_string(fileId) && doctor && *doctor == std::to_string(doctorId);
}

bool validInvite(const Json& data) {
  if (!data.is_object()) return false;
  const auto url = data.find("url");
  if (url == data.end() || !url->is_string()) return false;
  const auto parsed = client::ParseURL(url->get<std::string>());
  return parsed && parsed->scheme == "https" && parsed->hasAuthority && !parsed->host.empty() &&
         !parsed->hasUserInfo;
}

}  // namespace

Result<Json> CreateGuestLink(App& app, std::int64_t fileId, const std::string& requestId) {
  if (fileId <= 0 || !core::IsHexID(requestId)) return Fail(Error::Invalid(kBadGuestLinkRequestText));
  const core::Library before = app.Store().Snapshot();
  if (!before.account || (before.account->kind != "doctor" && before.account->kind != "clinic"))
    return Fail(Error::Invalid(kOnlineSignInText));
  const core::Account account = *before.account;
  auto [ctx, cancel] = app.ctx.WithTimeout(kGuestLinkLimit);
  auto data = app.Api().Request(ctx, "POST", "/guest-link", Json{{"fileId", fileId}, {"requestId", requestId}});
  // Cancelled before the error check, so the timeout is released on both paths.
  cancel();
  if (!data) return Fail(data.error());
  // The link was made for the account that asked; another one may be signed in by now.
  if (signedInKey(app.Store().Snapshot()) != account.Key())
    return Fail(Error::Invalid(kGuestLinkAccountChangedText));
  if (!validGuestLink(app, *data, fileId, account)) return Fail(Error::Invalid(kBadGuestLinkText));
  return Json{{"url", (*data)["url"]}, {"expiresAt", (*data)["expiresAt"]}};
}

Result<Json> CreateOnlineInvite(App& app, std::int64_t fileId, const std::string& mode) {
  if (mode != "watch" && mode != "help") return Fail(Error::Invalid(kUnknownInviteModeText));
  auto open = HoldOffLocalOpen(app);
  if (!open) return Fail(open.error());
  const core::Library before = app.Store().Snapshot();
  if (auto signedIn = requireSignedInOnline(before); !signedIn) return Fail(signedIn.error());
  // Relies on the sign-in check above, since the account may be empty in a snapshot.
  const std::string owner = before.account->Key();
  // The list can still hold a record whose process has ended, so a match on owner and file is not
  // enough. The entry must be a well-formed ID too, because it is sent to the service to name the
  // viewing.
  const auto window = std::find_if(before.online.begin(), before.online.end(), [&](const core::Running& r) {
    return r.onlineOwner == owner && r.onlineFile == fileId && core::IsHexID(r.onlineEntry) &&
           platform::Alive(r.pid, r.created);
  });
  if (window == before.online.end()) return Fail(Error::NotFound(kOpenOnlineFirstText));
  const core::Running viewing = *window;
  auto [ctx, cancel] = app.ctx.WithTimeout(kInviteLimit);
  auto data = app.Api().Request(ctx, "POST", "/online-invite",
                                Json{{"fileId", fileId}, {"entry", viewing.onlineEntry}, {"mode", mode}});
  cancel();
  if (!data) return Fail(data.error());
  // A viewing that ended during the request, or another account by now, makes the new invitation
  // useless, so the answer is dropped even if the service accepted it.
  if (signedInKey(app.Store().Snapshot()) != owner || !platform::Alive(viewing.pid, viewing.created))
    return Fail(Error::NotFound(kViewingClosedText));
  if (!validInvite(*data)) return Fail(Error::Invalid(kBadInviteText));
  return Json{{"url", (*data)["url"]}};
}

Status RegisterOnlineInvites(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("CreateGuestLink", Replying([&app](std::int64_t fileId, std::string requestId) {
        return CreateGuestLink(app, fileId, requestId);
      }));
      !s)
    return s;
  return table.Bind("CreateOnlineInvite", Replying([&app](std::int64_t fileId, std::string mode) {
                      return CreateOnlineInvite(app, fileId, mode);
                    }));
}

}  // namespace kestrova

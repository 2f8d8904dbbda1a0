// The visit call and the health call's feature announcement.
#include "client/client.h"

namespace kestrova::client {
namespace {

Error invalidAcknowledgement() { return Error("invalid visit acknowledgement", ErrorKind::Invalid); }

}  // namespace

// Asks the health call, without a token, whether visits can be recorded. A missing or null entry
// means the feature is not offered and gives false, while an entry of the wrong type is an error.
Result<bool> Client::VisitSupported(const Context& ctx) {
  auto data = raw(ctx, "GET", std::string(kAPIBase) + "/health", std::nullopt, {});
  if (!data) return Fail(std::move(data.error()));
  auto bad = [] { return Fail(Error::Invalid("Сервис вернул некорректный ответ")); };
  if (!data->is_object()) return bad();
  auto features = data->find("features");
  if (features == data->end() || features->is_null()) return false;
  if (!features->is_object()) return bad();
  auto visit = features->find("authVisit");
  if (visit == features->end() || visit->is_null()) return false;
  if (!visit->is_object()) return bad();
  std::int64_t version = 0;
  std::string path;
  if (auto v = visit->find("version"); v != visit->end() && !v->is_null()) {
    if (!v->is_number_integer()) return bad();
    version = v->get<std::int64_t>();
  }
  if (auto p = visit->find("path"); p != visit->end() && !p->is_null()) {
    if (!p->is_string()) return bad();
    path = p->get<std::string>();
  }
  // A missing version stays 0 and a missing path stays empty, so an incomplete announcement also
  // gives false. The path is compared without kAPIBase, which RecordVisit puts in front of it.
  return version == 1 && path == "/auth/visit";
}

// Posts one visit and accepts the answer only if it agrees with itself and with the visit sent. An
// empty actor key or an invalid visit fails locally as a 400, before any token is requested.
Result<VisitResult> Client::RecordVisit(const Context& ctx, std::string_view actorKey, const Visit& visit) {
  if (actorKey.empty() || !visit.Valid())
    return Fail(Error::Service({.status = 400, .message = "Invalid visit", .reason = "invalid_visit"}));
  auto token = accessFor(ctx, false, actorKey, {});
  if (!token) return Fail(std::move(token.error()));
  const std::string address = std::string(kAPIBase) + "/auth/visit";
  auto data = raw(ctx, "POST", address, ToJson(visit), *token);
  if (!data) {
    const APIError* api = data.error().FindAPIError();
    // A 401 gets one more try, with a token requested anew by passing the refused one to
    // accessFor. A revoked account is left out, and a second 401 is returned as it is. The repeat
    // carries the same visitId.
    if (api != nullptr && api->status == 401 && api->reason != "account_revoked") {
      token = accessFor(ctx, true, actorKey, *token);
      if (!token) return Fail(std::move(token.error()));
      data = raw(ctx, "POST", address, ToJson(visit), *token);
    }
  }
  if (!data) return Fail(std::move(data.error()));
  if (!data->is_object()) return Fail(invalidAcknowledgement());
  VisitResult r;
  try {
    // value() falls back to the default when a key is missing but throws when the type does not
    // fit, null included, hence the catch.
    r.visitId = data->value("visitId", "");
    r.loginCounted = data->value("loginCounted", false);
    r.dailyUniqueAdded = data->value("dailyUniqueAdded", false);
    r.processedAt = data->value("processedAt", "");
    r.statDate = data->value("statDate", "");
    r.nextCountAt = data->value("nextCountAt", "");
    r.reason = data->value("reason", "");
  } catch (const Json::exception&) {
    return Fail(invalidAcknowledgement());
  }
  const bool known = r.reason == "counted" || r.reason == "interval_not_elapsed";
  // The flag and the reason must tell the same story: loginCounted true with
  // "interval_not_elapsed" is refused, as is a missing reason or another visit's id.
  if (r.visitId != visit.visitId || !known || r.loginCounted != (r.reason == "counted"))
    return Fail(invalidAcknowledgement());
  return r;
}

}  // namespace kestrova::client

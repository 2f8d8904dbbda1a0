/*
 * Turns an operation's result into a JSON reply, leaving out empty fields, so a success without
 * data is just ok with true.
 */
#include "app/reply.h"

namespace kestrova {

Json ToJson(const Reply& r) {
  Json j = {{"ok", r.ok}};
  if (!r.data.is_null()) j["data"] = r.data;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (r.retryAfter != 0) j["retryAfter"] = r.retryAfter;
  return j;
}

Reply reply(const Result<Json>& result) {
  Reply r;
  if (result) {
    r.ok = true;
    r.data = *result;
    return r;
  }
  const Error& e = result.error();
  r.error = e.Message();
  if (const APIError* api = e.FindAPIError()) {
    // The API error's own reason wins, with FindReason as the fallback; retryAfter is filled only
    // for API errors.
    r.reason = api->reason.empty() ? e.FindReason() : api->reason;
    r.retryAfter = api->retryAfter;
  } else {
    r.reason = e.FindReason();
  }
  return r;
}

Json replyJson(const Result<Json>& result) { return ToJson(reply(result)); }

}  // namespace kestrova

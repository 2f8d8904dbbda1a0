#include "app/shell/reply.h"

#include <string_view>
#include <utility>

#include "app/shell/lock_texts.h"

namespace kestrova {

namespace {

// The page is told only the codes that operations set for it; the program's own codes of lower
// layers ("network", "timeout", "zip_crc", ...) stay inside.
std::string pageReason(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->Cause()) {
    const std::string_view r = c->Reason();
    if (r == locktext::kLocalOpenBusyReason || r == kOnlineWindowOpenReason) return std::string(r);
  }
  return {};
}

}  // namespace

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
    r.reason = api->reason.empty() ? pageReason(e) : api->reason;
    r.retryAfter = api->retryAfter;
  } else {
    r.reason = pageReason(e);
  }
  return r;
}

Json replyJson(const Result<Json>& result) { return ToJson(reply(result)); }

webview::EventPayload replyPayload(const Result<webview::EventPayload>& result) {
  if (!result) return replyJson(Fail(result.error()));
  const std::string& text = result->Text();
  if (text == "null") return replyJson(Json(nullptr));
  // The bytes JsLiteral gives for {"ok":true,"data":value}: ordered keys, no spaces.
  return webview::EventPayload::Encoded(R"({"ok":true,"data":)" + text + "}");
}

}  // namespace kestrova

#pragma once
// The envelope in which almost every bound operation answers the page. Operations return their
// value or their failure; the table wraps them (Replying) and makes the envelope in one place.
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "webview/bindings.h"
#include "webview/event_payload.h"

namespace kestrova {

// The reason code of a refusal while the online window is open; the page is told it.
inline constexpr const char* kOnlineWindowOpenReason = "online_window_open";

struct Reply {
  bool ok = false;
  Json data;  // the result, only on success
  std::string error;
  std::string reason;
  std::int64_t retryAfter = 0;
};

// Every key but `ok` is left out when empty, false or zero.
Json ToJson(const Reply& r);

// Success gives `ok` and `data`; a failure its text, and the reason and retry-after of the first
// APIError in its chain of causes (else the code an operation set for the page: the busy
// local opening or the open online window; other reason codes are the program's own).
Reply reply(const Result<Json>& result);
Json replyJson(const Result<Json>& result);

// The envelope of an answer given as encoded text: the text is spliced in as `data`, never
// decoded (a text "null" leaves `data` out, as a null value does).
webview::EventPayload replyPayload(const Result<webview::EventPayload>& result);

namespace detail {

template <typename R>
webview::EventPayload envelope(R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<U, Result<webview::EventPayload>>) {
    return replyPayload(r);
  } else if constexpr (std::is_same_v<U, Status>) {
    if (!r) return replyJson(Fail(r.error()));
    return replyJson(Json(nullptr));
  } else {
    static_assert(std::is_same_v<U, Result<Json>>, "a replying operation returns Result<Json>, Status or Result<EventPayload>");
    return replyJson(r);
  }
}

template <typename F, typename... A>
auto replying(F f, std::tuple<A...>*) {
  return [f = std::move(f)](A... a) mutable -> webview::EventPayload { return envelope(f(std::move(a)...)); };
}

}  // namespace detail

// The bound form of an operation that answers in the envelope: the same parameters, its
// Result<Json>, Status or Result<EventPayload> turned into `Reply`.
template <typename F>
auto Replying(F f) {
  using Args = typename webview::detail::signature<std::decay_t<F>>::args;
  return detail::replying(std::move(f), static_cast<Args*>(nullptr));
}

}  // namespace kestrova

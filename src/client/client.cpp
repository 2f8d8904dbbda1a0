/*
 * Signs in to the service, keeps the token pair current and carries authorised calls and
 * downloads. JSON calls pass through one function that guards the address, sends the request,
 * limits the reply and unwraps the envelope; downloads stream past it straight to the caller's
 * handler. Both take their token from the same locked refresh step and retry once after a 401. The
 * held tokens are the state shared between threads, and the mutex stays locked during a refresh so
 * that waiting callers reuse its result.
 */
#include "client/client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "kestrova/build_info.h"

namespace kestrova::client {
namespace {

// The first two reasons label errors that the callbacks below raise to stop a transfer. The
// callers decide by their own flags, `cut` and `resend`, not by reading these reasons back.
constexpr std::string_view kBodyCut = "client_body_cut";
constexpr std::string_view kResend = "client_resend";
constexpr std::string_view kAccountChanged = "visit_account_changed";

std::string bearer(const std::string& token) { return "Bearer " + token; }

// Keeps the real HTTP status, so even a 200 whose body is no envelope ends as a service error.
Error notEnvelope(int status, std::int64_t retryAfter) {
  return Error::Service({.status = status,
                         .message = "Сервис вернул некорректный ответ",
                         .reason = "service_unavailable",
                         .retryAfter = retryAfter});
}

// Raised locally without a request, with the status a refusal by the service would carry.
Error signInRequired() {
  return Error::Service({.status = 401, .message = "Войдите в личный кабинет", .reason = "unauthorized"});
}


// --- envelope ----------------------------------------------------------------------------------

struct Envelope {
  bool ok = false;
  Json data;
  std::string error;
  std::string reason;
  std::int64_t retryAfter = 0;
};

// Missing or null fields keep their defaults, while a known field of the wrong type rejects the
// whole body. So "{}" decodes with `ok` false and the caller reports it as a failure.
std::optional<Envelope> decodeEnvelope(std::string_view body) {
  // An envelope is an object; an HTML error page is known by its first byte, unparsed.
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Envelope e;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    e.ok = it->get<bool>();
  }
  if (!text("error", e.error) || !text("reason", e.reason)) return std::nullopt;
  if (auto it = j.find("retryAfter"); it != j.end() && !it->is_null()) {
    const auto n = core::IntegerOf(*it);
    if (!n) return std::nullopt;
    e.retryAfter = *n;
  }
  if (auto it = j.find("data"); it != j.end()) e.data = std::move(*it);
  return e;
}

// Invalid UTF-8 in a string would make a strict dump throw; here the bad bytes are replaced and
// the call goes on.
std::string encodeBody(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// HTTP header names ignore case. The casts are needed because std::tolower is undefined for
// negative char values.
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// --- tokens --------------------------------------------------------------------------------------

Json ToJson(const Tokens& t) {
  Json j = Json::object();
  j["access"] = t.access;
  j["refresh"] = t.refresh;
  j["expires"] = t.expires;
  j["account"] = core::ToJson(t.account);
  return j;
}

namespace {

// A token travels in a request header: servers refuse header lines of about 8 KB, and a space or
// a line break would split the header.
constexpr std::size_t kMaxTokenBytes = 4096;

// Bytes from 0x80 up are refused whether char is signed or not: they are either negative or above
// 0x7f. An empty token passes, since it stands for a signed-out state.
bool sendableToken(const std::string& token) {
  return token.size() <= kMaxTokenBytes && std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

// Absent or null fields are accepted and stay empty, so a caller that needs both tokens must check
// for them itself.
Result<Tokens> DecodeTokens(const Json& j) {
  auto bad = [] { return Fail(Error::Invalid("Некорректные данные входа")); };
  if (!j.is_object()) return bad();
  Tokens t;
  for (auto [key, out] : {std::pair{"access", &t.access}, std::pair{"refresh", &t.refresh}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string() || !sendableToken(it->get_ref<const std::string&>())) return bad();
    *out = it->get<std::string>();
  }
  if (auto it = j.find("expires"); it != j.end() && !it->is_null()) {
    const auto n = core::IntegerOf(*it);
    if (!n) return bad();
    t.expires = *n;
  }
  if (auto it = j.find("account"); it != j.end() && !it->is_null()) {
    if (!core::FromJsonExactly(*it, t.account)) return bad();
  }
  return t;
}

Error VisitAccountChanged() { return Error("visit account changed").WithReason(std::string(kAccountChanged)); }

bool IsVisitAccountChanged(const Error& e) { return e.FindReason() == kAccountChanged; }

// --- client --------------------------------------------------------------------------------------

Client::Client(ClientOptions options)
    : endpoint_(options.origin.empty() ? std::string_view(build::kServiceOrigin) : std::string_view(options.origin)),
      clock_(options.clock ? options.clock : &core::SystemClock()),
      http_(options.transport),
      save_(std::move(options.save)) {
  // A transport passed in is used as it is, and then neither `http` nor `caFile` has an effect.
  // Otherwise a non-empty `caFile` overrides the one in the settings.
  if (!http_) {
    HttpSettings settings = options.http;
    if (!options.caFile.empty()) settings.caFile = options.caFile;
    http_ = NewHttpTransport(std::move(settings));
  }
}

// Does not call the save callback. It takes the mutex, so it waits for a running refresh, and code
// that already holds the lock must assign `tokens_` directly.
void Client::Restore(Tokens tokens) {
  std::lock_guard lock(mu_);
  tokens_ = std::move(tokens);
}

Tokens Client::Snapshot() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// Touches neither `tokens_` nor the mutex, which is what lets the refresh call it with the lock
// held.
Result<Json> Client::raw(const Context& ctx, std::string_view method, std::string_view address,
                         const std::optional<Json>& body, const std::string& access) {
  // The address is checked before a request exists, so a token is never attached to a refused one.
  auto url = endpoint_.Guard(address);
  if (!url) return Fail(url.error());

  HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(*url);
  req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", "application/json"}};
  if (body) {
    req.body = encodeBody(*body);
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  if (!access.empty()) {
    req.headers.emplace_back("Authorization", bearer(access));
    req.headers.emplace_back("X-Kestrova-Authorization", bearer(access));
  }

  core::FetchReply reply;
  bool replied = false;
  bool cut = false;
  std::string data;
  core::FetchHandler handler;
  handler.onReply = [&](const core::FetchReply& r) {
    reply = r;
    replied = true;
    return Ok();
  };
  handler.onData = [&](std::span<const std::byte> piece) -> Status {
    // The buffer never grows past the limit, so this subtraction cannot wrap. With 16,777,210
    // bytes held and 10 arriving, `room` is 6: six bytes are kept and the reply is marked as cut.
    // A reply of exactly the limit is still whole.
    const size_t room = kMaxReplyBytes - data.size();
    data.append(reinterpret_cast<const char*>(piece.data()), std::min(room, piece.size()));
    if (piece.size() > room) {
      cut = true;
      return Fail(Error("reply too large").WithReason(std::string(kBodyCut)));
    }
    return Ok();
  };

  auto sent = http_->Send(ctx, req, handler);
  // A cut reply also makes the send fail, but it is the service's fault and is handled below. For
  // other failures `replied` tells a server that was not reached from a transfer that broke off
  // after its headers.
  if (!sent && !cut) {
    if (!replied) return Fail(Error::Wrap("Нет связи с сервером: ", std::move(sent.error())));
    return Fail(std::move(sent.error()));
  }

  const std::int64_t headerSeconds = RetryAfterSeconds(reply.Header("Retry-After"), now());
  // A reply cut at the limit is unusable whatever its first 16 MiB look like.
  if (cut) return Fail(notEnvelope(reply.status, headerSeconds));
  auto env = decodeEnvelope(data);
  if (!env) return Fail(notEnvelope(reply.status, headerSeconds));
  // Both signs of success are required: `ok` under a 500 status fails, and so does a 200 with `ok`
  // false.
  if (env->ok && reply.status >= 200 && reply.status <= 299) return std::move(env->data);
  // The longer of the two waits wins: 5 in the envelope and 30 in the header give 30.
  return Fail(Error::Service({.status = reply.status,
                              .message = env->error.empty() ? "Сервис временно недоступен" : env->error,
                              .reason = env->reason,
                              .retryAfter = std::max(env->retryAfter, headerSeconds)}));
}

Result<std::string> Client::AccessFor(const Context& ctx, bool force, std::string_view expectedKey) {
  return accessFor(ctx, force, expectedKey, {});
}

// The lock covers the check, the request and the replacement. Of two callers that find the token
// expired, the second waits and then gets the new one without a request of its own.
Result<std::string> Client::accessFor(const Context& ctx, bool force, std::string_view expectedKey,
                                      const std::string& rejected) {
  std::lock_guard lock(mu_);
  // Checked after the lock is taken, because waiting for another caller's refresh may have
  // outlasted this call.
  if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()));
  if (!expectedKey.empty() && tokens_.account.Key() != expectedKey) return Fail(VisitAccountChanged());
  if (tokens_.refresh.empty()) return Fail(signInRequired());
  const std::int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // The margin keeps a token from expiring on its way. At time 1000 a token expiring at 1030 is
  // refreshed and one expiring at 1031 is still used.
  const bool fresh = !tokens_.access.empty() && tokens_.expires > nowUnix + 30;
  // Suppose two calls are refused with token A. The first refreshes to B; the second arrives with
  // A as `rejected`, sees B held and takes it. Without a `rejected` token, `force` always
  // refreshes.
  if (fresh && (!force || (!rejected.empty() && tokens_.access != rejected))) return tokens_.access;

  Json body = Json::object();
  body["refresh"] = tokens_.refresh;
  auto data = raw(ctx, "POST", std::string(kAPIBase) + "/auth/refresh", body, {});
  if (!data) return Fail(std::move(data.error()));
  auto next = DecodeTokens(*data);
  if (!next) return Fail(std::move(next.error()));
  // A reply without both tokens would sign the user out silently; keep the old ones instead.
  if (next->access.empty() || next->refresh.empty()) return Fail(notEnvelope(200, 0));
  // Compared before the assignment, so a reply for another account leaves the held tokens as they
  // were.
  if (!expectedKey.empty() && next->account.Key() != expectedKey) return Fail(VisitAccountChanged());
  tokens_ = std::move(*next);
  // The callback runs with the mutex held and must not call back into methods that lock it, such
  // as Snapshot or Restore. If it fails, this call fails, but the new pair stays held and serves
  // the next one.
  if (save_) {
    if (auto st = save_(tokens_); !st) return Fail(std::move(st.error()));
  }
  return tokens_.access;
}

Result<core::Account> Client::Login(const Context& ctx, std::string_view kind, std::string_view login,
                                    std::string_view password, std::string_view device) {
  Json body = Json::object();
  body["kind"] = kind;
  body["login"] = login;
  body["password"] = password;
  body["device"] = device;
  auto data = raw(ctx, "POST", std::string(kAPIBase) + "/auth/login", body, {});
  if (!data) return Fail(std::move(data.error()));
  auto tokens = DecodeTokens(*data);
  if (!tokens) return Fail(std::move(tokens.error()));
  // Checked before Restore, so an incomplete reply does not displace the sign-in already held.
  if (tokens->access.empty() || tokens->refresh.empty()) return Fail(notEnvelope(200, 0));
  Restore(*tokens);
  if (save_) {
    if (auto st = save_(*tokens); !st) return Fail(std::move(st.error()));
  }
  return tokens->account;
}

Result<Json> Client::Request(const Context& ctx, std::string_view method, std::string_view path,
                             std::optional<Json> body) {
  auto token = AccessFor(ctx, false);
  if (!token) return Fail(std::move(token.error()));
  const std::string address = std::string(kAPIBase) + std::string(path);
  auto result = raw(ctx, method, address, body, *token);
  if (!result) {
    // `api` points into the error inside `result`, so it must not be used once `result` is
    // assigned again below.
    const APIError* api = result.error().FindAPIError();
    if (api != nullptr && api->status == 401) {
      // The refused token is passed on so that a refresh already made by another caller is reused.
      // If the refresh fails, its error replaces the 401; a second 401 is returned as it is.
      token = accessFor(ctx, true, {}, *token);
      if (!token) return Fail(std::move(token.error()));
      result = raw(ctx, method, address, body, *token);
    }
  }
  return result;
}

Status Client::Fetch(const Context& ctx, const core::FetchRequest& request, core::FetchHandler& handler) {
  // Guarded before the token is fetched, so a refused address costs no refresh. The checked result
  // serves both attempts.
  auto url = endpoint_.Guard(request.url);
  if (!url) return Fail(std::move(url.error()));
  auto token = AccessFor(ctx, false);
  if (!token) return Fail(std::move(token.error()));

  for (int attempt = 0;; ++attempt) {
    HttpRequest req;
    req.method = request.method;
    req.url = *url;
    req.headerTimeout = request.headerTimeout;
    req.idleLimit = request.idleLimit;
    // The caller's versions of the three headers set below are dropped, in any letter case;
    // otherwise the request would carry them twice, and a resend would repeat a stale token.
    for (const auto& [k, v] : request.headers)
      if (!sameName(k, "Authorization") && !sameName(k, "X-Kestrova-Authorization") && !sameName(k, "User-Agent"))
        req.headers.emplace_back(k, v);
    req.headers.emplace_back("Authorization", bearer(*token));
    req.headers.emplace_back("X-Kestrova-Authorization", bearer(*token));
    req.headers.emplace_back("User-Agent", std::string(kUserAgent));

    bool resend = false;
    core::FetchHandler pass;
    // The first 401 is kept from the caller's handler, which therefore sees only the reply that
    // counts. On the second attempt a 401 is passed on like any other status.
    pass.onReply = [&](const core::FetchReply& r) -> Status {
      if (attempt == 0 && r.status == 401) {
        resend = true;
        return Fail(Error("refused").WithReason(std::string(kResend)));
      }
      // Calling an empty std::function throws, so a missing callback counts as consent.
      return handler.onReply ? handler.onReply(r) : Ok();
    };
    pass.onData = [&](std::span<const std::byte> piece) -> Status {
      return handler.onData ? handler.onData(piece) : Ok();
    };
    auto st = http_->Send(ctx, req, pass);
    // The flag decides, not `st`: a success or any failure other than the first 401 ends the loop
    // here.
    if (!resend) return st;
    token = accessFor(ctx, true, {}, *token);
    if (!token) return Fail(std::move(token.error()));
  }
}

// Sends no token, so it works while signed out. Any error with a service status, including a reply
// that is no envelope, means the host answered; the rest count as offline.
std::string Client::Health(const Context& ctx) {
  auto r = raw(ctx, "GET", std::string(kAPIBase) + "/health", std::nullopt, {});
  if (r) return "online";
  if (r.error().FindAPIError() != nullptr) return "service_unavailable";
  return "offline";
}

}  // namespace kestrova::client

#pragma once
// The service's desktop API client: holds the sign-in tokens, sends every API call over HTTPS
// to the one service host, unwraps the reply envelope, refreshes the access token and
// authorises downloads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/endpoint.h"
#include "client/http.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/fetch.h"
#include "core/json.h"
#include "core/model.h"

namespace kestrova::client {

inline constexpr std::string_view kUserAgent = "Kestrova/0.1 Windows";
inline constexpr std::string_view kAPIBase = "/api/desktop/v1";
// Replies larger than this are cut here, which leaves them unreadable.
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

// The sign-in the client holds; also its stored form and the service's sign-in reply.
struct Tokens {
  std::string access;
  std::string refresh;  // empty: signed out
  std::int64_t expires = 0;  // Unix seconds
  core::Account account;

  bool operator==(const Tokens&) const = default;
};

Json ToJson(const Tokens& t);
// Fails when `j` is not an object of the right shape.
Result<Tokens> DecodeTokens(const Json& j);

// Persists a new sign-in (after a sign-in and after every refresh).
using SaveFunc = std::function<Status(const Tokens&)>;

// The held account is another one than the caller expected (visit reporting).
Error VisitAccountChanged();
bool IsVisitAccountChanged(const Error& e);

// Seconds of a Retry-After header: a whole number, or an HTTP date in any of its three forms
// counted from `now` and rounded up; anything else, and the past, give 0.
std::int64_t RetryAfterSeconds(std::string_view header, core::TimePoint now);

// One visit event of the desktop client (visit reporting).
struct Visit {
  std::string visitId;     // 32 hex digits
  std::string mode;        // "password" or "remember"
  std::string appVersion;  // the running build's version

  bool Valid() const;
  bool operator==(const Visit&) const = default;
};
Json ToJson(const Visit& v);

// The service's acknowledgement of a visit.
struct VisitResult {
  std::string visitId;
  bool loginCounted = false;
  bool dailyUniqueAdded = false;
  std::string processedAt;
  std::string statDate;
  std::string nextCountAt;
  std::string reason;  // "counted" or "interval_not_elapsed"
};

struct ClientOptions {
  // "https://host[:port]"; empty means the build's service origin.
  std::string origin;
  // PEM certificates to trust instead of the system's (tests, the demo).
  std::string caFile;
  SaveFunc save;
  const core::Clock* clock = nullptr;  // null: the system clock
  // Replaces the platform's transport (tests).
  std::shared_ptr<HttpTransport> transport;
  HttpSettings http;
};

class Client final : public core::Fetcher {
 public:
  explicit Client(ClientOptions options = {});

  // Replaces the held tokens.
  void Restore(Tokens tokens);
  void Forget() { Restore({}); }
  Tokens Snapshot() const;

  const std::string& Origin() const { return endpoint_.Origin(); }

  // Signs in; the tokens stay held even when the save callback fails, whose failure is then
  // returned.
  Result<core::Account> Login(const Context& ctx, std::string_view kind, std::string_view login,
                              std::string_view password, std::string_view device);

  // An authorised API call; `path` is relative to /api/desktop/v1 and begins with "/". Returns
  // the envelope's `data`. Repeated once with a fresh token after a 401.
  Result<Json> Request(const Context& ctx, std::string_view method, std::string_view path,
                       std::optional<Json> body = std::nullopt);

  // An authorised streaming download; a 401 is answered by one forced refresh and one resend.
  Status Fetch(const Context& ctx, const core::FetchRequest& request, core::FetchHandler& handler) override;

  // "online", "service_unavailable" or "offline".
  std::string Health(const Context& ctx);

  // Whether the health call announces the visit call (version 1 at "/auth/visit").
  Result<bool> VisitSupported(const Context& ctx);
  // Reports a visit for exactly the account `actorKey`; a held account that differs fails with
  // VisitAccountChanged().
  Result<VisitResult> RecordVisit(const Context& ctx, std::string_view actorKey, const Visit& visit);

  // The access token for a call, refreshed when it expires within 30 s or when `force`d. With
  // `expectedKey` the held account must be that one (else VisitAccountChanged()).
  Result<std::string> AccessFor(const Context& ctx, bool force, std::string_view expectedKey = {});

 private:
  // One API call to an address under the API prefix; `access` empty sends no token.
  Result<Json> raw(const Context& ctx, std::string_view method, std::string_view address,
                   const std::optional<Json>& body, const std::string& access);
  // `rejected`: the access token the service just refused; when another task has already
  // replaced it, the forced refresh is not repeated.
  Result<std::string> accessFor(const Context& ctx, bool force, std::string_view expectedKey,
                                const std::string& rejected);
  core::TimePoint now() const { return clock_->Now(); }

  Endpoint endpoint_;
  const core::Clock* clock_;
  std::shared_ptr<HttpTransport> http_;
  SaveFunc save_;

  mutable std::mutex mu_;  // guards tokens_; held across a whole refresh
  Tokens tokens_;
};

}  // namespace kestrova::client

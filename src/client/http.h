#pragma once
// The one wrapper over the HTTPS transport. Linux puts libcurl behind it, Windows WinHTTP. It
// follows no redirect unless the request allows same-host https ones, always verifies TLS and
// streams the reply into a core::FetchHandler.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/fetch.h"

namespace kestrova::client {

struct HttpSettings {
  // PEM file of the certificates to trust; empty means the system's trust store.
  std::string caFile;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds tlsTimeout{10'000};
  std::chrono::seconds keepAlive{30};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute https address
  core::Headers headers;
  std::optional<std::string> body;  // none: no body at all
  // The status line and headers must arrive within this time of the start.
  std::chrono::milliseconds headerTimeout{90'000};
  // Once the headers are in, the transfer fails when no byte arrives for this long; 0: no limit.
  std::chrono::milliseconds idleLimit{0};
  // How many redirects to follow, each only to an https address on the same host and port as
  // the first request; any other redirect, and one past this many, fails the request. 0: a
  // redirect is handed back as it is.
  int redirects = 0;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and streams the reply into `handler` (onReply once, then onData). An
  // error from a callback stops the transfer and is returned unchanged. The context's end
  // gives its own error; other failures are kind Network; an idle stall is kind Deadline with
  // reason "stalled".
  virtual Status Send(const Context& ctx, const HttpRequest& request, core::FetchHandler& handler) = 0;
};

std::unique_ptr<HttpTransport> NewHttpTransport(HttpSettings settings);

// The kinds of transport failure the user is told apart; each system's transport sorts its
// library's codes into them, so both builds say the same sentence for the same failure.
enum class TransportFailure {
  NoAddress,           // the server's name is not found
  NoConnection,        // refused or unreachable
  Timeout,             // no answer within the limit
  CertificateRefused,  // the server's certificate fails the check
  ConnectionCut,       // the connection ended before the reply did
  Other,
};
// The user's sentence for `failure` (kind Network), with the library's own text as its cause.
Error TransportError(TransportFailure failure, std::string libraryText);

// The errors the transport makes for its own limits.
Error StalledError();
Error HeaderTimeoutError();
// A redirect that the request does not allow (kind Network, reason "redirect").
Error RedirectError();

// The address a redirect from `from` to `location` leads to, when a request that began at
// `first` may follow it: https, the same host and port, no user name. Relative locations are
// taken against `from`.
Result<std::string> RedirectTarget(std::string_view first, std::string_view from, std::string_view location);

namespace detail {
// The system's own transport (curl, WinHTTP), which never follows a redirect; NewHttpTransport
// adds the redirect policy on top.
std::unique_ptr<HttpTransport> NewSystemTransport(HttpSettings settings);
}  // namespace detail

}  // namespace kestrova::client

#pragma once
// The one wrapper over the HTTPS transport. Linux puts libcurl behind it; another platform can
// put its own HTTP stack behind the same calls. It never follows a redirect, always verifies
// TLS and streams the reply into a core::FetchHandler.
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

// The errors the transport makes for its own limits.
Error StalledError();
Error HeaderTimeoutError();

}  // namespace kestrova::client

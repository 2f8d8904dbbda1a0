#pragma once
// The streaming HTTP download that the download code needs, as an interface: core knows no
// transport. The service client implements it (authorised, endpoint-guarded, no redirects).
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kestrova::core {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive look-up of the first header named `name`; empty when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct FetchRequest {
  std::string method = "GET";
  std::string url;   // absolute, or relative to the service origin
  Headers headers;   // extra headers such as Range and If-Range
  // The reply's status line and headers must arrive within this time.
  std::chrono::milliseconds headerTimeout{90'000};
  // The transfer fails when no byte arrives for this long.
  std::chrono::milliseconds idleLimit{90'000};
};

struct FetchReply {
  int status = 0;
  Headers headers;
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Called on the transfer's thread. An error from either callback stops the transfer and is
// returned from Fetch unchanged.
struct FetchHandler {
  std::function<Status(const FetchReply&)> onReply;
  std::function<Status(std::span<const std::byte>)> onData;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Sends the request and streams the reply into `handler`. A 3xx is handed back as it is,
  // never followed. Cancellation and the deadline come from `ctx`. Transport failures are
  // Errors of kind Network; an idle stall is kind Deadline with reason "stalled".
  virtual Status Fetch(const Context& ctx, const FetchRequest& request, FetchHandler& handler) = 0;
};

}  // namespace kestrova::core

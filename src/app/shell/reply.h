#pragma once
// The envelope in which almost every bound operation answers the page.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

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

// The reply of a failure, and of a success with `data` (null when the page needs none).
Reply failed(const Error& e);
Reply succeeded(Json data = nullptr);

}  // namespace kestrova

#pragma once
// The HTTP rules for answering a request for seekable content (a file of known size and
// modification time): conditional requests, byte ranges and HEAD. Only the decision is made
// here; the caller reads the chosen bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_date.h"

namespace kestrova::core {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first header named `name` (compared without regard to case).
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name);

struct SeekableAnswer {
  int status = 200;
  HeaderList headers;          // Accept-Ranges, Last-Modified, Content-Length, Content-Range
  std::uint64_t offset = 0;    // the bytes to send, when `sendBody`
  std::uint64_t length = 0;
  bool sendBody = false;
};

// What to answer to `method` ("GET" or "HEAD") with the request's `headers` for content of
// `size` bytes last modified at `modified` (seconds since 1970). A single satisfiable range
// gives 206; several ranges are answered whole (200), which the rules allow.
SeekableAnswer AnswerSeekable(std::string_view method, const HeaderList& headers, std::uint64_t size,
                              std::int64_t modified);

}  // namespace kestrova::core

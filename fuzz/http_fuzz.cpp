// fuzz-sources: src/core/http_range.cpp src/core/http_date.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp src/core/error.cpp
// fuzz-libs: fmt icu-uc
// Any request headers for a file: the answer is one of the statuses the rules allow, a range
// answer names exactly the bytes it sends and they lie inside the file, HEAD sends no body,
// and every HTTP date that parses is written back to the same instant.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/http_date.h"
#include "core/http_range.h"

namespace {

using namespace kestrova::core;

constexpr std::string_view kNames[] = {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                                       "If-Unmodified-Since", "range", "IF-RANGE"};

// The input as header lines: the first byte picks a name, the rest up to a newline is its value.
HeaderList headersOf(std::string_view in) {
  HeaderList headers;
  while (!in.empty() && headers.size() < 8) {
    const char pick = in.front();
    in.remove_prefix(1);
    const std::size_t end = in.find('\n');
    const std::string_view value = in.substr(0, end);
    headers.emplace_back(std::string(kNames[static_cast<unsigned char>(pick) % std::size(kNames)]), std::string(value));
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
  }
  return headers;
}

void checkAnswer(std::string_view method, const HeaderList& request, std::uint64_t size, std::int64_t modified) {
  const SeekableAnswer a = AnswerSeekable(method, request, size, modified);
  switch (a.status) {
    case 200:
      if (a.sendBody && (a.offset != 0 || a.length != size)) __builtin_trap();
      break;
    case 206: {
      if (a.length < 1 || a.offset + a.length > size || a.offset + a.length < a.offset) __builtin_trap();
      const auto range = FindHeader(a.headers, "Content-Range");
      if (!range || *range != fmt::format("bytes {}-{}/{}", a.offset, a.offset + a.length - 1, size)) __builtin_trap();
      break;
    }
    case 304:
    case 412:
    case 416:
      if (a.sendBody) __builtin_trap();
      break;
    default:
      __builtin_trap();
  }
  if (method == "HEAD" && a.sendBody) __builtin_trap();
  if (a.sendBody) {
    const auto length = FindHeader(a.headers, "Content-Length");
    if (!length || *length != std::to_string(a.length)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Sizes around the edges that matter: empty, tiny, ordinary and huge files.
  constexpr std::uint64_t kSizes[] = {0, 1, 100, 1u << 20, 0xffffffffffffull, 0xffffffffffffffffull};
  const std::uint64_t fileSize = kSizes[static_cast<unsigned char>(in[0]) % std::size(kSizes)];
  const std::int64_t modified = 784111777 + static_cast<unsigned char>(in[1]);
  const HeaderList request = headersOf(in.substr(2));
  checkAnswer("GET", request, fileSize, modified);
  checkAnswer("HEAD", request, fileSize, modified);

  for (const auto& [name, value] : request) {
    if (auto when = ParseHTTPDate(value)) {
      const std::string written = HTTPDate(*when);
      if (ParseHTTPDate(written) != when) __builtin_trap();
    }
  }
  if (auto when = ParseHTTPDate(in)) {
    if (ParseHTTPDate(HTTPDate(*when)) != when) __builtin_trap();
  }
  return 0;
}

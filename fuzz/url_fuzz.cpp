// fuzz-sources: src/client/endpoint.cpp src/core/url_query.cpp src/core/error.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp
// fuzz-libs: libcurl fmt icu-uc
// Any address against the endpoint guard, checked against libcurl's own URL parser: an address
// the guard accepts reaches, as curl will send it, only the service's scheme, host and port, and
// its path stays under the API prefix after curl's normalisation. The form query reader never
// fails on any query.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/endpoint.h"
#include "core/url_query.h"

namespace {

using namespace kestrova;

struct urlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct textFree {
  void operator()(char* p) const noexcept { curl_free(p); }
};

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK) return {};
  std::unique_ptr<char, textFree> owned(raw);
  return raw;
}

struct origin {
  std::string_view text;
  std::string_view host;
  std::string_view port;
};
constexpr origin kOrigins[] = {{"https://service.test", "service.test", ""},
                               {"https://127.0.0.1:8443", "127.0.0.1", "8443"}};

void checkSent(const origin& o, const std::string& sent) {
  std::unique_ptr<CURLU, urlFree> u(curl_url());
  // What curl does with the address it is given: dot segments are removed unless told otherwise.
  if (curl_url_set(u.get(), CURLUPART_URL, sent.c_str(), 0) != CURLUE_OK) return;
  if (part(u.get(), CURLUPART_SCHEME) != "https") __builtin_trap();
  if (part(u.get(), CURLUPART_HOST) != o.host) __builtin_trap();
  if (part(u.get(), CURLUPART_PORT) != o.port) __builtin_trap();
  if (!part(u.get(), CURLUPART_USER).empty() || !part(u.get(), CURLUPART_FRAGMENT).empty()) __builtin_trap();
  const std::string path = part(u.get(), CURLUPART_PATH);
  if (!path.starts_with(client::kAPIPrefix)) __builtin_trap();
  const std::string decoded = part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!decoded.empty() && (!decoded.starts_with(client::kAPIPrefix) || decoded.find("..") != std::string::npos))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const origin& o = kOrigins[data[0] % std::size(kOrigins)];
  const std::string_view address(reinterpret_cast<const char*>(data) + 1, size - 1);

  const client::Endpoint endpoint(o.text);
  if (auto sent = endpoint.Guard(address)) {
    if (!sent->starts_with(endpoint.Origin() + "/")) __builtin_trap();
    checkSent(o, *sent);
  } else if (sent.error().Message().empty()) {
    __builtin_trap();
  }

  const std::size_t q = address.find('?');
  const std::string_view query = q == std::string_view::npos ? address : address.substr(q + 1);
  (void)core::FirstQueryValue(query, "token");
  (void)core::FirstQueryValue(query, "");
  return 0;
}

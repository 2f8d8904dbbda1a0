// fuzz-sources: src/app/online/start_address.cpp src/app/shell/patterns.cpp src/client/endpoint.cpp src/core/url_query.cpp src/core/error.cpp src/core/paths.cpp src/core/text_encoding.cpp src/core/linux/text_encoding_linux.cpp
// fuzz-libs: libcurl fmt icu-uc
// Any address as the online viewer's start address, checked against libcurl's own URL parser:
// an address that `validOnlineURL` accepts reaches, as curl reads it, only https on the
// service's host and port at /start, without user or fragment, with a ticket; an identity that
// `onlineIdentity` takes from it names the file and entry that curl's query holds too.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/online/start_address.h"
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

struct service {
  std::string_view host;  // as the program knows it: host[:port]
  std::string_view name;
  std::string_view port;
};
constexpr service kServices[] = {{"service.test", "service.test", ""}, {"127.0.0.1:8443", "127.0.0.1", "8443"}};

void checkAccepted(const service& s, const std::string& address) {
  std::unique_ptr<CURLU, urlFree> u(curl_url());
  // An address curl cannot read at all is sent nowhere.
  if (curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return;
  if (part(u.get(), CURLUPART_SCHEME) != "https") __builtin_trap();
  if (part(u.get(), CURLUPART_HOST) != s.name) __builtin_trap();
  if (part(u.get(), CURLUPART_PORT) != s.port) __builtin_trap();
  if (!part(u.get(), CURLUPART_USER).empty() || !part(u.get(), CURLUPART_PASSWORD).empty()) __builtin_trap();
  if (!part(u.get(), CURLUPART_FRAGMENT).empty()) __builtin_trap();
  if (part(u.get(), CURLUPART_PATH, CURLU_URLDECODE) != "/start") __builtin_trap();
  const std::string query = part(u.get(), CURLUPART_QUERY);
  const auto ticket = core::FirstQueryValue(query, "ticket");
  if (!ticket || ticket->empty()) __builtin_trap();

  constexpr std::string_view kOwner = "doctor-7";
  const onlineIdentityParts id = onlineIdentity(address, kOwner, s.host);
  if (id.owner.empty()) {
    if (id.fileId != 0 || !id.entry.empty()) __builtin_trap();
    return;
  }
  if (id.owner != kOwner || id.fileId <= 0 || id.entry.size() != 32) __builtin_trap();
  const auto file = core::FirstQueryValue(query, "file_id");
  if (!file) __builtin_trap();
  const std::string_view digits = std::string_view(*file).substr(std::min(file->find_first_not_of('0'), file->size()));
  if (digits != std::to_string(id.fileId)) __builtin_trap();
  if (!ticket->starts_with(id.entry) || (ticket->size() > 32 && (*ticket)[32] != '.')) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const service& s = kServices[data[0] % std::size(kServices)];
  const std::string address(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (validOnlineURL(address, s.host)) {
    checkAccepted(s, address);
  } else if (!onlineIdentity(address, "doctor-7", s.host).owner.empty()) {
    __builtin_trap();  // an identity only ever comes from an accepted address
  }
  // Any owner text: only an account key is taken.
  const std::size_t cut = address.find('\n');
  if (cut != std::string::npos) {
    const std::string_view owner = std::string_view(address).substr(0, cut);
    const onlineIdentityParts id = onlineIdentity(std::string_view(address).substr(cut + 1), owner, s.host);
    if (!id.owner.empty() && !(id.owner.starts_with("doctor-") || id.owner.starts_with("clinic-"))) __builtin_trap();
  }
  return 0;
}

/*
 * Decides whether an address may open the online viewer, and takes from it what tells one viewing
 * from another. onlineIdentity passes the address through validOnlineURL before reading the query
 * itself, so a refused address never yields an identity; refusals come back as false or an empty
 * value, not as an error.
 */
#include "app/online/start_address.h"

#include <algorithm>

#include "app/shell/patterns.h"
#include "client/endpoint.h"
#include "core/url_query.h"

namespace kestrova {

namespace {

bool upperOrLowerHex(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

bool validOnlineURL(std::string_view address, std::string_view serviceHost) {
  auto url = client::ParseURL(address);
  if (!url || serviceHost.empty()) return false;
  if (url->scheme != "https" || !url->hasAuthority || url->host != serviceHost || url->hasUserInfo ||
      url->hasFragment || url->path != "/start")
    return false;
  auto ticket = core::FirstQueryValue(url->rawQuery, "ticket");
  return ticket && !ticket->empty();
}

onlineIdentityParts onlineIdentity(std::string_view address, std::string_view owner, std::string_view host) {
  if (!validOnlineURL(address, host) || !WholeMatch(accountKeyPattern(), owner)) return {};
  auto url = client::ParseURL(address);
  if (!url) return {};
  const auto file = core::FirstQueryValue(url->rawQuery, "file_id");
  const auto ticket = core::FirstQueryValue(url->rawQuery, "ticket");
  // The largest signed 64-bit number has 19 digits. A 19-digit value above 9223372036854775807
  // still passes here, and the catch below turns the throw of stoll into the empty result.
  if (!file || !ticket || file->empty() || file->size() > 19) return {};
  // Digits only, because stoll by itself would also accept a sign, leading spaces or trailing
  // text.
  if (!std::all_of(file->begin(), file->end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  std::int64_t id = 0;
  try {
    id = std::stoll(*file);
  } catch (...) {
    return {};
  }
  if (id <= 0) return {};
  // Without a dot, find gives npos and the whole ticket is taken, which must then itself be 32 hex
  // digits.
  const std::string entry = ticket->substr(0, ticket->find('.'));
  if (!upperOrLowerHex(entry, 32)) return {};
  return {std::string(owner), id, entry};
}

}  // namespace kestrova

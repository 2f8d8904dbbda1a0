/*
 * Splits addresses into their parts and confines API calls to one HTTPS origin and one path
 * prefix. An Endpoint takes its origin once at construction; Guard then parses each address,
 * checks it against that origin and rebuilds it from the stored origin plus the path and query as
 * written. Parsing keeps the raw and the decoded path side by side because the checks need both.
 */
#include "client/endpoint.h"

#include <vector>

#include <algorithm>
#include <cctype>

#include "core/url_query.h"

namespace kestrova::client {
namespace {

Error parseError(std::string_view what) { return Error::Invalid("Некорректный адрес: " + std::string(what)); }

Result<std::string> percentDecode(std::string_view s) {
  auto out = core::PercentDecode(s, false);
  if (!out) return Fail(parseError("неверная последовательность %"));
  return std::move(*out);
}

// Bytes outside ASCII are sent percent-encoded; everything else goes as written.
std::string encodeHigh(std::string_view s) {
  // Each high byte becomes three characters: "é", stored as C3 A9, goes out as "%C3%A9". ASCII,
  // including "%", is left alone, so existing escapes are not encoded twice.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Checks characters, not structure, and lets an empty host through; the Endpoint constructor
// refuses that case itself.
bool validHost(std::string_view host) {
  // host[:port]; an IPv6 literal in brackets.
  std::string_view name = host, port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8443" gives the name "[::1]" and the port "8443".
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = host.substr(0, end + 1);
    auto rest = host.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':')) return false;
  return true;
}

}  // namespace

Result<URL> ParseURL(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == ' ') return Fail(parseError("недопустимый символ"));
  URL u;
  // A scheme ends at the first ':' that comes before any '/', '?' or '#'.
  auto stop = s.find_first_of(":/?#");
  // In "/a:b" the slash comes first, so the colon belongs to the path and the address has no
  // scheme.
  if (stop != std::string_view::npos && s[stop] == ':') {
    if (stop == 0) return Fail(parseError("нет схемы"));
    auto scheme = s.substr(0, stop);
    bool ok = std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (unsigned char c : scheme) ok = ok && (std::isalnum(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return Fail(parseError("неверная схема"));
    u.scheme.resize(scheme.size());
    // Lower case lets the later comparisons with "https" accept "HTTPS" too.
    std::ranges::transform(scheme, u.scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    s.remove_prefix(stop + 1);
  }
  // The fragment must go before the query is looked for: in "/a#b?c" the "?" is part of the
  // fragment, and the address has no query.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto end = s.find('/');
    std::string_view authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    u.hasAuthority = true;
    // The last "@" ends the user info, so "a@b@host" has the host "host". The text before it is
    // dropped and only the flag remains.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserInfo = true;
      authority.remove_prefix(at + 1);
    }
    if (!validHost(authority)) return Fail(parseError("неверное имя сервера"));
    u.host = std::string(authority);
  }
  u.rawPath = std::string(s);
  auto decoded = percentDecode(s);
  if (!decoded) return Fail(decoded.error());
  u.path = std::move(*decoded);
  return u;
}

std::string ResolvedPath(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing = false;
  // The bound includes path.size() so that a final slash yields one more, empty segment. "/a/"
  // thus keeps its slash, and an empty path runs once and gives "/".
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    trailing = seg.empty() || seg == "." || seg == "..";
    // "/a/b/../c" keeps a and b, drops b and ends as "/a/c". A ".." with nothing left to drop is
    // ignored, so the result cannot climb above the root.
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
  }
  std::string out;
  for (const auto seg : kept) out.append("/").append(seg);
  if (out.empty() || trailing) out += "/";
  return out;
}

// A refused origin is not reported here: `origin_` stays empty, and Guard then fails for every
// address.
Endpoint::Endpoint(std::string_view origin) {
  auto u = ParseURL(origin);
  if (!u || u->scheme != "https" || !u->hasAuthority || u->host.empty() || u->hasUserInfo || u->hasQuery ||
      u->hasFragment || !(u->rawPath.empty() || u->rawPath == "/"))
    return;
  host_ = u->host;
  origin_ = "https://" + host_;
}

Result<std::string> Endpoint::Guard(std::string_view address) const {
  auto u = ParseURL(address);
  if (!u) return Fail(u.error());
  if (origin_.empty()) return Fail(Error::Invalid("Недопустимый адрес сервера"));
  // An address without a scheme is taken as relative to the origin. With one, the host must match
  // the stored text exactly, port included, so "host:443" is not "host".
  if (!u->scheme.empty() && (u->scheme != "https" || u->host != host_ || u->hasUserInfo))
    return Fail(Error::Invalid("Недопустимый адрес сервера"));
  // Checked on the decoded path too, so "%2e%2e" and "%5c" are caught like ".." and "\"; the
  // prefix itself must be written plainly, since "v1%2f" is one segment to the server.
  const bool badPath = !u->path.starts_with(kAPIPrefix) || !u->rawPath.starts_with(kAPIPrefix) ||
                       u->path.find("..") != std::string::npos ||
                       u->path.find('\\') != std::string::npos || u->rawPath.find('\\') != std::string::npos;
  if (badPath || u->hasFragment) return Fail(Error::Invalid("Недопустимый путь API"));
  // Built from the stored origin, never from the host in the address. The raw path is used because
  // sending the decoded one would change the meaning of escapes such as "%3F".
  std::string out = origin_ + encodeHigh(u->rawPath);
  if (u->hasQuery) out += "?" + encodeHigh(u->rawQuery);
  return out;
}

}  // namespace kestrova::client

/*
 * Reduces an address to its lower-case scheme or origin and compares that with one permitted
 * value. OriginOf builds on SchemeOf, and both return an empty string for an address they cannot
 * read. The two rules refuse that empty string before comparing. No state is kept between calls.
 */
#include "webview/navigation.h"

#include <algorithm>

namespace kestrova::webview {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Maps only A to Z, so the result does not depend on the C locale and UTF-8 bytes pass
  // unchanged.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool schemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

std::string SchemeOf(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i)
    if (!schemeChar(uri[i], i == 0)) return {};
  return lower(uri.substr(0, colon));
}

std::string OriginOf(std::string_view uri) {
  const std::string scheme = SchemeOf(uri);
  if (scheme.empty() || uri.substr(scheme.size(), 3) != "://") return {};
  std::string_view authority = uri.substr(scheme.size() + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return scheme + "://" + lower(authority);
}

bool PageNavigationAllowed(std::string_view uri, std::string_view scheme) {
  const std::string s = SchemeOf(uri);
  // "about:blank" and "about:srcdoc" are the documents of frames the page makes itself.
  return (!s.empty() && s == lower(scheme)) || uri == "about:blank" || uri == "about:srcdoc";
}

bool OriginNavigationAllowed(std::string_view uri, std::string_view origin) {
  const std::string o = OriginOf(uri);
  // Without the empty test, an unreadable address would match an empty `origin`.
  return (!o.empty() && o == lower(origin)) || uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace kestrova::webview

/*
 * Answers page requests from the embedded files first, then from the fallback handler, and with a
 * 404 when there is none.
 */
#include "webview/assets.h"

#include "webview/page_assets.h"

namespace kestrova::webview {

SchemeResponse NotFoundResponse() {
  SchemeResponse r;
  r.status = 404;
  r.contentType = "text/plain; charset=utf-8";
  r.body = "404 page not found\n";
  r.headers = {{"X-Content-Type-Options", "nosniff"}};
  return r;
}

SchemeResponse ServePage(const SchemeRequest& request, const FallbackHandler& fallback) {
  std::string_view path = request.path;
  if (path.empty() || path == "/") path = "/index.html";
  const bool readOnly = request.method == "GET" || request.method == "HEAD";
  if (readOnly && path.front() == '/') {
    // PageFile takes names without the leading slash; a name it does not find falls through to the
    // fallback.
    if (auto bytes = PageFile(path.substr(1))) {
      SchemeResponse r;
      r.contentType = std::string(ContentTypeFor(path));
      // HEAD gets the same type and headers as GET but an empty body.
      if (request.method == "GET") r.body.assign(bytes->data(), bytes->size());
      r.headers = {{"Cache-Control", "no-cache"}};
      return r;
    }
  }
  if (fallback) return fallback(request);
  return NotFoundResponse();
}

}  // namespace kestrova::webview

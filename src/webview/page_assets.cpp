/*
 * Finds embedded page files by path and picks a media type from a file name. The lookup scans a
 * table of begin and end pointers and hands out views into it, so no bytes are copied.
 * ContentTypeFor works on the name alone and does not check that such a file exists.
 */
#include "webview/page_assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrova::webview {

std::optional<std::string_view> PageFile(std::string_view path) {
  for (std::size_t i = 0; i < detail::kPageFileCount; ++i) {
    const auto& e = detail::kPageFiles[i];
    // The whole path must match, case included: "/index.html" does not find "index.html". A file
    // of zero bytes gives an empty view, which is distinct from nullopt.
    if (path == e.path) return std::string_view(e.begin, static_cast<std::size_t>(e.end - e.begin));
  }
  return std::nullopt;
}

std::vector<std::string_view> PageFilePaths() {
  std::vector<std::string_view> paths;
  for (std::size_t i = 0; i < detail::kPageFileCount; ++i) paths.emplace_back(detail::kPageFiles[i].path);
  return paths;
}

std::string_view ContentTypeFor(std::string_view path) {
  // Extensions here must be lower case, because only the path's side is folded below.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".bcmap", "application/octet-stream"},
      {".pfb", "application/octet-stream"},
      {".icc", "application/vnd.iccprofile"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The last dot counts: "app.min.js" gives ".js". For "a.b/c" the result is ".b/c", which matches
  // nothing and falls through to the default.
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = path.substr(dot);
  for (const auto& [e, type] : kTypes) {
    // The sizes must be compared first, since std::equal reads as many characters from `e` as
    // `ext` has.
    if (ext.size() == e.size() && std::equal(ext.begin(), ext.end(), e.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        }))
      return type;
  }
  return "application/octet-stream";
}

}  // namespace kestrova::webview

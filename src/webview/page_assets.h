#pragma once
// The page's files, embedded in the executable, with frontend/ as their root.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrova::webview {

namespace detail {
struct PageFileEntry {
  const char* path;
  const char* begin;
  const char* end;
};
extern const PageFileEntry kPageFiles[];
extern const std::size_t kPageFileCount;
}  // namespace detail

// The bytes of the page file at `path` ("index.html", "styles/app.css"), or none.
std::optional<std::string_view> PageFile(std::string_view path);
std::vector<std::string_view> PageFilePaths();
// The Content-Type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace kestrova::webview

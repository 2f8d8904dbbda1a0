/*
 * Reduces each path to one key text, on which equality and containment both rest.
 */
#include "core/same_path.h"

#include <algorithm>

#include "core/paths.h"
#include "core/text_encoding.h"

namespace kestrova::core {

namespace fs = std::filesystem;

std::string PathKey(const fs::path& path) {
  std::string text = Utf8Of(path);
  // On Linux a backslash is an ordinary character, so it must become a separator before the path
  // is normalised.
  std::ranges::replace(text, '\\', '/');
  std::string clean = GenericUtf8Of(PathFromUtf8(text).lexically_normal());
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return FoldCase(clean);
}

bool SamePath(const fs::path& a, const fs::path& b) { return PathKey(a) == PathKey(b); }

bool IsInside(const fs::path& path, const fs::path& folder) {
  const std::string p = PathKey(path);
  const std::string f = PathKey(folder);
  if (f.empty() || f == "." || p.size() <= f.size() || !p.starts_with(f)) return false;
  // "data2" is not inside "data": the next character must be a separator.
  return f.ends_with('/') || p[f.size()] == '/';
}

}  // namespace kestrova::core

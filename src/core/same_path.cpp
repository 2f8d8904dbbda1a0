#include "core/same_path.h"

#include <algorithm>

#include "core/text_encoding.h"

namespace kestrova::core {

namespace fs = std::filesystem;

std::string PathKey(const fs::path& path) {
  // Through UTF-8 paths both ways: a narrow string would be read in the ANSI code page on Windows.
  std::u8string text = path.u8string();
  std::ranges::replace(text, u8'\\', u8'/');
  const std::u8string normal = fs::path(text).lexically_normal().generic_u8string();
  std::string clean(normal.begin(), normal.end());
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return FoldCase(clean);
}

bool SamePath(const fs::path& a, const fs::path& b) { return PathKey(a) == PathKey(b); }

bool IsInside(const fs::path& path, const fs::path& folder) {
  const std::string p = PathKey(path);
  const std::string f = PathKey(folder);
  if (f.empty() || f == "." || p.size() <= f.size() || !p.starts_with(f)) return false;
  return f.ends_with('/') || p[f.size()] == '/';
}

}  // namespace kestrova::core

#pragma once
// Paths compared the way Windows compares them: cleaned ("." and ".." resolved lexically),
// either separator, a trailing separator ignored, letter case ignored. Lexical only: nothing is
// made absolute and no link is resolved, so a boundary check still needs Within and NoLinks.
#include <filesystem>
#include <string>

namespace kestrova::core {

// The text two paths share exactly when they name one place by the rule above.
std::string PathKey(const std::filesystem::path& path);

bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b);

// True only when `path` lies strictly below `folder` by the rule above (`folder` itself is not).
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kestrova::core

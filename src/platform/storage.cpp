/*
 * Answers the free space for a path that may not exist yet, by making it absolute and climbing
 * from parent to parent until something exists to be measured.
 */
#include "platform/storage.h"

namespace kestrova::platform {

Result<std::uint64_t> FreeSpace(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path start = path.empty() ? path : std::filesystem::absolute(path, ec);
  if (ec) start = path;
  return FreeSpaceWith(start.lexically_normal(), detail::pathExists, detail::freeBytes);
}

Result<std::uint64_t> FreeSpaceWith(const std::filesystem::path& path,
                                    const std::function<bool(const std::filesystem::path&)>& exists,
                                    const std::function<Result<std::uint64_t>(const std::filesystem::path&)>& measure) {
  std::filesystem::path p = path;
  while (!exists(p)) {
    std::filesystem::path parent = p.parent_path();
    // A root is its own parent, so the climb ends there. A lone relative name has an empty parent,
    // which is not probed.
    if (parent == p || parent.empty()) return Fail(Error(std::string(kVolumeUnavailableText), ErrorKind::NotFound));
    p = std::move(parent);
  }
  return measure(p);
}

}  // namespace kestrova::platform

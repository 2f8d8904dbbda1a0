/*
 * Gives typed access to stored values on top of two private primitives, read and write, which
 * carry either text or a 32-bit number. The readers keep an absent value apart from a failure, and
 * the writers wrap their argument for write. The data folder functions build on these and swallow
 * failures, so their callers get either an absolute folder or none.
 */
#include "platform/registry.h"

#include <utility>

#include "core/paths.h"

namespace kestrova::platform {
namespace fs = std::filesystem;

Registry::Registry(fs::path currentUser, fs::path localMachine)
    : currentUser_(std::move(currentUser)), localMachine_(std::move(localMachine)) {}

InstallerFolder InstallerDataDir(Registry& registry) {
  auto dir = registry.ReadString(Hive::CurrentUser, kAppRegistryKey, "DataDir");
  // The order guards the dereferences: first the read succeeded, then the value exists, then its
  // text is an absolute path. Empty text is not absolute and is refused too.
  if (!dir || !*dir || !core::PathFromUtf8(**dir).is_absolute()) return {};
  auto chosen = registry.ReadDword(Hive::CurrentUser, kAppRegistryKey, "ExplicitDataDir");
  // A flag that is absent, unreadable or other than 1 means "not chosen"; the folder is returned
  // all the same.
  return {core::PathFromUtf8(**dir), chosen && *chosen && **chosen == 1};
}

InstallerFolder InstallerDataDir() { return InstallerDataDir(SystemRegistry()); }

void RememberDataDir(Registry& registry, const fs::path& path, bool chosen) {
  (void)registry.WriteString(Hive::CurrentUser, kAppRegistryKey, "DataDir", core::Utf8Of(path));
  (void)registry.WriteDword(Hive::CurrentUser, kAppRegistryKey, "ExplicitDataDir", chosen ? 1 : 0);
}

void RememberDataDir(const fs::path& path, bool chosen) { RememberDataDir(SystemRegistry(), path, chosen); }

Result<std::optional<std::string>> Registry::ReadString(Hive hive, std::string_view key, std::string_view name,
                                                        RegistryView view) {
  auto v = read(hive, key, name, view);
  if (!v) return Fail(v.error());
  if (!*v) return std::optional<std::string>();
  // Nothing is converted: a number stored under this name is an error, not its digits as text.
  if (!std::holds_alternative<std::string>((*v)->v)) return Fail(Error::Invalid(std::string(kRegistryReadFailedText)));
  return std::optional<std::string>(std::get<std::string>((*v)->v));
}

Result<std::optional<std::uint32_t>> Registry::ReadDword(Hive hive, std::string_view key, std::string_view name,
                                                         RegistryView view) {
  auto v = read(hive, key, name, view);
  if (!v) return Fail(v.error());
  if (!*v) return std::optional<std::uint32_t>();
  if (!std::holds_alternative<std::uint32_t>((*v)->v)) return Fail(Error::Invalid(std::string(kRegistryReadFailedText)));
  return std::optional<std::uint32_t>(std::get<std::uint32_t>((*v)->v));
}

Status Registry::WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view value,
                             RegistryView view) {
  return write(hive, key, name, Registry::value{std::string(value)}, view);
}

Status Registry::WriteDword(Hive hive, std::string_view key, std::string_view name, std::uint32_t value,
                            RegistryView view) {
  return write(hive, key, name, Registry::value{value}, view);
}

Status Registry::DeleteValue(Hive hive, std::string_view key, std::string_view name, RegistryView view) {
  // An empty optional in place of a value is what asks write for a removal.
  return write(hive, key, name, std::nullopt, view);
}

}  // namespace kestrova::platform

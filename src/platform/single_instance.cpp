/*
 * Passes a held lock from one object to another, and derives the lock's name from the
 * configuration folder and a file name from that name.
 */
#include "platform/single_instance.h"

#include <utility>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/paths.h"

namespace kestrova::platform {

InstanceLock::InstanceLock(InstanceLock&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far is given up first; overwriting its handle would leave it held with no
    // owner.
    Release();
    handle_ = std::exchange(o.handle_, kNone);
  }
  return *this;
}

std::string InstanceMutexName(const std::filesystem::path& configDir) {
  return "Local\\Kestrova-" + core::Sha256Hex(core::Utf8Of(configDir));
}

std::string InstanceLockFileName(std::string_view name) {
  std::string out;
  for (const unsigned char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // The underscore is escaped too, as _5F, so escapes cannot be mistaken for plain text:
      // "Local\K" becomes "Local_5CK".
      out += fmt::format("_{:02X}", c);
    }
  }
  return out + ".lock";
}

}  // namespace kestrova::platform

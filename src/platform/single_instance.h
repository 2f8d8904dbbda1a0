#pragma once
// The named single-instance lock: held by one process at a time, released when that process
// ends however it ends, and refused to a second holder also inside the same process.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::platform {

inline constexpr std::string_view kInstanceCheckFailedText = "Не удалось проверить, запущено ли приложение";

// A taken (or not taken) instance lock; the lock is held while this object lives.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // False when another holder had it.
  bool Acquired() const { return handle_ != kNone; }
  void Release();

 private:
  friend Result<InstanceLock> SingleInstance(std::string_view name);
  // The system's object that holds the lock (a locked file on Linux, a mutex on Windows).
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Takes the lock `name` (e.g. "Local\Kestrova-<hex>"). Another holder gives a lock that was
// not acquired, not an error.
Result<InstanceLock> SingleInstance(std::string_view name);

// The user's own folder for instance locks and sockets, which no other user can enter.
Result<std::filesystem::path> InstanceFolder();

#if !defined(_WIN32)
// Where InstanceFolder looks on Linux: the login session's runtime folder (empty: none), the
// shared temporary folder and the user's home.
struct InstancePlaces {
  std::filesystem::path runtime;
  std::filesystem::path temp;
  std::filesystem::path home;
};
Result<std::filesystem::path> InstanceFolderAmong(const InstancePlaces& places);
#endif

// "Local\Kestrova-" + the lower-case hex SHA-256 of the configuration folder's path: one desktop
// instance per configuration folder.
std::string InstanceMutexName(const std::filesystem::path& configDir);

// The file that stands for `name`: every byte outside [A-Za-z0-9.-] written as "_" and two hex
// digits, so that distinct names never share a file.
std::string InstanceLockFileName(std::string_view name);

}  // namespace kestrova::platform

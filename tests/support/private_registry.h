#pragma once
// A registry of the test's own. On Windows every platform::Registry is the system's, shared by
// all test processes of the prefix: the current user's hive of this process is turned to a fresh
// key for the fixture's life (RegOverridePredefKey), so tests that write the program's fixed keys
// never meet. On Linux the store is the files the test names, and this does nothing.
#if defined(_WIN32)
#include <windows.h>

#include <string>

#include "core/crypto.h"
#endif

namespace kestrova::test {

#if defined(_WIN32)
class PrivateUserHive {
 public:
  PrivateUserHive() {
    const std::string id = RandomID().substr(0, 12);
    key_ = L"Software\\Kestrova-test-hive-" + std::wstring(id.begin(), id.end());
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hive_, nullptr) ==
        ERROR_SUCCESS)
      overridden_ = ::RegOverridePredefKey(HKEY_CURRENT_USER, hive_) == ERROR_SUCCESS;
  }
  ~PrivateUserHive() {
    if (overridden_) ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (hive_ != nullptr) ::RegCloseKey(hive_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, key_.c_str());
  }
  PrivateUserHive(const PrivateUserHive&) = delete;
  PrivateUserHive& operator=(const PrivateUserHive&) = delete;
  bool Ready() const { return overridden_; }

 private:
  std::wstring key_;
  HKEY hive_ = nullptr;
  bool overridden_ = false;
};
#else
class PrivateUserHive {
 public:
  bool Ready() const { return true; }
};
#endif

}  // namespace kestrova::test

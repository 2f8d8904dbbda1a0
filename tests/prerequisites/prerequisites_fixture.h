#pragma once
// What the prerequisite roles' tests share: the runtime's registration in a registry of the
// test's own (Linux: two JSON files; Windows: a key of the test's own in the system's registry,
// removed afterwards), an in-process transport that serves one reply, and the fake installer's
// instructions.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "client/http.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "platform/registry.h"
#include "prerequisites/runtime.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#  include <windows.h>

#  include "core/windows/wide.h"
#endif

namespace kestrova::prerequisites::fixture {

namespace fs = std::filesystem;
using platform::Hive;

inline void setVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

class RuntimeRegistry {
 public:
  RuntimeRegistry() {
    // A key of its own, shaped like the runtime's, so tests never meet each other's values.
    const std::string root = "Software\\Kestrova-test-" + core::RandomID().substr(0, 12);
    key_ = root + "\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
#ifdef _WIN32
    root_ = core::WideFromUtf8(root);
#endif
  }
  ~RuntimeRegistry() {
#ifdef _WIN32
    ::RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
    const std::wstring machine = L"Software\\WOW6432Node" + root_.substr(8);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, machine.c_str());
#endif
  }
  RuntimeRegistry(const RuntimeRegistry&) = delete;
  RuntimeRegistry& operator=(const RuntimeRegistry&) = delete;

  platform::Registry& Registry() { return registry_; }
  const std::string& Key() const { return key_; }
  // The file a child writes the user's hive to (Linux).
  const fs::path& UserFile() const { return user_; }

  // "pv" in the 32-bit view of `hive`; none removes it.
  void Set(Hive hive, const std::optional<std::string>& pv) {
#ifdef _WIN32
    HKEY k = nullptr;
    ::RegCreateKeyExW(rootOf(hive), core::WideFromUtf8(key_).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                      nullptr, &k, nullptr);
    if (pv) {
      const std::wstring v = core::WideFromUtf8(*pv);
      ::RegSetValueExW(k, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    } else {
      ::RegDeleteValueW(k, L"pv");
    }
    ::RegCloseKey(k);
#else
    Json j = Json::object();
    if (pv) j[hive == Hive::LocalMachine ? machineKey() : key_] = {{"pv", *pv}};
    (void)core::AtomicWrite(fileOf(hive), j.dump());
#endif
  }

  // A hive that answers "pv" with an error (Windows: a number where a text belongs).
  void SetUnreadable(Hive hive) {
#ifdef _WIN32
    HKEY k = nullptr;
    ::RegCreateKeyExW(rootOf(hive), core::WideFromUtf8(key_).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                      nullptr, &k, nullptr);
    const DWORD number = 1;
    ::RegSetValueExW(k, L"pv", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    ::RegCloseKey(k);
#else
    (void)core::AtomicWrite(fileOf(hive), "{damaged");
#endif
  }

  // Tells the fake installer to register `pv` here and exit with `exitCode`.
  void InstructInstaller(const std::string& pv, int exitCode) const {
    setVariable("KESTROVA_FAKE_INSTALLER_PV", pv);
    setVariable("KESTROVA_FAKE_INSTALLER_KEY", key_);
    setVariable("KESTROVA_FAKE_INSTALLER_REGISTRY", core::Utf8Of(user_));
    setVariable("KESTROVA_FAKE_INSTALLER_EXIT", std::to_string(exitCode));
  }

 private:
#ifdef _WIN32
  static HKEY rootOf(Hive hive) { return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
  std::wstring root_;
#else
  const fs::path& fileOf(Hive hive) const { return hive == Hive::CurrentUser ? user_ : machine_; }
  // What a 32-bit installer wrote for the machine lands under WOW6432Node.
  std::string machineKey() const { return "Software\\WOW6432Node\\" + key_.substr(9); }
#endif
  kestrova::test::TempDir dir_;
  fs::path user_ = dir_ / "user.json";
  fs::path machine_ = dir_ / "machine.json";
  std::string key_;
  platform::Registry registry_{user_, machine_};
};

// An in-process transport that answers every request with one reply.
class ServedTransport final : public client::HttpTransport {
 public:
  ServedTransport(std::string body, int status = 200) : body_(std::move(body)), status_(status) {}
  Status Send(const Context&, const client::HttpRequest& request, core::FetchHandler& handler) override {
    ++sends;
    urls.push_back(request.url);
    core::FetchReply reply;
    reply.status = status_;
    reply.headers = {{"Content-Length", std::to_string(body_.size())}};
    if (handler.onReply) {
      if (auto st = handler.onReply(reply); !st) return st;
    }
    if (handler.onData && !body_.empty())
      return handler.onData({reinterpret_cast<const std::byte*>(body_.data()), body_.size()});
    return Ok();
  }
  int sends = 0;
  std::vector<std::string> urls;

 private:
  std::string body_;
  int status_;
};

}  // namespace kestrova::prerequisites::fixture

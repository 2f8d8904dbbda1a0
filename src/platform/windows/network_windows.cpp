// The proxy settings are the current user's Internet settings as WinHTTP reads them; the
// adapters come from IP Helper.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <memory>

#include "core/windows/system_error.h"
#include "core/windows/wide.h"
#include "platform/network.h"

namespace kestrova::platform {

namespace {

constexpr ULONG kFirstBuffer = 15000;
constexpr ULONG kMaxBuffer = 1u << 20;
// Bounds the retries when the adapter list keeps growing between calls.
constexpr int kMaxCalls = 3;

// Takes a string WinHTTP allocated and frees it.
std::string takeGlobal(LPWSTR text) {
  // A setting that isn't present comes as null and gives an empty string.
  if (text == nullptr) return {};
  std::string out = core::Utf8FromWide(text);
  ::GlobalFree(text);
  return out;
}

std::string utf8Or(const wchar_t* text) { return text ? core::Utf8FromWide(text) : std::string(); }

}  // namespace

Result<ProxySettings> SystemProxySettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    const DWORD err = ::GetLastError();
    return Fail(core::Win32Error("WinHttpGetIEProxyConfigForCurrentUser", err,
                              "Не удалось прочитать настройки прокси"));
  }
  ProxySettings p;
  p.autoDetect = config.fAutoDetect != FALSE;
  // The three strings belong to the caller after the call, so each goes through takeGlobal once.
  p.autoConfigURL = takeGlobal(config.lpszAutoConfigUrl);
  p.proxy = takeGlobal(config.lpszProxy);
  // Not an error: only frees the text that is not used.
  (void)takeGlobal(config.lpszProxyBypass);
  return p;
}

// Asks with a guessed buffer and retries with the size the system reports. If 15,000 bytes are too
// few and 20,000 are needed, the call sets size to 20,000 and the next pass allocates that.
Result<std::vector<NetworkAdapter>> SystemNetworkAdapters() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kFirstBuffer;
  std::unique_ptr<unsigned char[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int call = 0; call < kMaxCalls && rc == ERROR_BUFFER_OVERFLOW; ++call) {
    // Leaves rc at the overflow code, so a demand above 1 MiB ends as an error below.
    if (size > kMaxBuffer) break;
    buffer = std::make_unique<unsigned char[]>(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  // No adapters is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<NetworkAdapter>{};
  if (rc != NO_ERROR) return Fail(core::Win32Error("GetAdaptersAddresses", rc, kAdaptersUnreadableText));
  std::vector<NetworkAdapter> out;
  // The records and their strings lie inside the buffer, so the texts are copied out before it is
  // freed on return.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next)
    out.push_back({static_cast<std::uint32_t>(a->IfType), utf8Or(a->FriendlyName), utf8Or(a->Description),
                   a->OperStatus == IfOperStatusUp});
  return out;
}

}  // namespace kestrova::platform

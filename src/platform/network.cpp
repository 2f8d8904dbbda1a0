/*
 * Turns the system's proxy settings and active tunnel adapters into short findings for the user.
 * OnlineNetworkDiagnostics lets one run through at a time, reads the proxy first and the adapters
 * second, and checks the context between the steps. What was found before an early end is still
 * returned, with complete left false.
 */
#include "platform/network.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace kestrova::platform {

namespace {

std::atomic<bool> diagnosticsRunning{false};

constexpr std::size_t kMaxFindings = 8;
constexpr std::size_t kMaxNameChars = 80;

// Control characters out, then at most 80 characters (UTF-8 sequences kept whole).
std::string cleanAdapterName(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length of the sequence, so the limit counts characters and not
    // bytes: a Cyrillic letter starts with 0xD0 or 0xD1, takes two bytes and counts once.
    std::size_t len = 1;
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    // A sequence cut off at the end of the name is limited to the bytes that are left.
    len = std::min(len, name.size() - i);
    if (lead < 0x20) {
      ++i;
      continue;
    }
    if (chars == kMaxNameChars) break;
    out.append(name.substr(i, len));
    ++chars;
    i += len;
  }
  return out;
}

}  // namespace

bool tunnelAdapter(std::uint32_t type, std::string_view text) {
  if (type == 23 || type == 131) return true;
  std::string lower(text);
  // Only ASCII letters are lowered, so the bytes of UTF-8 names stay intact. Any substring will
  // do: "Office VPN" becomes "office vpn" and matches "vpn".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
  static constexpr std::array<std::string_view, 8> kNames = {"wireguard", "wintun",    "openvpn", "tap-windows",
                                                             "tailscale", "zerotier", "vpn",     "amnezia"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return lower.find(n) != std::string::npos; });
}

// Automatic detection is mentioned only when no PAC address is set, so there are at most two
// findings.
std::vector<std::string> proxyFindings(const ProxySettings& proxy) {
  std::vector<std::string> f;
  if (!proxy.proxy.empty())
    f.emplace_back("В Windows настроен прокси. Его использование для этого сервера зависит от исключений.");
  if (!proxy.autoConfigURL.empty())
    f.emplace_back("Настроен сценарий автоматического выбора прокси (PAC).");
  else if (proxy.autoDetect)
    f.emplace_back("Включено автоопределение прокси. Это не означает, что прокси используется.");
  return f;
}

void addAdapterFindings(const std::vector<NetworkAdapter>& adapters, std::vector<std::string>& findings) {
  for (const auto& a : adapters) {
    // The limit includes findings already in the list: after two about the proxy, six adapters
    // still fit.
    if (findings.size() >= kMaxFindings) return;
    if (!a.up || !tunnelAdapter(a.type, a.friendlyName + " " + a.description)) continue;
    findings.push_back("Активен адаптер VPN/PPP/туннеля: " + cleanAdapterName(a.friendlyName) +
                       ". Использование для этого сервера не подтверждено.");
  }
}

NetworkFindings OnlineNetworkDiagnostics(const Context& ctx) {
  NetworkFindings r;
  if (ctx.Done()) return r;
  bool expected = false;
  // A run that loses here returns before releaseGate exists, so it cannot clear the flag of the
  // run in progress.
  if (!diagnosticsRunning.compare_exchange_strong(expected, true)) return r;
  // Clears the flag on each later return, and also if an exception passes through; otherwise no
  // further run could start.
  struct release {
    ~release() { diagnosticsRunning = false; }
  } releaseGate;

  auto proxy = SystemProxySettings();
  // Unreadable proxy settings do not stop the run; the adapters are still listed, but the result
  // stays incomplete.
  if (proxy) r.findings = proxyFindings(*proxy);
  if (ctx.Done()) return r;
  auto adapters = SystemNetworkAdapters();
  if (!adapters) return r;
  addAdapterFindings(*adapters, r.findings);
  r.complete = proxy.has_value() && !ctx.Done();
  return r;
}

}  // namespace kestrova::platform

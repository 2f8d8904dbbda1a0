#pragma once
// What the system can tell about the user's network when a connection is slow: proxy settings
// and the active VPN, PPP or tunnel adapters. Findings are Russian texts for the user.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kestrova::platform {

struct NetworkFindings {
  bool complete = false;  // the proxy settings were read and the context still lives
  std::vector<std::string> findings;
};

// The user's proxy settings as the system reports them.
struct ProxySettings {
  std::string proxy;          // proxy server(s); empty: none
  std::string autoConfigURL;  // PAC address; empty: none
  bool autoDetect = false;
};

struct NetworkAdapter {
  std::uint32_t type = 0;  // IANA interface type (23 PPP, 131 tunnel, 6 Ethernet, 24 loopback)
  std::string friendlyName;
  std::string description;
  bool up = false;
};

// Type 23 (PPP) or 131 (tunnel), or a name that names a known VPN or tunnel driver.
bool tunnelAdapter(std::uint32_t type, std::string_view text);

// The findings for these settings and adapters (in the system's order), at most 8 in all.
std::vector<std::string> proxyFindings(const ProxySettings& proxy);
void addAdapterFindings(const std::vector<NetworkAdapter>& adapters, std::vector<std::string>& findings);

// What the system reports, per OS: the current user's proxy settings and the adapters in the
// system's order.
Result<ProxySettings> SystemProxySettings();
Result<std::vector<NetworkAdapter>> SystemNetworkAdapters();
inline constexpr const char* kAdaptersUnreadableText = "Не удалось получить список сетевых адаптеров";

// One run at a time in the process: a run that finds another one running, or a context that
// has ended, answers at once incomplete with no findings.
NetworkFindings OnlineNetworkDiagnostics(const Context& ctx);

}  // namespace kestrova::platform

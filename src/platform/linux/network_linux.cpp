// Linux has no per-user system proxy of its own: programs follow the proxy variables of the
// environment, so those stand for the proxy settings; adapters come from getifaddrs with the
// link type that /sys/class/net reports.
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/network.h"

namespace kestrova::platform {

namespace {

struct IfAddrsFree {
  void operator()(ifaddrs* p) const noexcept { ::freeifaddrs(p); }
};
using IfAddrs = std::unique_ptr<ifaddrs, IfAddrsFree>;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The ARPHRD link type as the interface types the findings speak of.
std::uint32_t interfaceType(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/type");
  unsigned long arp = 0;
  if (!(in >> arp)) return 1;  // other
  switch (arp) {
    case ARPHRD_PPP:
      return 23;
    case ARPHRD_NONE:  // tun devices
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return 131;
    case ARPHRD_LOOPBACK:
      return 24;
    case ARPHRD_ETHER:
      return 6;
    default:
      return 1;
  }
}

}  // namespace

Result<ProxySettings> SystemProxySettings() {
  ProxySettings p;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
    p.proxy = envValue(name);
    if (!p.proxy.empty()) break;
  }
  return p;
}

Result<std::vector<NetworkAdapter>> SystemNetworkAdapters() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    const int err = errno;
    return Fail(Error::System("getifaddrs", err, kAdaptersUnreadableText));
  }
  IfAddrs list(raw);
  std::vector<NetworkAdapter> out;
  for (const ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    const std::string name = a->ifa_name;
    // getifaddrs lists an adapter once per address; the first entry keeps the system's order.
    if (std::any_of(out.begin(), out.end(), [&](const NetworkAdapter& n) { return n.friendlyName == name; })) continue;
    out.push_back({interfaceType(name), name, {}, (a->ifa_flags & IFF_UP) != 0});
  }
  return out;
}

}  // namespace kestrova::platform

/*
 * Checks the messages about proxies and tunnel adapters that may affect a connection.
 * tunnelAdapter classifies one adapter, proxyFindings turns settings into messages, and
 * addAdapterFindings appends to the caller's list, where earlier entries count towards the limit.
 * The last test runs the whole diagnosis on the real machine, then with a cancelled context.
 */
#include "platform/network.h"

#include <gtest/gtest.h>

namespace kestrova::platform {
namespace {

const std::string kProxy = "В Windows настроен прокси. Его использование для этого сервера зависит от исключений.";
const std::string kPAC = "Настроен сценарий автоматического выбора прокси (PAC).";
const std::string kDetect = "Включено автоопределение прокси. Это не означает, что прокси используется.";

std::string adapterText(const std::string& name) {
  return "Активен адаптер VPN/PPP/туннеля: " + name + ". Использование для этого сервера не подтверждено.";
}

TEST(TunnelAdapter, Table) {
  struct Case {
    std::uint32_t type;
    std::string_view text;
    bool tunnel;
  };
  // Types 23 and 131 are tunnels whatever the text; the other types here need a telling word in
  // it, in any letter case. "tap windows" fails where "TAP-Windows" passes.
  constexpr Case kCases[] = {
      {23, "ppp0 ", true},          {131, "anything ", true},     {6, "eth0 Intel Ethernet", false},
      {6, "Tailscale Tunnel", true}, {6, "my TAILSCALE", true},    {6, "WireGuard wg0", true},
      {6, "wintun", true},          {6, "OpenVPN TAP", true},     {6, "TAP-Windows Adapter V9", true},
      {6, "ZeroTier One", true},    {6, "Corporate VPN", true},   {6, "AmneziaWG", true},
      {24, "lo ", false},           {71, "Wi-Fi Intel", false},   {6, "tap windows", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(tunnelAdapter(c.type, c.text), c.tunnel) << c.type << " " << c.text;
}

TEST(ProxyFindings, Table) {
  struct Case {
    ProxySettings proxy;
    std::vector<std::string> findings;
  };
  // A script address replaces the auto-detection message even when detection is on, while a fixed
  // proxy is reported beside the script and before it.
  const Case cases[] = {
      {{}, {}},
      {{"proxy:8080", "", false}, {kProxy}},
      {{"proxy:8080", "http://wpad/pac", true}, {kProxy, kPAC}},
      {{"", "", true}, {kDetect}},
      {{"", "http://wpad/pac", true}, {kPAC}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyFindings(c.proxy), c.findings) << c.proxy.proxy << c.proxy.autoConfigURL;
}

TEST(AdapterFindings, UpTunnelsOnlyInOrder) {
  std::vector<std::string> f;
  addAdapterFindings({{6, "eth0", "Intel", true},
                      {6, "My TailScale", "", true},
                      {131, "tun-down", "", false},
                      {23, "ppp0", "", true}},
                     f);
  EXPECT_EQ(f, (std::vector<std::string>{adapterText("My TailScale"), adapterText("ppp0")}));
}

TEST(AdapterFindings, DescriptionCountsNameIsCleanedAndCut) {
  std::vector<std::string> f;
  const std::string longName(100, 'x');
  // The tab and newline are dropped from the first name, giving abc; the second name is cut to 80
  // characters.
  addAdapterFindings({{6, "a\tb\nc", "WireGuard Tunnel", true}, {131, longName + "é", "", true}}, f);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], adapterText("abc"));
  EXPECT_EQ(f[1], adapterText(std::string(80, 'x')));
  std::vector<std::string> g;
  // The cut counts characters, not bytes: 79 x and one é make 80 characters in 81 bytes, and the é
  // stays whole.
  addAdapterFindings({{131, std::string(79, 'x') + "ééé", "", true}}, g);
  EXPECT_EQ(g, std::vector<std::string>{adapterText(std::string(79, 'x') + "é")});
}

TEST(AdapterFindings, StopsAtEightFindingsInAll) {
  std::vector<std::string> f = {kProxy, kPAC};
  std::vector<NetworkAdapter> adapters;
  for (int i = 0; i < 10; ++i) adapters.push_back({131, "tun" + std::to_string(i), "", true});
  addAdapterFindings(adapters, f);
  ASSERT_EQ(f.size(), 8u);
  // Two findings were there already, so six adapters fit, tun0 to tun5.
  EXPECT_EQ(f[7], adapterText("tun5"));
}

TEST(OnlineNetworkDiagnostics, CompletesHereAndNotAfterTheContextEnds) {
  EXPECT_TRUE(OnlineNetworkDiagnostics(Context::Background()).complete);
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // An ended context also yields no findings, so an empty list means nothing was found only when
  // complete is true.
  const auto r = OnlineNetworkDiagnostics(ctx);
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.findings.empty());
}

}  // namespace
}  // namespace kestrova::platform

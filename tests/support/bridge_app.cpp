#include "support/bridge_app.h"

#include <cstdio>

namespace kestrova::test {

Result<BridgeArgs> ParseBridgeArgs(const std::vector<std::string>& args, bool withPort) {
  BridgeArgs out;
  const std::string usage = withPort ? "usage: --config-dir DIR [--service-origin URL --service-ca FILE] [--port N]"
                                     : "usage: --config-dir DIR [--service-origin URL --service-ca FILE]";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return Fail(Error::Invalid(usage));
    const std::string& v = args[++i];
    if (a == "--config-dir") {
      out.configDir = v;
    } else if (a == "--service-origin") {
      out.serviceOrigin = v;
    } else if (a == "--service-ca") {
      out.serviceCA = v;
    } else if (withPort && a == "--port") {
      try {
        out.port = std::stoi(v);
      } catch (const std::exception&) {
        return Fail(Error::Invalid(usage));
      }
    } else {
      return Fail(Error::Invalid(usage));
    }
  }
  if (out.configDir.empty()) return Fail(Error::Invalid(usage));
  return out;
}

Result<BridgeApp> MakeBridgeApp(const BridgeArgs& args) {
  AppOptions o;
  o.configDir = args.configDir;
  o.serviceOrigin = args.serviceOrigin;
  o.serviceCA = args.serviceCA;
  auto app = NewApp(o);
  if (!app) return Fail(app.error());
  BridgeApp b{std::move(*app), std::make_unique<webview::Bindings>()};
  if (auto s = b.app->Register(*b.table); !s) return Fail(s.error());
  return b;
}

std::expected<BridgeStart, int> StartBridgeApp(int argc, char** argv, bool withPort) {
  auto args = ParseBridgeArgs({argv + 1, argv + argc}, withPort);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().Message().c_str());
    return std::unexpected(2);
  }
  auto bridge = MakeBridgeApp(*args);
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().Detail().c_str());
    return std::unexpected(1);
  }
  return BridgeStart{std::move(*args), std::move(*bridge)};
}

}  // namespace kestrova::test

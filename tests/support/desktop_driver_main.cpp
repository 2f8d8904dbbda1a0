// The desktop driver: the real desktop start (instance lock, main-instance.json, App, the main
// window with its page) with a stand-in for the page on JSON lines, so that whole-process tests
// can answer what the user would answer in the page (the exit dialog among them).
//   kestrova-desktop-driver --config-dir DIR [--service-origin URL --service-ca FILE]
//   in:  {"id":..,"call":"Name","args":[...]}   answered one after another, in their order
//   out: {"id":..,"result":...} (or {"id":..,"error":"..."}) and {"event":"name","payload":...}
// Calls are read once the window's start-up hook has run; the exit code is the desktop start's.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/desktop_start.h"
#include "platform/init.h"
#include "support/bridge_app.h"

namespace {

using kestrova::Json;

// The bound operations while the window lives; calls after it has gone are not answered.
std::mutex boundMu;
const kestrova::webview::Bindings* bound = nullptr;

void answerCalls() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = kestrova::test::ParseBridgeRequest(line);
    if (!request) {
      kestrova::test::WriteJsonLine(Json{{"id", nullptr}, {"error", request.error().Message()}});
      continue;
    }
    if (request->is_null()) continue;
    std::lock_guard lock(boundMu);
    if (!bound) return;
    kestrova::test::WriteJsonLine(kestrova::test::AnswerBridgeRequest(*bound, *request));
  }
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  auto args = kestrova::test::ParseBridgeArgs({argv + 1, argv + argc}, false);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().Message().c_str());
    return 2;
  }
  kestrova::AppOptions options;
  options.configDir = args->configDir;
  options.serviceOrigin = args->serviceOrigin;
  options.serviceCA = args->serviceCA;
  // A data folder chosen here is not remembered for the real program.
  options.signIn.rememberDataDir = [](const std::filesystem::path&, bool) {};
  options.pageStandIn.events = [](const std::string& name, const Json& payload) {
    kestrova::test::WriteJsonLine(Json{{"event", name}, {"payload", payload}});
  };
  options.pageStandIn.attached = [](const kestrova::webview::Bindings& table) {
    {
      std::lock_guard lock(boundMu);
      bound = &table;
    }
    // Blocked on standard input until it ends; the process may end first.
    std::thread(answerCalls).detach();
  };
  options.pageStandIn.detached = [] {
    std::lock_guard lock(boundMu);
    bound = nullptr;
  };
  return kestrova::runDesktop(std::nullopt, options);
}

// The desktop driver: the real desktop start (instance lock, main-instance.json, App, the main
// window with its page) with a stand-in for the page on JSON lines, so that whole-process tests
// can answer what the user would answer in the page (the exit dialog among them).
//   kestrova-desktop-driver --config-dir DIR [--service-origin URL --service-ca FILE]
//   in:  {"id":..,"call":"Name","args":[...]}   answered one after another, in their order
//   out: {"id":..,"result":...} (or {"id":..,"error":"..."}) and {"event":"name","payload":...}
//   in:  {"probe":..,"script":"JS","size":[w,h]}   once the page is shown: the window resized (when
//        a size is given) and the script's body run in the page as an async function
//   out: {"probe":..,"result":...} (or {"probe":..,"error":"..."}) with the value it returned
// Calls are read once the window's start-up hook has run; the exit code is the desktop start's.
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/shell/app.h"
#include "app/shell/desktop_start.h"
#include "core/paths.h"
#include "platform/init.h"
#include "support/bridge_app.h"
#include "webview/desktop.h"
#include "webview/webview.h"

namespace {

using kestrova::Json;

// The bound operations while the window lives; calls after it has gone are not answered.
std::mutex boundMu;
const kestrova::webview::Bindings* bound = nullptr;

// The shown window, for probes of the page.
std::mutex shownMu;
std::condition_variable shownCv;
kestrova::webview::Desktop* shownWindow = nullptr;

constexpr const char* kProbeHandler = "kestrovaProbe";

// Runs a probe's script in the page; its answer comes back through the probe handler.
void runProbe(const Json& probe) {
  kestrova::webview::Desktop* window = nullptr;
  {
    std::unique_lock lock(shownMu);
    shownCv.wait(lock, [] { return shownWindow != nullptr; });
    window = shownWindow;
  }
  const std::string id = kestrova::webview::JsLiteral(probe["probe"]);
  const std::string script = "(async () => {" + probe.value("script", std::string()) + "\n})().then(" +
                             "(r) => window.__kestrovaPost('" + kProbeHandler + "', JSON.stringify({probe: " + id +
                             ", result: r === undefined ? null : r})), (e) => window.__kestrovaPost('" + kProbeHandler +
                             "', JSON.stringify({probe: " + id + ", error: String(e && e.stack || e)})));";
  const Json size = probe.value("size", Json());
  window->Post([window, script, size] {
    if (size.is_array() && size.size() == 2) window->SetSize(size[0].get<int>(), size[1].get<int>());
    if (auto* host = window->Host()) host->Eval(script);
  });
}

void answerCalls() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (const Json probe = Json::parse(line, nullptr, false); probe.is_object() && probe.contains("probe")) {
      runProbe(probe);
      continue;
    }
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
  options.configDir = kestrova::core::PathFromUtf8(args->configDir);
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
  auto shown = [](kestrova::webview::Desktop& window) {
    if (auto* host = window.Host())
      host->AddMessageHandler(kProbeHandler, [](std::string text) {
        const Json answer = Json::parse(text, nullptr, false);
        kestrova::test::WriteJsonLine(answer.is_discarded() ? Json{{"probe", nullptr}, {"error", "unreadable answer"}} : answer);
      });
    {
      std::lock_guard lock(shownMu);
      shownWindow = &window;
    }
    shownCv.notify_all();
  };
  options.pageStandIn.detached = [] {
    {
      std::lock_guard lock(shownMu);
      shownWindow = nullptr;
    }
    std::lock_guard lock(boundMu);
    bound = nullptr;
  };
  return kestrova::runDesktop(std::nullopt, options, shown);
}

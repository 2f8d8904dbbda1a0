// The bridge driver: App's bound operations over JSON lines.
//   in:  {"id":..,"call":"Name","args":[...]}
//   out: {"id":..,"result":...} (or {"id":..,"error":"..."}) and {"event":"name","payload":...}
// Calls run concurrently, as the page's do; the driver ends when standard input ends and every
// call has answered.
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/init.h"
#include "support/bridge_app.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  using kestrova::Json;
  auto started = kestrova::test::StartBridgeApp(argc, argv, false);
  if (!started) return started.error();
  auto& app = *started->bridge.app;
  const auto& table = *started->bridge.table;
  auto [ctx, cancel] = kestrova::Context::Background().WithCancel();
  app.startup(ctx, [](const std::string& name, const Json& payload) {
    kestrova::test::WriteJsonLine(Json{{"event", name}, {"payload", payload}});
  });

  std::vector<std::thread> calls;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = kestrova::test::ParseBridgeRequest(line);
    if (!request) {
      kestrova::test::WriteJsonLine(Json{{"id", nullptr}, {"error", request.error().Message()}});
      continue;
    }
    if (request->is_null()) continue;
    calls.emplace_back([&table, request = std::move(*request)] {
      kestrova::test::WriteJsonLine(kestrova::test::AnswerBridgeRequest(table, request));
    });
  }
  for (auto& t : calls) t.join();
  app.stopTasks();
  cancel();
  return 0;
}

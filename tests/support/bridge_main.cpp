// The bridge driver: App's bound operations over JSON lines.
//   in:  {"id":..,"call":"Name","args":[...]}
//   out: {"id":..,"result":...} (or {"id":..,"error":"..."}) and {"event":"name","payload":...}
// Calls run concurrently, as the page's do; the driver ends when standard input ends and every
// call has answered.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/init.h"
#include "support/bridge_app.h"

namespace {

std::mutex outMu;

void writeLine(const kestrova::Json& j) {
  const std::string line = j.dump(-1, ' ', false, kestrova::Json::error_handler_t::replace);
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  using kestrova::Json;
  auto started = kestrova::test::StartBridgeApp(argc, argv, false);
  if (!started) return started.error();
  auto& app = *started->bridge.app;
  const auto& table = *started->bridge.table;
  auto [ctx, cancel] = kestrova::Context::Background().WithCancel();
  app.startup(ctx, [](const std::string& name, const Json& payload) {
    writeLine(Json{{"event", name}, {"payload", payload}});
  });

  std::vector<std::thread> calls;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request;
    try {
      request = Json::parse(line);
      if (!request.is_object() || !request.contains("call") || !request["call"].is_string())
        throw std::runtime_error("a request is {\"id\":..,\"call\":\"Name\",\"args\":[...]}");
    } catch (const std::exception& e) {
      writeLine(Json{{"id", nullptr}, {"error", std::string("invalid request: ") + e.what()}});
      continue;
    }
    calls.emplace_back([&table, request = std::move(request)] {
      const Json id = request.value("id", Json(nullptr));
      auto result = table.Call(request["call"].get<std::string>(), request.value("args", Json::array()));
      if (result)
        writeLine(Json{{"id", id}, {"result", *result}});
      else
        writeLine(Json{{"id", id}, {"error", result.error().Message()}});
    });
  }
  for (auto& t : calls) t.join();
  app.stopTasks();
  cancel();
  return 0;
}

// The bridge driver: App's bound operations over JSON lines.
//   in:  {"id":..,"call":"Name","args":[...]}
//   out: {"id":..,"result":...} (or {"id":..,"error":"..."}) and {"event":"name","payload":...}
// Calls run concurrently, as the page's do; the driver ends when standard input ends and every
// call has answered.
#include <atomic>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <thread>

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

  struct call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<call> calls;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = kestrova::test::ParseBridgeRequest(line);
    if (!request) {
      kestrova::test::WriteJsonLine(Json{{"id", nullptr}, {"error", request.error().Message()}});
      continue;
    }
    if (request->is_null()) continue;
    // Finished calls are joined as new ones come, as the window does: a long session would
    // otherwise keep a thread per call until its input ends.
    for (auto it = calls.begin(); it != calls.end();) {
      if (*it->done) {
        it->thread.join();
        it = calls.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    calls.push_back({std::thread([&table, done, request = std::move(*request)] {
                       kestrova::test::WriteJsonLine(kestrova::test::AnswerBridgeRequest(table, request));
                       *done = true;
                     }),
                     done});
  }
  for (auto& c : calls) c.thread.join();
  app.stopTasks();
  cancel();
  return 0;
}

#pragma once
// The desktop program as a whole process for tests: kestrova-desktop-driver, the real desktop
// start with a stand-in for its page's bound calls, and probes that run scripts in the real page.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "platform/child_lines.h"
#include "platform/process.h"
#include "platform/windows_list.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace kestrova::test {

using namespace std::chrono_literals;

// The desktop start with a stand-in for its page (kestrova-desktop-driver), its configuration
// and home in a folder of its own.
class DesktopProcess {
 public:
  DesktopProcess(const test::TempDir& home, const test::FakeService& service) {
    platform::StartOptions o;
    o.program = test::BinPath("kestrova-desktop-driver");
    o.args = {"--config-dir", (home / "cfg").string(), "--service-origin", service.Origin(), "--service-ca",
              service.CAPath().string()};
    o.environment = {{"HOME", home.Path().string()}, {"XDG_DATA_HOME", (home / "data").string()}};
    o.input = platform::StreamMode::Pipe;
    o.output = platform::StreamMode::Pipe;
    auto p = platform::Start(o);
    EXPECT_TRUE(p) << p.error().Detail();
    if (p) process_ = std::move(*p);
  }
  ~DesktopProcess() {
    if (process_.Pid() == 0) return;
    process_.Kill();
    process_.Wait();
  }

  bool Started() const { return process_.Pid() != 0; }

  // The shown main window, found as the program's services find it: by its class.
  platform::WindowHandle MainWindow() {
    platform::WindowHandle found = 0;
    test::Eventually(
        [&] {
          platform::ForWindows(process_.Pid(), true, [&](const platform::WindowInfo& w) {
            if (platform::IsMainWindowClass(w)) found = w.handle;
          });
          return found != 0 || !process_.Running();
        },
        30s);
    return found;
  }

  // A bound call answered as the page would get it.
  Json Call(const std::string& name, Json args) {
    const int id = ++lastId_;
    const std::string line = Json{{"id", id}, {"call", name}, {"args", std::move(args)}}.dump() + "\n";
    EXPECT_TRUE(platform::WriteAll(process_.Input(), line));
    auto reply = Next([&](const Json& l) { return l.contains("id") && l["id"] == id; });
    if (!reply) return Json{{"error", "no answer to " + name}};
    return reply->value("result", Json{{"error", reply->value("error", "")}});
  }

  // A script's body run in the shown page as an async function (the window resized first when
  // `size` is given): the value it returned, or {"error": text}.
  Json Probe(const std::string& script, std::optional<std::pair<int, int>> size = std::nullopt,
             std::chrono::milliseconds limit = 20s) {
    const int id = ++lastId_;
    Json line{{"probe", id}, {"script", script}};
    if (size) line["size"] = Json::array({size->first, size->second});
    EXPECT_TRUE(platform::WriteAll(process_.Input(), line.dump() + "\n"));
    auto reply = Next([&](const Json& l) { return l.contains("probe") && l["probe"] == id; }, limit);
    if (!reply) return Json{{"error", "no answer to the probe"}};
    return reply->contains("error") ? Json{{"error", (*reply)["error"]}} : (*reply)["result"];
  }

  // The next event `name` whose payload passes `match`.
  std::optional<Json> Event(const std::string& name, const std::function<bool(const Json&)>& match = {}) {
    auto line = Next([&](const Json& l) {
      return l.value("event", "") == name && (!match || match(l.value("payload", Json())));
    });
    if (!line) return std::nullopt;
    return (*line)["payload"];
  }

  // Every unread event `name` so far, without waiting.
  std::vector<Json> Seen(const std::string& name) {
    while (auto line = test::ReadLine(process_.Output(), buffer_, 1ms)) keep(*line);
    std::vector<Json> out;
    for (const auto& l : lines_)
      if (l.value("event", "") == name) out.push_back(l["payload"]);
    return out;
  }

  // The exit code, or -1 when the process is still there after `limit`.
  int ExitCode(std::chrono::milliseconds limit) {
    auto [ctx, cancel] = Context::Background().WithTimeout(limit);
    auto code = process_.Wait(ctx);
    cancel();
    return code ? *code : -1;
  }

 private:
  void keep(const std::string& line) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines_.push_back(std::move(j));
  }

  std::optional<Json> Next(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (!match(*it)) continue;
        Json found = std::move(*it);
        lines_.erase(it);
        return found;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto line = test::ReadLine(process_.Output(), buffer_, left);
      if (!line) return std::nullopt;
      keep(*line);
    }
  }

  platform::Process process_;
  std::string buffer_;
  std::deque<Json> lines_;
  int lastId_ = 0;
};

}  // namespace kestrova::test

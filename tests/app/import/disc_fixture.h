/*
 * Starts an App against a fake service and a real worker process, then records what the app pushes
 * while a test scans or opens a disc. Pushes named "disc-state" are collected for events(), and
 * "state" pushes go to the hook set by watchState(). Both are shared with the pushing thread under
 * eventsMu. A test starts an operation and then calls ended(), which waits until none is active
 * before reading the state.
 */
#pragma once
// An application signed in as doctor-7 whose disc worker is the test worker over a drive map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/import/disc.h"
#include "app/app_fixture.h"
#include "optical/disc_fixture.h"
#include "core/paths.h"
#include "support/environment.h"
#include "support/eventually.h"
#include "support/fake_service.h"

namespace kestrova::test {

using namespace std::chrono_literals;

class DiscAppFixture : public test::DiscFixture {
 protected:
  void SetUp() override {
    DiscFixture::SetUp();
    test::SetEnvironment("KESTROVA_TEST_DRIVES", core::Utf8Of(mapFile()));
    AppOptions o = ServiceAppOptions(service, dir / "config");
    o.disc.workerProgram = test::BinPath("kestrova-disc-worker");
    o.monitor.interval = 1h;
    o.monitor.healthLimit = 2s;
    ASSERT_TRUE(StartApp(app, o));
    app->startup(Context::Background(), [this](const std::string& name, const Json& payload) {
      std::function<void(const Json&)> hook;
      {
        std::lock_guard lock(eventsMu);
        if (name == "disc-state") pushed.push_back(payload);
        // The hook is copied under the lock and called after its release: eventsMu is not
        // recursive, so a hook that called events() or watchState() under it would deadlock.
        hook = onState;
      }
      if (name == "state" && hook) hook(payload);
    });
    signIn("doctor", 7);
  }
  void TearDown() override { app.reset(); }

  void signIn(const std::string& kind, std::int64_t id) {
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
      l.account = core::Account{kind, id, "Тест", {}};
      l.settings.dataDir = core::Utf8Of(dir / "data");
      return Ok();
    }));
  }
  // The state once the running operation has ended.
  Json ended() {
    EXPECT_TRUE(Eventually([&] { return !discActive(*app); }, 5s));
    return replyJson(DiscStatus(*app))["data"];
  }
  // A worker that never answers.
  void hangingWorker() {
    const std::filesystem::path exe = dir / "hanging-worker";
    std::filesystem::copy_file(test::BinPath("kestrova-fake-probe"), exe);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before a scan can start the worker.
    std::ofstream(exe.string() + ".script") << "{\"kind\":\"progress\"}\nsleep 20000\n";
    app->discOptions.workerProgram = exe;
  }
  std::vector<Json> events() {
    std::lock_guard lock(eventsMu);
    return pushed;
  }

  void watchState(std::function<void(const Json&)> fn) {
    std::lock_guard lock(eventsMu);
    onState = std::move(fn);
  }

  std::function<void(const Json&)> onState;  // every "state" push, on the pushing thread
  test::FakeService service;
  std::mutex eventsMu;
  std::vector<Json> pushed;
  std::unique_ptr<App> app;
};

}  // namespace kestrova::test

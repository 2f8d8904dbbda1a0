#pragma once
// An App for the tests: against the fake service (signed in with its tokens) or offline.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/app.h"
#include "client/client.h"
#include "core/model.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace kestrova::test {

// Options of an App whose client talks to `service`, its configuration in `config`.
inline AppOptions ServiceAppOptions(const FakeService& service, const std::filesystem::path& config) {
  AppOptions o;
  o.configDir = config;
  o.serviceOrigin = service.Origin();
  o.serviceCA = service.CAPath().string();
  return o;
}

// Options of an App whose service address has nothing listening: the network reads offline.
inline AppOptions OfflineAppOptions(const std::filesystem::path& config) {
  AppOptions o;
  o.configDir = config;
  o.serviceOrigin = "https://127.0.0.1:1";
  return o;
}

// Starts `app` on `o`; a failure carries the reason (ASSERT_TRUE(StartApp(app, o))).
inline testing::AssertionResult StartApp(std::unique_ptr<App>& app, const AppOptions& o) {
  auto a = NewApp(o);
  if (!a) return testing::AssertionFailure() << a.error().Detail();
  app = std::move(*a);
  return testing::AssertionSuccess();
}

// The client holds a session the service issued for account `key` ("doctor-17").
inline FakeTokens RestoreSession(client::Client& client, FakeService& service, const std::string& key) {
  auto t = service.IssueTokens(key);
  client.Restore({t.access, t.refresh, t.expires, t.account});
  return t;
}

// The signed-in account in the App's library (none: signed out), whatever its client holds.
inline testing::AssertionResult SetAccount(App& app, std::optional<core::Account> account) {
  auto stored = app.Store().Update([&](core::Library& l) -> Status {
    l.account = std::move(account);
    return Ok();
  });
  if (!stored) return testing::AssertionFailure() << stored.error().Detail();
  return testing::AssertionSuccess();
}

// The App signed in as `key`: the service's session in its client, the account in its library.
inline testing::AssertionResult SignIn(App& app, FakeService& service, const std::string& key) {
  const auto t = RestoreSession(app.Api(), service, key);
  return SetAccount(app, t.account);
}

// The App's library as most tests start: the data folder `data` (made) and doctor-17 signed in.
inline testing::AssertionResult UseDoctorLibrary(App& app, const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  auto stored = app.Store().Update([&](core::Library& l) -> Status {
    l.settings.dataDir = data.string();
    l.account = core::Account{"doctor", 17, "Врач", {}};
    return Ok();
  });
  if (!stored) return testing::AssertionFailure() << stored.error().Detail();
  return testing::AssertionSuccess();
}

// A test of an App against the fake service. SetUp starts it with startApp(appOptions()) after
// setting what the test needs; it ends in TearDown, before the members of the test go, since its
// tasks may still reach them.
class ServiceAppTest : public ::testing::Test {
 public:
  void TearDown() override {
    if (app) app->stopTasks();
    app.reset();
  }

  AppOptions appOptions() const { return ServiceAppOptions(service, dir / "config"); }
  // The same with the monitor's checks an hour apart, so that none runs during a test.
  AppOptions idleOptions() const {
    AppOptions o = appOptions();
    o.monitor.interval = std::chrono::hours(1);
    return o;
  }
  testing::AssertionResult startApp(const AppOptions& o) { return StartApp(app, o); }

  TempDir dir;
  FakeService service;
  std::unique_ptr<App> app;
};

}  // namespace kestrova::test

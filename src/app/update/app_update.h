#pragma once
// The in-app update: checking the service for a newer build, preparing it (download,
// verification, the helper copy and the plan) and handing over to the update helper; the
// outcome of the last update for the page; and the entry of the helper role.
#include <chrono>
#include <filesystem>
#include <string>

#include "app/shell/reply.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

// Durations the tests shorten.
struct AppUpdateOptions {
  std::chrono::milliseconds checkLimit{15000};
  std::chrono::milliseconds downloadLimit{30 * 60 * 1000};
  std::chrono::milliseconds progressInterval{100};
  std::chrono::milliseconds helperPoll{100};
  std::chrono::milliseconds helperLimit{20000};
  std::filesystem::path program;  // empty: the running program's file
};

Result<Json> CheckAppUpdate(App& app, const AppUpdateOptions& options = {});
Result<Json> StartAppUpdate(App& app, const AppUpdateOptions& options = {});
Result<Json> AppUpdateNotice(App& app);

// Stores `state` with the running version under mu and pushes the state map.
void setAppUpdate(App& app, Json state);
// The preparation, run in the background by StartAppUpdate; `ctx` ends it when App goes.
Status prepareAppUpdate(App& app, const Context& ctx, const Json& state, const AppUpdateOptions& options);

Status RegisterAppUpdate(App& app, webview::Bindings& table, AppUpdateOptions options = {});

// The `--apply-app-update PLAN` role; the exit code.
int applyAppUpdate(const std::string& planPath);

}  // namespace kestrova

#pragma once
// The App behind the bridge driver and the page server, built from their common options:
//   --config-dir DIR [--service-origin URL --service-ca FILE] [--disc-worker PROGRAM] [--demo-samples DIR]
// --demo-samples: the demo's sample disc (its drive map for this process and the worker) and
// its sample export, made in DIR; a ZIP import chooses that export.
// The disc worker is this program unless named (the drivers do not serve --disc-worker
// themselves; build/bin/kestrova-disc-worker does, over the drive map of KESTROVA_TEST_DRIVES).
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "webview/bindings.h"

namespace kestrova::test {

struct BridgeArgs {
  std::string configDir;
  std::string serviceOrigin;
  std::string serviceCA;
  std::string discWorker;
  std::string demoSamples;
  int port = 0;  // page server only
};

// Fails with a usage text on unknown or incomplete options.
Result<BridgeArgs> ParseBridgeArgs(const std::vector<std::string>& args, bool withPort);

struct BridgeApp {
  std::unique_ptr<App> app;
  std::unique_ptr<webview::Bindings> table;
};

// NewApp with the options, and the one dispatch table with every bound operation.
Result<BridgeApp> MakeBridgeApp(const BridgeArgs& args);

// The JSON-lines protocol of the drivers: a request {"id":..,"call":"Name","args":[...]} a line,
// answered {"id":..,"result":...} or {"id":..,"error":"..."}; events {"event":..,"payload":..}.
// A blank line gives null; a malformed one gives the error reply to write back.
Result<Json> ParseBridgeRequest(const std::string& line);
Json AnswerBridgeRequest(const webview::Bindings& table, const Json& request);
// One line on standard output, whole, from any thread.
void WriteJsonLine(const Json& line);

struct BridgeStart {
  BridgeArgs args;
  BridgeApp bridge;
};

// A driver's start from its command line. On failure the reason is printed and the result is
// the exit code: 2 for bad options, 1 when the App does not start.
std::expected<BridgeStart, int> StartBridgeApp(int argc, char** argv, bool withPort);

}  // namespace kestrova::test

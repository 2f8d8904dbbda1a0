/*
 * Turns a driver's command line into a running App and carries its JSON-lines protocol.
 * StartBridgeApp parses the options, moves the home folder aside, then has MakeBridgeApp prepare
 * the demo disc, build the App and register its operations in the dispatch table. Afterwards a
 * line goes through ParseBridgeRequest, AnswerBridgeRequest and WriteJsonLine. The drive source
 * and the output lock are static and so shared by the whole process.
 */
#include "support/bridge_app.h"

#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <stdexcept>

#include "app/import/disc.h"
#include "core/paths.h"
#include "platform/arguments.h"
#include "platform/optical.h"
#include "support/demo_samples.h"
#include "support/environment.h"
#include "support/private_home.h"

namespace kestrova::test {

namespace fs = std::filesystem;

Result<BridgeArgs> ParseBridgeArgs(const std::vector<std::string>& args, bool withPort) {
  BridgeArgs out;
  const std::string usage =
      std::string("usage: --config-dir DIR [--service-origin URL --service-ca FILE] [--disc-worker PROGRAM] [--demo-samples DIR]") +
      (withPort ? " [--port N]" : "");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options come in pairs, so a name at the end without a value is refused, known or not.
    if (i + 1 >= args.size()) return Fail(Error::Invalid(usage));
    const std::string& v = args[++i];
    if (a == "--config-dir") {
      out.configDir = v;
    } else if (a == "--service-origin") {
      out.serviceOrigin = v;
    } else if (a == "--service-ca") {
      out.serviceCA = v;
    } else if (a == "--disc-worker") {
      out.discWorker = v;
    } else if (a == "--demo-samples") {
      out.demoSamples = v;
    } else if (withPort && a == "--port") {
      try {
        out.port = std::stoi(v);
      } catch (const std::exception&) {
        return Fail(Error::Invalid(usage));
      }
    } else {
      return Fail(Error::Invalid(usage));
    }
  }
  if (out.configDir.empty()) return Fail(Error::Invalid(usage));
  return out;
}

Result<BridgeApp> MakeBridgeApp(const BridgeArgs& args) {
  // The drivers' own process reads the same drive map as their worker, so that a disc opened
  // from it is found where the worker scanned it.
  static std::unique_ptr<platform::DriveSource> drives;
  const std::filesystem::path samples = core::PathFromUtf8(args.demoSamples);
  if (!args.demoSamples.empty()) {
    // The samples are made before the variable names their drive map, and the variable is set
    // before it is read below.
    if (auto s = SeedDemoSamples(samples); !s) return Fail(s.error());
    SetEnvironment("KESTROVA_TEST_DRIVES", core::Utf8Of(samples / "drives.json"));
  }
  // The first map stays for the life of the process, as SetDriveSource gets a bare pointer to it;
  // a later call leaves it in place.
  if (const char* map = std::getenv("KESTROVA_TEST_DRIVES"); map && !drives) {
    drives = platform::DriveMap(map);
    platform::SetDriveSource(drives.get());
  }
  AppOptions o;
  o.configDir = core::PathFromUtf8(args.configDir);
  o.serviceOrigin = args.serviceOrigin;
  o.serviceCA = args.serviceCA;
  o.disc.workerProgram = args.discWorker;
  auto app = NewApp(o);
  if (!app) return Fail(app.error());
  // The table is held by pointer, so its address stays the same when the BridgeApp is moved out to
  // the caller.
  BridgeApp b{std::move(*app), std::make_unique<webview::Bindings>()};
  // The file dialog of a ZIP import chooses the demo's sample export.
  if (!args.demoSamples.empty())
    b.app->openFiles = [samples](const std::string&, const std::string&, const std::string&) {
      return std::vector<std::filesystem::path>{DemoSampleExport(samples)};
    };
  if (auto s = b.app->Register(*b.table); !s) return Fail(s.error());
  return b;
}

Result<Json> ParseBridgeRequest(const std::string& line) {
  // "\r" counts as blank, so an empty line with a CRLF ending is also answered with null.
  if (line.find_first_not_of(" \t\r") == std::string::npos) return Json(nullptr);
  try {
    Json request = Json::parse(line);
    // The order matters: "call" is looked up only in an object that has it. The throw is caught
    // just below and gets the same "invalid request: " prefix as a parse error.
    if (!request.is_object() || !request.contains("call") || !request["call"].is_string())
      throw std::runtime_error("a request is {\"id\":..,\"call\":\"Name\",\"args\":[...]}");
    return request;
  } catch (const std::exception& e) {
    return Fail(Error::Invalid(std::string("invalid request: ") + e.what()));
  }
}

// Expects a request that passed ParseBridgeRequest, since "call" is read here without a check. A
// missing "id" is answered as null and missing "args" become an empty list.
Json AnswerBridgeRequest(const webview::Bindings& table, const Json& request) {
  const Json id = request.value("id", Json(nullptr));
  auto result = table.Call(request["call"].get<std::string>(), request.value("args", Json::array()));
  if (result) return Json{{"id", id}, {"result", *result}};
  return Json{{"id", id}, {"error", result.error().Message()}};
}

void WriteJsonLine(const Json& j) {
  static std::mutex mu;
  // Ill-formed UTF-8 is replaced instead of throwing, and line breaks inside strings are escaped,
  // so the result stays one line.
  const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once, or a reader at the other end of a pipe could wait for an answer still in the
  // buffer.
  std::fflush(stdout);
}

std::expected<BridgeStart, int> StartBridgeApp(int argc, char** argv, bool withPort) {
  // The arguments as UTF-8 on both systems (Windows hands argv over in the ANSI code page).
  auto args = ParseBridgeArgs(platform::ProgramArguments(argc, argv), withPort);
  if (!args) {
    std::fprintf(stderr, "%s\n", args.error().Message().c_str());
    return std::unexpected(2);
  }
  // The drivers run from tests and from the page's browser tests, often with the user's own
  // home: theirs lies beside the configuration folder they were given.
  fs::path config = core::PathFromUtf8(args->configDir);
  // A trailing separator leaves an empty file name: "/t/cfg/" becomes "/t/cfg" here, and the home
  // is then "/t/cfg.home", not a folder inside the configuration.
  if (!config.has_filename()) config = config.parent_path();
  UsePrivateHome(config.parent_path() / core::PathFromUtf8(core::Utf8Of(config.filename()) + ".home"));
  auto bridge = MakeBridgeApp(*args);
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().Detail().c_str());
    return std::unexpected(1);
  }
  return BridgeStart{std::move(*args), std::move(*bridge)};
}

}  // namespace kestrova::test

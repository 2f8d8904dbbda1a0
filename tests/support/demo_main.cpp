// The demo: the real desktop window against the fake service with its sample data, started in
// this process. Everything the application keeps goes under a folder of the demo's own, so the
// user's sign-in, library and data folder are never touched.
//   kestrova-demo [--dir FOLDER]   FOLDER defaults to "demo" beside the bin folder (build/demo)
//     FOLDER/config  the configuration folder (library.json, session.bin, the web-view profile)
//     FOLDER/data    the data folder of a new library
//     FOLDER/service the sample service's CA and its state (issued tokens, counted visits), so
//                    that the next run still knows the remembered sign-in
// The demo starts itself again for the online window and the connection probe, pointed at its
// service and configuration folder:
//   kestrova-demo --config DIR --origin URL --ca FILE (--online-window REQUEST | --online-probe OWNER)
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/shell/app.h"
#include "app/shell/desktop_start.h"
#include "app/online/launch.h"
#include "app/online/probe.h"
#include "app/online/window.h"
#include "core/paths.h"
#include "core/store.h"
#include "platform/init.h"
#include "platform/process.h"
#include "support/fake_service.h"

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> demoRoot(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--dir") return fs::absolute(argv[2]).lexically_normal();
  if (argc != 1) return std::nullopt;
  auto program = kestrova::platform::ProgramPath();
  if (!program) return std::nullopt;
  return program->parent_path().parent_path() / "demo";
}

// The online window or the probe of the running demo; none for any other command line.
std::optional<int> onlineRole(int argc, char** argv) {
  if (argc != 9) return std::nullopt;
  std::string config, origin, ca;
  for (int i = 1; i < 7; i += 2) {
    const std::string key = argv[i];
    if (key == "--config") config = argv[i + 1];
    else if (key == "--origin") origin = argv[i + 1];
    else if (key == "--ca") ca = argv[i + 1];
  }
  if (config.empty() || origin.empty() || ca.empty()) return std::nullopt;
  const std::string role = argv[7], value = argv[8];
  if (role == "--online-window")
    return kestrova::onlineWindowRole(value, {.configDir = config, .serviceOrigin = origin, .serviceCA = ca});
  if (role != "--online-probe") return std::nullopt;
  kestrova::OnlineProbeOptions probe;
  probe.healthAddress = origin + std::string(kestrova::test::kFakeAPIBase) + "/health";
  probe.configDir = config;
  probe.serviceCA = ca;
  if (auto st = kestrova::runOnlineProbe(value, probe); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

// A new demo library starts with its data folder beside the configuration, not on the desktop.
kestrova::Status seedLibrary(const fs::path& config, const fs::path& data) {
  std::error_code ec;
  if (fs::exists(config / "library.json", ec)) return kestrova::Ok();
  fs::create_directories(config, ec);
  if (!ec) fs::create_directories(data, ec);
  if (ec) return kestrova::Fail(kestrova::Error::System("mkdir", ec.value(), "Не удалось создать папку демо"));
  auto store = kestrova::core::OpenStore(config / "library.json", kestrova::core::Utf8Of(data));
  if (!store) return kestrova::Fail(store.error());
  return kestrova::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  if (auto code = onlineRole(argc, argv)) return *code;
  const auto root = demoRoot(argc, argv);
  if (!root) {
    std::fputs("usage: kestrova-demo [--dir FOLDER]\n", stderr);
    return 2;
  }
  const fs::path config = *root / "config";
  if (auto s = seedLibrary(config, *root / "data"); !s) {
    std::fprintf(stderr, "%s\n", s.error().Detail().c_str());
    return 1;
  }
  try {
    kestrova::test::FakeService service({.dir = *root / "service", .stateFile = *root / "service" / "state.json"});
    service.AddSampleData();
    std::printf(
        "Demo service %s with sample data; sign in as doctor / doctor-pass or clinic / clinic-pass.\n"
        "Demo folder: %s\n",
        service.Origin().c_str(), root->c_str());
    std::fflush(stdout);

    kestrova::AppOptions options;
    options.configDir = config;
    options.serviceOrigin = service.Origin();
    options.serviceCA = kestrova::core::Utf8Of(service.CAPath());
    // A data folder chosen in the demo is not remembered for the real program.
    options.signIn.rememberDataDir = [](const fs::path&, bool) {};
    // The online window and the connection probe are this program again, talking to the same
    // sample service and trusting its CA on its host only.
    if (auto self = kestrova::platform::ProgramPath()) {
      const std::vector<std::string> roleArgs = {"--config", kestrova::core::Utf8Of(config), "--origin", service.Origin(), "--ca",
                                                 kestrova::core::Utf8Of(service.CAPath())};
      options.onlineLaunch = {.program = *self, .programArgs = roleArgs};
      options.onlineCheck.probeProgram = *self;
      options.onlineCheck.probeArgs = roleArgs;
    }
    return kestrova::runDesktop(std::nullopt, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the demo service did not start: %s\n", e.what());
    return 1;
  }
}

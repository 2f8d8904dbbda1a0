// The demo: the real desktop window against the fake service with its sample data, started in
// this process. Everything the application keeps goes under a folder of the demo's own, so the
// user's sign-in, library and data folder are never touched.
//   kestrova-demo [--dir FOLDER]   FOLDER defaults to "demo" beside the bin folder (build/demo)
//     FOLDER/config   the configuration folder (library.json, session.bin, the web-view profile)
//     FOLDER/data     the data folder of a new library
//     FOLDER/service  the sample service's CA and its state (issued tokens, counted visits), so
//                     that the next run still knows the remembered sign-in
//     FOLDER/disc     the sample disc, served as drive D: by FOLDER/drives.json
//     FOLDER/samples  a sample CT export to import
// The demo starts itself again for the online window and the connection probe, pointed at its
// service and configuration folder:
//   kestrova-demo --config DIR --origin URL --ca FILE (--online-window REQUEST | --online-probe OWNER)
// and, as the program does, for the disc worker (over the sample drives named by
// KESTROVA_DEMO_DRIVES), the update helper and the updated build:
//   kestrova-demo --disc-worker PID CREATED | --apply-app-update PLAN | --updated PLAN
// For tests: KESTROVA_DEMO_SIGN_IN="KIND LOGIN PASSWORD" signs in (remembered) once the page has
// loaded, then KESTROVA_DEMO_UPDATE=1 checks for the update and installs it; every page load
// prints "demo: signed in as KEY" or "demo: not signed in" (also kept, after the version, in
// FOLDER/page-loaded.txt).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "app/shell/app.h"
#include "app/shell/desktop_start.h"
#include "app/online/launch.h"
#include "app/online/probe.h"
#include "app/online/window.h"
#include "app/shell/version.h"
#include "app/update/app_update.h"
#include "client/client.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/store.h"
#include "kestrova/build_info.h"
#include "optical/worker.h"
#include "platform/dialogs.h"
#include "platform/init.h"
#include "platform/optical.h"
#include "platform/process.h"
#include "support/demo_samples.h"
#include "support/fake_service.h"
#include "support/private_home.h"
#include "updater/helper.h"

namespace {

namespace fs = std::filesystem;


std::optional<fs::path> demoRoot(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--dir") return fs::absolute(argv[2]).lexically_normal();
  if (argc != 1) return std::nullopt;
  auto program = kestrova::platform::ProgramPath();
  if (!program) return std::nullopt;
  // scripts/run-demo's copy, FOLDER/program/kestrova, started again without arguments by an
  // update helper that gave up.
  if (program->parent_path().filename() == "program") return program->parent_path().parent_path();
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

constexpr const char* kDrivesVariable = "KESTROVA_DEMO_DRIVES";

// The sample drives, when the demo named them (its own process and every worker it starts).
std::unique_ptr<kestrova::platform::DriveSource> sampleDrives;
void useSampleDrives() {
  const char* map = std::getenv(kDrivesVariable);
  if (map == nullptr || sampleDrives) return;
  sampleDrives = kestrova::platform::DriveMap(map);
  kestrova::platform::SetDriveSource(sampleDrives.get());
}

// The configuration folder of an update attempt's plan: <config>/Updates/<attempt>/plan.json.
fs::path planConfig(const std::string& plan) {
  return kestrova::core::PathFromUtf8(plan).parent_path().parent_path().parent_path();
}

// The roles the program starts itself in: the disc worker and the update helper.
std::optional<int> programRole(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--disc-worker") {
    useSampleDrives();
    return kestrova::optical::discWorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc == 3 && std::string(argv[1]) == "--apply-app-update") {
    const fs::path config = planConfig(argv[2]);
    const fs::path plan = kestrova::core::PathFromUtf8(argv[2]);
    auto applied = kestrova::updater::Apply(config, plan, kestrova::currentVersion().version);
    if (!applied && !kestrova::updater::ReportFailure(config, plan, applied.error()))
      kestrova::platform::ShowStartupError(applied.error());
    return 0;
  }
  return std::nullopt;
}

// Once the page has loaded: the sign-in a test asked for, then a line that says who is signed in,
// printed and kept in FOLDER/page-loaded.txt after the running version (an updated build,
// started by the update helper, prints where nobody reads).
void pageLoaded(kestrova::App& app, const fs::path& root) {
  if (const char* signIn = std::getenv("KESTROVA_DEMO_SIGN_IN"); signIn != nullptr && *signIn != '\0') {
    std::istringstream words(signIn);
    std::string kind, login, password;
    words >> kind >> login >> password;
    (void)app.SetRemember(true);
    const auto signedIn = app.Login(kind, login, password);
    if (!signedIn) std::printf("demo: sign-in failed: %s\n", signedIn.error().Message().c_str());
    ::unsetenv("KESTROVA_DEMO_SIGN_IN");
  }
  // The whole update road without a click: the check, then the installation of the offer.
  if (const char* update = std::getenv("KESTROVA_DEMO_UPDATE"); update != nullptr && *update != '\0') {
    ::unsetenv("KESTROVA_DEMO_UPDATE");
    const auto checked = kestrova::CheckAppUpdate(app);
    const auto started = checked ? kestrova::StartAppUpdate(app) : checked;
    std::printf("demo: update %s\n", started ? "started" : started.error().Message().c_str());
  }
  // Signed in means the client holds the account's tokens: a library that names an account whose
  // stored sign-in could not be read is not.
  const kestrova::client::Tokens tokens = app.Api().Snapshot();
  const auto account = app.Store().Snapshot().account;
  const std::string line = account && !tokens.refresh.empty() && tokens.account.Key() == account->Key()
                               ? "demo: signed in as " + account->Key()
                               : std::string("demo: not signed in");
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  (void)kestrova::core::AtomicWrite(root / "page-loaded.txt", kestrova::currentVersion().version + " " + line + "\n");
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
  if (auto code = programRole(argc, argv)) return *code;
  // The updated build, started by the helper: the demo of the plan's configuration folder.
  std::optional<std::string> updatedPlan;
  std::optional<fs::path> root;
  if (argc == 3 && std::string(argv[1]) == "--updated") {
    updatedPlan = argv[2];
    root = planConfig(argv[2]).parent_path();
  } else {
    root = demoRoot(argc, argv);
  }
  if (!root) {
    std::fputs("usage: kestrova-demo [--dir FOLDER]\n", stderr);
    return 2;
  }
  // The demo's desktop, default data folder and registry are the demo folder's, not the user's.
  kestrova::test::UsePrivateHome(*root / "home");
  const fs::path config = *root / "config";
  if (auto s = seedLibrary(config, *root / "data"); !s) {
    std::fprintf(stderr, "%s\n", s.error().Detail().c_str());
    return 1;
  }
  if (auto s = kestrova::test::SeedDemoSamples(*root); !s) {
    std::fprintf(stderr, "the demo's sample disc and export were not made: %s\n", s.error().Detail().c_str());
    return 1;
  }
  ::setenv(kDrivesVariable, kestrova::core::Utf8Of(*root / "drives.json").c_str(), 1);
  useSampleDrives();
  try {
    kestrova::test::FakeService service({.dir = *root / "service", .stateFile = *root / "service" / "state.json"});
    service.AddSampleData({.realisticCTs = true});
    // About 6 MB a second: a sample CT takes a few seconds, long enough to watch.
    service.SetDownloadPace(6 * 1024 * 1024);
    auto self = kestrova::platform::ProgramPath();
    const auto offered = self ? kestrova::test::OfferNextBuildOnce(service, *self, kestrova::currentVersion().version,
                                                                   *root / "service" / "offered-update.json")
                              : std::nullopt;
    std::printf(
        "Kestrova demo %s\n"
        "Demo service %s with sample data; sign in as doctor / doctor-pass or clinic / clinic-pass.\n"
        "Demo folder: %s\n"
        "Sample disc in drive D: %s\n"
        "Sample CT export to import: %s\n"
        "Offered program update: %s\n",
        kestrova::currentVersion().version.c_str(), service.Origin().c_str(), root->c_str(), (*root / "disc").c_str(), kestrova::test::DemoSampleExport(*root).c_str(),
        offered ? offered->c_str() : "none");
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
    options.pageLoaded = [root = *root](kestrova::App& app) { pageLoaded(app, root); };
    return kestrova::runDesktop(updatedPlan, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the demo service did not start: %s\n", e.what());
    return 1;
  }
}

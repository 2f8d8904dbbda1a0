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
// loaded; every page load prints "demo: signed in as KEY" or "demo: not signed in".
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
#include "support/dicom_builder.h"
#include "support/fake_service.h"
#include "updater/helper.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSampleExport = "КТ для импорта — Ершова Тамара Львовна";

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

// A volumetric CT of `frames` slices of 256 × 256 for the sample disc and the sample export.
std::string sampleCT(const std::string& patient, const std::string& birth, const std::string& study, int frames) {
  kestrova::test::DICOMBuilder b;
  b.StandardMeta();
  b.Text(0x0008, 0x0016, "UI", kestrova::test::kCTImageUID).Text(0x0008, 0x0020, "DA", study).Text(0x0008, 0x0060, "CS", "CT");
  b.Text(0x0010, 0x0010, "PN", patient).Text(0x0010, 0x0030, "DA", birth);
  b.Text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.9.7433." + birth + "." + study).Text(0x0028, 0x0008, "IS", std::to_string(frames));
  b.US(0x0028, 0x0010, 256).US(0x0028, 0x0011, 256).US(0x0028, 0x0100, 16);
  std::string pixels(static_cast<std::size_t>(256) * 256 * 2 * frames, '\0');
  std::uint32_t x = 88172645u;
  for (std::size_t i = 0; i < pixels.size(); i += 2) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    pixels[i] = static_cast<char>(x & 0xff);
    pixels[i + 1] = static_cast<char>((x >> 8) & 0x0f);
  }
  b.Bytes(0x7FE0, 0x0010, "OW", pixels);
  return b.Build();
}

kestrova::Status writeOnce(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  if (fs::exists(file, ec)) return kestrova::Ok();
  fs::create_directories(file.parent_path(), ec);
  return kestrova::core::AtomicWrite(file, bytes);
}

// The sample disc (a folder served as drive D: with a CT of a patient the service does not
// know) and the sample export to import (a folder with a CT and its patient file, without any
// of Kestrova's own markers). Both are made once and kept; deleting them makes them again.
kestrova::Status seedSamples(const fs::path& root) {
  const fs::path disc = root / "disc";
  if (auto s = writeOnce(disc / "PATIENT" / "CT.dcm", sampleCT("ZHUKOVA^VERA^PAVLOVNA", "19770914", "20261120", 96)); !s) return s;
  if (auto s = writeOnce(disc / "PATIENT" / "CT.txt",
                         "[PATIENT]\r\nFAMILYNAME=Жукова\r\nFIRST_NAME=Вера Павловна\r\nBIRTH_DATE=19770914\r\n");
      !s)
    return s;
  const std::string map = kestrova::Json{{"C:\\", {{"type", "fixed"}, {"folder", "/"}}},
                                          {"D:\\", {{"type", "cdrom"}, {"folder", kestrova::core::Utf8Of(disc)}, {"ready", true},
                                                    {"serial", 0x2026D15C}, {"label", "KESTROVA DEMO CT"}}}}
                              .dump(1);
  if (auto s = kestrova::core::AtomicWrite(root / "drives.json", map); !s) return s;
  const fs::path sample = root / "samples" / kSampleExport;
  if (auto s = writeOnce(sample / "CT.dcm", sampleCT("ERSHOVA^TAMARA^LVOVNA", "19680203", "20261105", 64)); !s) return s;
  return writeOnce(sample / "patient.txt",
                   "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=Ершова\r\nFIRST_NAME=Тамара Львовна\r\nBIRTH_DATE=19680203\r\n");
}

// The version after `version` with the same number of characters: its last number plus one
// (none when that would lengthen it).
std::optional<std::string> nextVersion(const std::string& version) {
  const auto digits = version.find_last_not_of("0123456789");
  const std::string head = digits == std::string::npos ? std::string() : version.substr(0, digits + 1);
  const std::string last = version.substr(head.size());
  if (last.empty()) return std::nullopt;
  const std::string next = head + std::to_string(std::stoll(last) + 1);
  if (next.size() != version.size()) return std::nullopt;
  return next;
}

// The sample service offers this program as its next version: the running program's bytes
// with every copy of its version text replaced by the next one, so that the whole update
// road (download, check, hand-over, restart) ends in a build that names the new version.
std::optional<std::string> offerNextBuild(kestrova::test::FakeService& service) {
  const std::string running = kestrova::build::kVersion;
  const auto next = nextVersion(running);
  auto self = kestrova::platform::ProgramPath();
  if (!next || !self) return std::nullopt;
  auto bytes = kestrova::core::ReadFile(*self);
  if (!bytes) return std::nullopt;
  std::string build = std::move(*bytes);
  for (auto at = build.find(running); at != std::string::npos; at = build.find(running, at + next->size()))
    build.replace(at, running.size(), *next);
  kestrova::Json changes = kestrova::Json::array();
  changes.push_back({{"version", *next},
                     {"date", "17.12.2026"},
                     {"items", {"Демо: эта версия — та же программа под следующим номером, чтобы пройти обновление целиком",
                                "Окно после перезапуска показывает новую версию"}}});
  service.SetUpdate({.content = std::move(build), .version = *next}, changes);
  return next;
}

// Once the page has loaded: the sign-in a test asked for, then a line that says who is signed in.
void pageLoaded(kestrova::App& app) {
  if (const char* signIn = std::getenv("KESTROVA_DEMO_SIGN_IN"); signIn != nullptr && *signIn != '\0') {
    std::istringstream words(signIn);
    std::string kind, login, password;
    words >> kind >> login >> password;
    (void)app.SetRemember(true);
    const kestrova::Json reply = app.Login(kind, login, password);
    if (!reply.value("ok", false)) std::printf("demo: sign-in failed: %s\n", reply.value("error", "").c_str());
    ::unsetenv("KESTROVA_DEMO_SIGN_IN");
  }
  // Signed in means the client holds the account's tokens: a library that names an account whose
  // stored sign-in could not be read is not.
  const kestrova::client::Tokens tokens = app.Api().Snapshot();
  const auto account = app.Store().Snapshot().account;
  if (account && !tokens.refresh.empty() && tokens.account.Key() == account->Key())
    std::printf("demo: signed in as %s\n", account->Key().c_str());
  else
    std::printf("demo: not signed in\n");
  std::fflush(stdout);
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
  const fs::path config = *root / "config";
  if (auto s = seedLibrary(config, *root / "data"); !s) {
    std::fprintf(stderr, "%s\n", s.error().Detail().c_str());
    return 1;
  }
  if (auto s = seedSamples(*root); !s) {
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
    const auto offered = offerNextBuild(service);
    std::printf(
        "Demo service %s with sample data; sign in as doctor / doctor-pass or clinic / clinic-pass.\n"
        "Demo folder: %s\n"
        "Sample disc in drive D: %s\n"
        "Sample CT export to import: %s\n"
        "Offered program update: %s\n",
        service.Origin().c_str(), root->c_str(), (*root / "disc").c_str(), (*root / "samples" / kSampleExport).c_str(),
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
    options.pageLoaded = pageLoaded;
    return kestrova::runDesktop(updatedPlan, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the demo service did not start: %s\n", e.what());
    return 1;
  }
}

// A stand-in for a build of the program in the update tests: it carries the build record and
// the update-protocol marker (it links the updater), and plays the program's side of the
// hand-shake. Modes:
//   --await-helper F         the program: waits for F/helper-ready, writes F/commit, exits
//   --quit-without-commit F  the program: exits once F/helper-ready appears
//   --stay                   the program: stays until killed (at most 30 s)
//   --updated PLAN           the new build: what <own folder>/fake-build.scenario says
//                            ("ack": Acknowledge; "exit": ends at once; "late": stays 30 s, or
//                            until <own folder>/late-done appears;
//                            "tamper-backup": alters the attempt's backup, then ends)
//   --apply-app-update PLAN  the helper: what fake-helper.scenario beside the plan's target says ("ready":
//                            helper-ready; "error": helper-error; "die": ends at once; "apply": the
//                            real helper as an older build; "apply-until-STEP": the same, ended
//                            right after it records STEP)
//   (no arguments)           the old program started again: writes <own folder>/restarted
// The program's modes write "running" first: under Wine, a test that ends the program while it is
// still starting can take Wine's server down.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "kestrova/build_info.h"
#include "platform/arguments.h"
#include "platform/init.h"
#include "platform/process.h"
#include "updater/helper.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The version the helper plays: older than any build the tests offer.
constexpr std::string_view kOlderVersion = "0.0.9";

bool waitFor(const fs::path& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  const fs::path self = *kestrova::platform::ProgramPath();
  const auto args = kestrova::platform::ProgramArguments(argc, argv);
  const std::string mode = args.empty() ? "" : args[0];
  if (mode.empty()) {
    std::ofstream(self.parent_path() / "restarted") << "restarted";
    return 0;
  }
  if (mode == "--stay" || mode == "--await-helper" || mode == "--quit-without-commit") {
    std::fputs("running\n", stdout);
    std::fflush(stdout);
  }
  if (mode == "--stay") {
    std::this_thread::sleep_for(30s);
    return 0;
  }
  if ((mode == "--await-helper" || mode == "--quit-without-commit") && args.size() == 2) {
    const fs::path folder = kestrova::core::PathFromUtf8(args[1]);
    if (!waitFor(folder / "helper-ready", 20s)) return 1;
    if (mode == "--await-helper" && !kestrova::core::AtomicWrite(folder / "commit", "ready")) return 1;
    return 0;
  }
  if (mode == "--apply-app-update" && args.size() == 2) {
    const fs::path plan = kestrova::core::PathFromUtf8(args[1]);
    const fs::path folder = plan.parent_path();
    const fs::path configDir = folder.parent_path().parent_path();
    // The target is read without the plan's checks, so that a refused plan still has a scenario.
    std::string scenario;
    try {
      auto bytes = kestrova::core::ReadFile(plan);
      if (!bytes) return 5;
      const fs::path target = kestrova::core::PathFromUtf8(kestrova::Json::parse(*bytes).at("target").get<std::string>());
      std::ifstream(target.parent_path() / "fake-helper.scenario") >> scenario;
    } catch (const std::exception&) {
      return 5;
    }
    if (scenario == "ready") return kestrova::core::AtomicWrite(folder / "helper-ready", "ready") ? 0 : 1;
    if (scenario == "error") return kestrova::core::AtomicWrite(folder / "helper-error", "Помощник отказал") ? 0 : 1;
    if (scenario.starts_with("apply")) {
      kestrova::updater::HelperOptions o;
      const std::string until = scenario.starts_with("apply-until-") ? scenario.substr(12) : "";
      // Ended as a kill would end it: nothing after the step runs.
      if (!until.empty())
        o.afterStep = [until](std::string_view step) {
          if (step == until) std::_Exit(9);
        };
      auto st = kestrova::updater::Apply(configDir, plan, kOlderVersion, o);
      if (st) return 0;
      return kestrova::updater::ReportFailure(configDir, plan, st.error(), o) ? 0 : 6;
    }
    return 4;
  }
  if (mode == "--updated" && args.size() == 2) {
    std::string scenario;
    std::ifstream(self.parent_path() / "fake-build.scenario") >> scenario;
    if (scenario == "exit") return 3;
    if (scenario == "tamper-backup") {
      // Changes the backup the helper is about to put back, then fails to start.
      const std::string attempt = kestrova::core::Utf8Of(kestrova::core::PathFromUtf8(args[1]).parent_path().filename());
      std::ofstream(kestrova::core::PathFromUtf8(kestrova::core::Utf8Of(self) + ".ks-backup-" + attempt), std::ios::app) << "altered";
      return 3;
    }
    if (scenario == "late") {
      // Let go by the test once it has seen the delay: a child left running holds the test's
      // output open, and the test run waits for it.
      waitFor(self.parent_path() / "late-done", 30s);
      return 0;
    }
    const fs::path plan = kestrova::core::PathFromUtf8(args[1]);
    const fs::path configDir = plan.parent_path().parent_path().parent_path();
    return kestrova::updater::Acknowledge(configDir, plan, kestrova::build::kVersion) ? 0 : 1;
  }
  return 2;
}

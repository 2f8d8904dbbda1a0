// Where the connection probe's time goes, against the sample service over HTTPS: the bare
// process start (the scripted stand-in probe), the web view's creation, its first load and the
// health page's load in this process, then the real probe's lines as the check reads them. The
// check's budget is 4.7 s; the goal: what the probe's start leaves of it, ratio of the measured
// period (from the line the budget starts at until the last line) to the budget, at most 0.5.
//   ./scripts/with-desktop build/bin/bench/probe [--runs=6] [--probe=another build's kestrova-online-probe]
// The first run of the probe has a fresh profile (the first check of an account); the others
// reuse it, as every later check does.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/online/check.h"
#include "compare.h"
#include "platform/init.h"
#include "platform/process.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "webview/webview.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

double msSince(steady::time_point t0, steady::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); }

// The web view in this process as the probe makes it: created, a blank document, the health page.
int engineChild(const fs::path& folder, const std::string& health, const fs::path& ca) {
  const auto t0 = steady::now();
  webview::HostOptions host;
  host.dataPath = folder;
  host.window = {.hidden = true, .title = "bench", .width = 1, .height = 1, .center = false};
  host.testCA = ca;
  host.testCAHost = health.substr(8, health.find('/', 8) - 8);
  int loads = 0;
  std::vector<double> at;
  webview::WebView* window = nullptr;
  host.loadFinished = [&] {
    at.push_back(msSince(t0, steady::now()));
    if (++loads == 1) window->Navigate(health);
    else window->Dispatch([&] { window->Destroy(); });
  };
  auto view = webview::WebView::NewWithOptions(std::move(host));
  if (!view) return 1;
  window = view->get();
  at.push_back(msSince(t0, steady::now()));
  window->SetHtml("<!doctype html><title></title>");
  window->Run();
  if (at.size() < 3) return 1;
  std::printf("%.1f %.1f %.1f\n", at[0], at[1] - at[0], at[2] - at[1]);
  return 0;
}

struct lineTimes {
  std::vector<double> at;  // since the spawn
  std::vector<netcheck::Measurement> lines;
};

lineTimes follow(const fs::path& program, const std::vector<std::string>& args = {}) {
  lineTimes t;
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  const auto t0 = steady::now();
  (void)measureOnlineHTTPSExecutable(ctx, "doctor-7", program, [&](const netcheck::Measurement& m) {
    t.at.push_back(msSince(t0, steady::now()));
    t.lines.push_back(m);
  }, std::chrono::milliseconds(150), args);
  return t;
}

fs::path installProbe(const fs::path& dir, const fs::path& program, const std::string& health, const fs::path& ca) {
  const fs::path exe = dir / "probe";
  if (!fs::exists(exe)) fs::copy_file(program, exe);
  std::ofstream(exe.string() + ".health") << health << "\n";
  std::ofstream(exe.string() + ".watchdog") << 60000 << "\n";
  fs::copy_file(ca, exe.string() + ".ca", fs::copy_options::overwrite_existing);
  return exe;
}

// One probe run, split by its lines: the first (where the budget starts), the page's own first
// report (the health page has loaded), the warm-up, each counted request, the last line.
struct probeRun {
  double first = 0, page = 0, warm = 0, done = 0;
  std::vector<double> pings;
  bool complete = false;
};

probeRun probeOnce(const fs::path& exe) {
  const lineTimes t = follow(exe);
  probeRun r;
  if (t.lines.empty()) return r;
  r.first = t.at[0];
  for (std::size_t i = 0; i < t.lines.size(); ++i) {
    const auto& m = t.lines[i];
    if (!m.WarmupMS && m.Samples.empty()) r.page = t.at[i];
    if (m.WarmupMS && m.Samples.empty() && !r.warm) r.warm = t.at[i];
    if (m.Samples.size() > r.pings.size()) r.pings.push_back(t.at[i]);
  }
  r.done = t.at.back();
  r.complete = r.pings.size() == 5;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitProcess();
  if (argc == 5 && std::string_view(argv[1]) == "--child=engine") {
    gtk_init(nullptr, nullptr);
    return engineChild(argv[2], argv[3], argv[4]);
  }
  const int runs = std::max(1, std::stoi(bench::Arg(argc, argv, "--runs", "6")));
  test::FakeService service;
  const std::string health = service.Origin() + "/api/desktop/v1/health";
  auto self = platform::ProgramPath();
  if (!self) return 1;

  // The bare process start: the stand-in prints one line and ends.
  std::vector<double> spawn;
  {
    test::TempDir dir;
    const fs::path fake = dir.Path() / "probe";
    fs::copy_file(test::BinPath("kestrova-fake-probe"), fake);
    std::ofstream(fake.string() + ".script") << R"({"samples":[],"done":true})" << "\n";
    for (int i = 0; i < runs; ++i) {
      const auto t = follow(fake);
      if (!t.at.empty()) spawn.push_back(t.at[0]);
    }
  }

  // The engine in a process of its own, each with a fresh profile.
  std::vector<double> create, blank, page;
  for (int i = 0; i < runs; ++i) {
    test::TempDir dir;
    platform::StartOptions o;
    o.program = *self;
    o.args = {"--child=engine", dir.Path().string(), health, service.CAPath().string()};
    o.output = platform::StreamMode::Pipe;
    auto child = platform::Start(o);
    if (!child) continue;
    std::string out;
    while (auto chunk = platform::ReadSome(child->Output())) {
      if (chunk->empty()) break;
      out += *chunk;
    }
    child->Wait();
    double c = 0, b = 0, p = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf", &c, &b, &p) == 3) {
      create.push_back(c);
      blank.push_back(b);
      page.push_back(p);
    }
  }

  // The real probe: the first run with a fresh profile, then with the same one.
  test::TempDir probeDir;
  const std::string other = bench::Arg(argc, argv, "--probe", "");
  const fs::path exe = installProbe(probeDir.Path(), other.empty() ? test::BinPath("kestrova-online-probe") : fs::path(other),
                                    health, service.CAPath());
  std::optional<probeRun> cold;
  std::vector<double> first, pageLine, warm, done, measured, pingMS;
  for (int i = 0; i <= runs; ++i) {
    const probeRun r = probeOnce(exe);
    if (!r.complete) {
      std::printf("probe run %d did not complete\n", i);
      continue;
    }
    if (i == 0) {
      cold = r;
      continue;
    }
    first.push_back(r.first);
    pageLine.push_back(r.page);
    warm.push_back(r.warm - r.page);
    done.push_back(r.done);
    measured.push_back(r.done - r.first);
    double previous = r.warm;
    for (double p : r.pings) {
      pingMS.push_back(p - previous);
      previous = p;
    }
  }
  if (spawn.empty() || create.empty() || first.empty()) {
    std::printf("nothing measured\n");
    return 1;
  }
  const auto med = [](const std::vector<double>& v) { return bench::Median(v); };
  std::printf("medians of %d runs, ms since the spawn unless said\n", runs);
  std::printf("  process start (stand-in's first line)     %8.1f\n", med(spawn));
  std::printf("  web view and profile created (own process) %7.1f\n", med(create));
  std::printf("  first load, blank document                %8.1f (after the creation)\n", med(blank));
  std::printf("  health page loaded                        %8.1f (after the blank document)\n", med(page));
  std::printf("  probe: first line                         %8.1f\n", med(first));
  std::printf("  probe: health page's first report         %8.1f\n", med(pageLine));
  std::printf("  probe: warm-up                            %8.1f (after the page's report)\n", med(warm));
  std::printf("  probe: each counted request               %8.1f\n", med(pingMS));
  std::printf("  probe: last line                          %8.1f\n", med(done));
  if (cold)
    std::printf("  fresh profile: first line %.1f, last line %.1f\n", cold->first, cold->done);
  bench::ReportRatio("budget counted from the first line (median)", med(measured) / 1000, "budget", 4.7, 0.5);
  // What the budget would count if it ran from the spawn, as it did before the ready line.
  bench::ReportRatio("whole probe run, from the spawn (median)", med(done) / 1000, "budget", 4.7, 1.0);
  return 0;
}

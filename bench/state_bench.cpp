// The `state` push on a large library (10,000 studies, 1,000 jobs), taken apart: the library
// snapshot, the state map's building, and its encoding into the text the carrier takes to the
// page. Goal: a push after an unrelated change (a setting) reaches the page in under 100 ms;
// the carrier into the web view is not measured here. Runs of the change with its push alternate
// with runs of the bare change (the Update alone), which shows what the push adds to a click.
//   state [--studies=10000] [--runs=10]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "compare.h"
#include "core/paths.h"
#include "large_app.h"
#include "large_library.h"
#include "platform/init.h"
#include "support/temp_dir.h"
#include "webview/webview.h"

namespace fs = std::filesystem;
using namespace kestrova;

int main(int argc, char** argv) {
  platform::InitProcess();
  const int studies = std::stoi(bench::Arg(argc, argv, "--studies", "10000"));
  const int runs = std::max(1, std::stoi(bench::Arg(argc, argv, "--runs", "10")));

  test::TempDir dir;
  const fs::path data = dir / "data";
  if (!bench::WriteLargeLibrary(dir.Path(), studies, data)) return 1;
  auto made = bench::OpenApp(dir.Path());
  if (!made) return 1;
  App& app = *made;
  (void)app.Store().Update([&](core::Library& l) -> Status {
    l.account = core::Account{.kind = "doctor", .id = 17, .name = "Врач", .capabilities = {}};
    l.settings.dataDir = core::Utf8Of(data);
    return Ok();
  });

  std::vector<double> change, snapshot, build, encode;
  std::size_t chars = 0;
  int size = 12;
  const auto setFontSize = [&] {
    size = size == 12 ? 13 : 12;
    (void)app.Store().Update([&](core::Library& l) -> Status {
      l.settings.fontSize = size;
      return Ok();
    });
  };
  for (int run = 0; run < runs; ++run) {
    // The change alone, then the change and the push; the order turns each run.
    const auto bare = [&] { change.push_back(bench::Seconds(setFontSize)); };
    const auto pushed = [&] {
      setFontSize();
      snapshot.push_back(bench::Seconds([&] { (void)app.Store().Snapshot(); }));
      Json state;
      build.push_back(bench::Seconds([&] { state = app.State(); }));
      encode.push_back(bench::Seconds([&] { chars = webview::JsLiteral(state).size(); }));
    };
    if (run % 2) {
      pushed();
      bare();
    } else {
      bare();
      pushed();
    }
  }
  std::printf("library: %d studies, %d jobs; state map: %zu characters\n", studies, studies / 10, chars);
  std::printf("medians: the setting's Update %.1f ms; a snapshot %.1f ms; the state map's building (snapshot included) "
              "%.1f ms; its encoding %.1f ms\n",
              bench::Median(change) * 1e3, bench::Median(snapshot) * 1e3, bench::Median(build) * 1e3,
              bench::Median(encode) * 1e3);
  const double push = bench::Median(build) + bench::Median(encode);
  std::printf("state push without the carrier (median): %.1f ms (goal < 100 ms)\n", push * 1e3);
  return 0;
}

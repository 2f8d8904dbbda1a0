// The `state` push on a large library (10,000 studies, 1,000 jobs), taken apart: the library
// snapshot, the push's map (the kept entries brought up to date) and the script the carrier takes
// to the page, which tells only what changed since the last push. Goal: a push after an
// unrelated change (a setting) or after one study's change reaches the page in under 50 ms; the
// web view's own work with the script is not measured here. Runs of the change with its push
// alternate with runs of the bare change (the Update alone), which shows what the push adds to a
// click. The push's map is taken apart too: the kept copy brought up to date (a cache of its own
// beside the App's), the presence checks of the studies' files one after another (the push
// spreads them over a few threads), and the rest (the map's other keys). The first push's whole
// text (nothing kept yet) is shown beside, and the State reply as the carriers send it, against
// the reply that decodes the map and encodes it again (goal: the reply costs the push's map
// and its whole text only, ratio <= 1.2; the two sides alternate run by run).
//   state [--studies=10000] [--runs=10]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/library/layout.h"
#include "app/shell/app.h"
#include "app/shell/state_cache.h"
#include "compare.h"
#include "core/paths.h"
#include "large_app.h"
#include "large_library.h"
#include "platform/init.h"
#include "support/temp_dir.h"
#include "webview/bindings.h"
#include "webview/desktop_common.h"
#include "webview/rpc.h"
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

  webview::Bindings table;
  if (auto st = app.Register(table); !st) {
    std::fprintf(stderr, "Register: %s\n", st.error().Detail().c_str());
    return 1;
  }
  stateCache beside;
  (void)beside.Take(app.Store());
  std::vector<double> change, snapshot, build, encode, studyBuild, splice, sync, presence, reply, reencoded;
  std::size_t chars = 0, scriptChars = 0, studyChars = 0;
  const double first = bench::Seconds([&] { chars = app.StateText().size(); });
  std::optional<webview::EventPayload> last = app.StatePayload();
  int size = 12;
  const auto setFontSize = [&] {
    size = size == 12 ? 13 : 12;
    (void)app.Store().Update([&](core::Library& l) -> Status {
      l.settings.fontSize = size;
      return Ok();
    });
  };
  int renamed = 0;
  const auto renameStudy = [&] {
    ++renamed;
    (void)app.Store().Update([&](core::Library& l) -> Status {
      auto& s = l.studies[(renamed * 7919) % l.studies.size()];
      s.record.name = fmt::format("Петров Пётр {}", renamed);
      return Ok();
    });
  };
  for (int run = 0; run < runs; ++run) {
    // The change alone, then the change and the push; the order turns each run.
    const auto bare = [&] { change.push_back(bench::Seconds(setFontSize)); };
    const auto pushed = [&] {
      setFontSize();
      snapshot.push_back(bench::Seconds([&] { (void)app.Store().Snapshot(); }));
      std::optional<webview::EventPayload> payload;
      build.push_back(bench::Seconds([&] { payload = app.StatePayload(); }));
      encode.push_back(bench::Seconds([&] { scriptChars = webview::detail::StatePushScript(*payload, 2, &*last).size(); }));
      last = payload;
      renameStudy();
      studyBuild.push_back(bench::Seconds([&] {
        payload = app.StatePayload();
        studyChars = webview::detail::StatePushScript(*payload, 2, &*last).size();
      }));
      last = payload;
      splice.push_back(bench::Seconds([&] { chars = payload->Text().size(); }));
      sync.push_back(bench::Seconds([&] { (void)beside.Take(app.Store()); }));
      presence.push_back(bench::Seconds([&] {
        app.Store().Read([](const core::Library& l) {
          std::size_t present = 0;
          for (const auto& st : l.studies) present += studyPresent(st);
          benchmark::DoNotOptimize(present);
        });
      }));
    };
    // The State reply as the main window's bridge makes it: the map's text as spliced, and the
    // map decoded and encoded again.
    const auto asSpliced = [&] {
      reply.push_back(bench::Seconds([&] {
        auto answer = table.Answer("State", Json::array());
        chars = webview::CallScript("window.__kestrovaBridge.reply({\"id\":1,\"result\":", *answer, "})").size();
      }));
    };
    const auto asDecoded = [&] {
      reencoded.push_back(bench::Seconds([&] {
        const Json value = app.State();
        chars = ("window.__kestrovaBridge&&window.__kestrovaBridge.reply(1," + webview::JsLiteral(value) + ")").size();
      }));
    };
    if (run % 2) {
      pushed();
      bare();
      asSpliced();
      asDecoded();
    } else {
      bare();
      pushed();
      asDecoded();
      asSpliced();
    }
  }
  std::printf("library: %d studies, %d jobs; the whole map: %zu characters; the push's script after the setting: %zu, "
              "after one study's change: %zu\n",
              studies, studies / 10, chars, scriptChars, studyChars);
  std::printf("the first push's text (nothing kept yet) %.1f ms\n", first * 1e3);
  std::printf("medians: the setting's Update %.1f ms; a snapshot %.1f ms; the push's map after the setting %.1f ms, "
              "after one study's change with its script %.1f ms; the setting's script of what changed %.1f ms\n",
              bench::Median(change) * 1e3, bench::Median(snapshot) * 1e3, bench::Median(build) * 1e3,
              bench::Median(studyBuild) * 1e3, bench::Median(encode) * 1e3);
  std::printf("the push's text taken apart (medians): the kept copy brought up to date %.1f ms; the "
              "presence checks of the files, one after another, %.1f ms; the map's other keys and the script %.1f ms\n",
              bench::Median(sync) * 1e3, bench::Median(presence) * 1e3,
              std::max(0.0, bench::Median(studyBuild) - bench::Median(sync)) * 1e3);
  const double push = std::max(bench::Median(build) + bench::Median(encode), bench::Median(studyBuild));
  std::printf("state push up to the web view (median, the slower change): %.1f ms (goal < 50 ms)   %s\n",
              push * 1e3, bench::Verdict(push < 0.05));
  std::vector<double> mapAndText;
  for (std::size_t i = 0; i < studyBuild.size() && i < splice.size(); ++i) mapAndText.push_back(studyBuild[i] + splice[i]);
  bench::ReportRatio("the State reply as spliced (median)", reply, "the push's map and its whole text (median)",
                     mapAndText, 1.2);
  std::printf("the State reply decoded and encoded again (median): %.3f s\n", bench::Median(reencoded));
  return 0;
}

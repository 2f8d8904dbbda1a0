/*
 * Tests the download of a component to a file, from progress reports to the cleaning up after
 * failures. The progress tests feed progressWriter directly with chosen write sizes and compare
 * the statuses it reports. The others run download against a local HTTPS service, which is told by
 * commands what to serve and is asked afterwards which requests it got. They share one target
 * path, and a download refuses a file that is already there, so each success is followed by
 * removing the file before the next case.
 */
#include "prerequisites/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/native_service.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::prerequisites {
namespace {

namespace fs = std::filesystem;

// Takes the bytes and forgets them.
class countingFile final : public core::WritableFile {
 public:
  const fs::path& Path() const override { return path_; }
  Status SetPermission(unsigned) override { return Ok(); }
  Status Write(std::string_view bytes) override {
    written += bytes.size();
    return Ok();
  }
  Status Sync() override { return Ok(); }
  Status Close() override { return Ok(); }
  std::size_t written = 0;

 private:
  fs::path path_;
};

// Writes pieces of the given sizes through a progressWriter and returns its reports in order. The
// list must not be empty, since its largest element is read.
std::vector<status> feed(std::int64_t total, const std::vector<std::size_t>& pieces) {
  countingFile file;
  std::vector<status> got;
  progressWriter w{.out = &file, .total = total, .report = [&](const status& s) { got.push_back(s); }};
  // One buffer as long as the largest piece serves all writes, each taking its beginning.
  const std::string buffer(std::max<std::size_t>(1, *std::max_element(pieces.begin(), pieces.end())), 'x');
  for (std::size_t n : pieces) EXPECT_TRUE(w.Write({reinterpret_cast<const std::byte*>(buffer.data()), n}));
  // The writer's own count must match the bytes that reached the file.
  EXPECT_EQ(file.written, static_cast<std::size_t>(w.done));
  return got;
}

TEST(ProgressWriter, NewFivePercentStepsOrEveryFiveMegabytesWithoutASize) {
  const auto pct = [](int p) { return status{"downloading", "Скачивание: " + std::to_string(p) + "%", p}; };
  // 1 % a write: reports at 1 (the first), 5, 10, ... 100.
  std::vector<status> want = {pct(1)};
  for (int p = 5; p <= 100; p += 5) want.push_back(pct(p));
  // The running totals are 3, 4, 13 and 100: 4 is still below 5, while 13 has passed both 5 and 10
  // and gives one report.
  EXPECT_EQ(feed(100, std::vector<std::size_t>(100, 1)), want);
  // A jump reports where it lands; a step inside the same multiple of 5 says nothing.
  EXPECT_EQ(feed(100, {3, 1, 9, 87}), (std::vector<status>{pct(3), pct(13), pct(100)}));
  // Without a size: the first write, then each new 5 MiB.
  const std::size_t mib = 1 << 20;
  // A percent of -1 marks a download whose size is not known.
  const auto mb = [](int n) { return status{"downloading", "Скачано: " + std::to_string(n) + " МБ", -1}; };
  // The totals are 1000 bytes, one byte short of 5 MiB, 5, 9, 11 and 12 MiB. Steps are multiples
  // of 5 MiB, not distances from the last report: 11 reports for having passed 10, and 12 stays
  // silent until 15.
  EXPECT_EQ(feed(0, {1000, 5 * mib - 1000 - 1, 1, 4 * mib, 2 * mib, mib}),
            (std::vector<status>{mb(0), mb(5), mb(11)}));
  // A negative total counts as unknown, just as 0 does.
  EXPECT_EQ(feed(-1, {6 * mib}), std::vector<status>{mb(6)});
}

// The download site of the sample service, run as its own program so that the same cases hold
// for the Windows transport under Wine.
class DownloadTest : public ::testing::Test {
 protected:
  void setComponent(Json options) {
    // The options are a copy, so the case tables stay as written.
    options["command"] = "setComponent";
    service.Command(options);
  }
  Status run(std::vector<status>* reports = nullptr) {
    return download(Context::Background(), *http, componentAddress(service.Origin()), target,
                    [&](const status& s) {
                      if (reports != nullptr) {
                        reports->push_back(s);
                      }
                    });
  }
  // The targets of the requests the service has recorded for the component's path, with their
  // queries, in the order it lists them.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    const Json answer = service.Command({{"command", "requests"}, {"path", std::string(kComponentPath)}});
    for (const auto& r : answer["requests"]) out.push_back(r["target"].get<std::string>());
    return out;
  }
  kestrova::test::NativeService service;
  // The transport needs the service's CA file when it is built, so the service must be declared
  // first, as the folder must be before the target.
  std::unique_ptr<client::HttpTransport> http = client::NewHttpTransport({.caFile = service.CAFile()});
  kestrova::test::TempDir dir;
  fs::path target = dir / "webview2-x64.exe";
};

// Refused redirects end with this text as well.
constexpr std::string_view kRequestFailed =
    "не удалось скачать компонент. Проверьте подключение к интернету и повторите установку";
constexpr std::string_view kIncomplete =
    "компонент скачан не полностью. Проверьте соединение и свободное место, затем повторите установку";

TEST_F(DownloadTest, SizesStatusesAndProgress) {
  // Known size: the bytes arrive whole, 0600, with percent reports ending at 100.
  setComponent({{"content", "MZ-installer-"}, {"repeat", 8000}});
  std::vector<status> reports;
  const Status whole = run(&reports);
  ASSERT_TRUE(whole) << whole.error().Detail();
  std::string want;
  for (int i = 0; i < 8000; ++i) want += "MZ-installer-";
  EXPECT_EQ(kestrova::test::ReadText(target), want);
  if (kestrova::test::HasPosixModes()) {
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (status{"downloading", "Скачивание: 100%", 100}));
  EXPECT_EQ(targets(), std::vector<std::string>{std::string(kComponentPath)}) << "one plain GET";
  fs::remove(target);

  // Unknown size (chunked): megabytes, no percent.
  setComponent({{"content", "MZ"}, {"repeat", 1000}, {"chunked", true}});
  reports.clear();
  const Status chunked = run(&reports);
  ASSERT_TRUE(chunked) << chunked.error().Detail();
  // 2000 bytes stay far below 5 MiB, so only the first write reports.
  EXPECT_EQ(reports, (std::vector<status>{{"downloading", "Скачано: 0 МБ", -1}}));
  EXPECT_EQ(fs::file_size(target), 2000u);

  // A file already there is never written over.
  EXPECT_EQ(run().error().Message(), "не удалось сохранить компонент во временную папку");
  EXPECT_EQ(fs::file_size(target), 2000u);
  fs::remove(target);

  struct Case {
    const char* name;
    Json options;
    std::string want;
  };
  // Sizes are judged twice. An announced length of 0 or of one byte over 512 MiB (536870912 + 1)
  // is refused as a size; a body of 200 bytes where 5000 were announced is incomplete. A chunked
  // reply announces nothing, so there an empty body is itself the failure.
  const Case failures[] = {
      {"not found", {{"content", "MZ"}, {"status", 404}},
       "компонент недоступен на сервере (HTTP 404). Повторите позже или обратитесь в поддержку"},
      {"announced 0", {{"content", ""}, {"length", 0}}, "некорректный размер компонента"},
      {"announced over 512 MiB", {{"content", "MZ"}, {"length", 536870913}}, "некорректный размер компонента"},
      {"cut short of its length", {{"content", "MZ"}, {"repeat", 100}, {"length", 5000}}, std::string(kIncomplete)},
      {"empty and chunked", {{"content", ""}, {"chunked", true}}, std::string(kIncomplete)},
  };
  for (const auto& c : failures) {
    setComponent(c.options);
    auto st = run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name << ": the partial file is removed";
  }
}

TEST_F(DownloadTest, FollowsOnlySameHostHttpsRedirectsAtMostFourTimes) {
  const std::string& origin = service.Origin();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  const std::string host = origin.substr(8, origin.rfind(':') - 8);
  // The same server under its other loopback name.
  const std::string otherHost = host == "localhost" ? "127.0.0.1" : "localhost";
  struct Case {
    const char* name;
    int redirects;
    std::string location;
    bool ok;
  };
  // An empty location redirects to the component's own address. The other locations carry a query,
  // so that a request which followed one can be told from the first request in the service's
  // record.
  const Case cases[] = {
      {"four to the same address", 4, "", true},
      {"a relative location", 1, std::string(kComponentPath) + "?relative", true},
      {"five", 5, "", false},
      {"plain http", 1, "http://" + host + ":" + port + std::string(kComponentPath) + "?http", false},
      {"another host", 1, "https://" + otherHost + ":" + port + std::string(kComponentPath) + "?other-host", false},
  };
  for (const auto& c : cases) {
    service.Command({{"command", "clearFaults"}});
    // Only requests after this count belong to the case, whatever the record held before.
    const auto before = targets().size();
    setComponent({{"content", "MZ"}, {"repeat", 10}, {"redirects", c.redirects}, {"location", c.location}});
    auto st = run();
    const auto sent = targets();
    if (c.ok) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Detail();
      EXPECT_EQ(fs::file_size(target), 20u) << c.name;
      // Each redirect costs one more request: four redirects make five.
      EXPECT_EQ(sent.size() - before, static_cast<std::size_t>(c.redirects) + 1) << c.name;
      fs::remove(target);
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), kRequestFailed) << c.name;
      EXPECT_FALSE(fs::exists(target)) << c.name;
      // The refused address is never asked.
      for (std::size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i], kComponentPath) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrova::prerequisites

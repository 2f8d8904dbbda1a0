// The verified download over the real client and TLS, against the fake service's faults.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <random>

#include "client/client.h"
#include "core/download.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string randomBytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string readFile(const fs::path& p) { return test::ReadText(p); }

// A missing file counts as 0 bytes, so a result of 0 does not prove that an empty file exists.
std::uint64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

class PackageDownload : public testing::Test {
 protected:
  // The client's options read the origin and CA file of service_, so service_ must stay declared
  // before client_: members are built in declaration order.
  PackageDownload() : client_(clientOptions(service_)) {
    service_.AddSampleData();
    const auto t = service_.IssueTokens("doctor-17");
    client_.Restore({t.access, t.refresh, t.expires, t.account});
    pkg_ = service_.AddDownload({.content = data_});
    // Short, so that the stall test ends quickly.
    options_.idleLimit = 400ms;
  }
  static client::ClientOptions clientOptions(const test::FakeService& s) {
    client::ClientOptions o;
    o.origin = s.Origin();
    o.caFile = s.CAPath().string();
    return o;
  }
  // Path and package stay the same between calls, so a second run continues from what the first
  // left on disk.
  Status run() { return core::Download(Context::Background(), path_, client_, {}, pkg_, options_); }
  static std::string message(const Status& st) { return st ? std::string("ok") : st.error().Message(); }
  std::vector<test::LoggedRequest> downloads() const { return service_.Requests(pkg_.url, "GET"); }

  test::TempDir dir_;
  // Tests that need a partial file create the job directory themselves; the others leave it to the
  // download.
  fs::path path_ = dir_ / "job" / "download.part";
  std::string data_ = randomBytes(3 << 20);
  test::FakeService service_;
  client::Client client_;
  core::Package pkg_;
  core::DownloadOptions options_;
};

TEST_F(PackageDownload, ResumesAfterACut) {
  service_.SetDownloadFault(pkg_.url, {.cutAfter = 1 << 20, .times = 1});
  EXPECT_EQ(message(run()), "Загрузка прервана; её можно продолжить");
  // The cut comes after 1 MiB, but not all of it need have reached the disk, so the test reads the
  // real size and expects the second request to start there.
  const auto kept = sizeOf(path_);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 1u << 20);
  EXPECT_EQ(readFile(path_), data_.substr(0, kept));

  ASSERT_EQ(message(run()), "ok");
  EXPECT_EQ(readFile(path_), data_);
  const auto log = downloads();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Header("Range"), "");
  EXPECT_EQ(log[1].Header("Range"), fmt::format("bytes={}-", kept));
  EXPECT_EQ(log[1].Header("If-Range"), "\"" + pkg_.sha256 + "\"");
}

TEST_F(PackageDownload, ServerIgnoringTheRangeStartsOver) {
  fs::create_directories(path_.parent_path());
  // A true prefix of the data: if the full reply were appended to it, the file would end up 1000
  // bytes too long.
  std::ofstream(path_, std::ios::binary) << data_.substr(0, 1000);
  service_.SetDownloadFault(pkg_.url, {.ignoreRange = true});
  ASSERT_EQ(message(run()), "ok");
  EXPECT_EQ(readFile(path_), data_);
}

TEST_F(PackageDownload, RefusedReplies) {
  struct Case {
    const char* what;
    test::DownloadFault fault;
    std::string want;
    std::size_t partial;  // bytes already on disk before the attempt, and after it
  };
  // In the "wrong range" row the start and end are right, 1000 to 3145727; only the total is given
  // as "*", and that alone is refused.
  const Case cases[] = {
      {"weak entity tag", {.etag = "W/\"" + pkg_.sha256 + "\""},
       "Файл на сервере изменился. Обновите сведения перед загрузкой", 0},
      {"no entity tag", {.etag = ""}, "Файл на сервере изменился. Обновите сведения перед загрузкой", 0},
      {"wrong range", {.contentRange = fmt::format("bytes 1000-{}/*", data_.size() - 1)},
       "Сервер вернул другой диапазон файла", 1000},
      {"error status", {.status = 404}, "Загрузка недоступна (HTTP 404)", 1000},
  };
  for (const auto& c : cases) {
    // Clears what the previous row left, so the size checked below comes from this row alone.
    fs::remove_all(path_.parent_path());
    if (c.partial > 0) {
      fs::create_directories(path_.parent_path());
      std::ofstream(path_, std::ios::binary) << data_.substr(0, c.partial);
    }
    service_.ClearFaults();
    service_.SetDownloadFault(pkg_.url, c.fault);
    EXPECT_EQ(message(run()), c.want) << c.what;
    // A refused reply must leave the partial file as it was: 1000 bytes stay 1000, and no file
    // still counts as 0.
    EXPECT_EQ(sizeOf(path_), c.partial) << c.what;
  }
}

TEST_F(PackageDownload, OneExtraByteStopsAtThePackageSize) {
  // Without a Content-Length the surplus shows up only in the body, after the full package has
  // been written.
  service_.SetDownloadFault(pkg_.url, {.noContentLength = true, .extra = "x"});
  EXPECT_EQ(message(run()), "Сервер передал лишние данные");
  EXPECT_EQ(readFile(path_), data_);
}

TEST_F(PackageDownload, RedirectIsRefused) {
  service_.AddFault(test::Fault::Redirect(pkg_.url, "https://elsewhere.example/package"));
  EXPECT_EQ(message(run()), "Загрузка недоступна (HTTP 302)");
  EXPECT_EQ(sizeOf(path_), 0u);
}

TEST_F(PackageDownload, StallEndsAsCancellationWithThePartialFileIntact) {
  // The fake goes silent after 262144 bytes, and the 400 ms idle limit ends the attempt. With
  // times set to 1, the next run gets a normal reply and can finish the file.
  service_.SetDownloadFault(pkg_.url, {.stallAfter = 256 << 10, .times = 1});
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::Cancelled) << st.error().Detail();
  const auto kept = sizeOf(path_);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 256u << 10);
  EXPECT_EQ(readFile(path_), data_.substr(0, kept));
  ASSERT_EQ(message(run()), "ok");
  EXPECT_EQ(readFile(path_), data_);
}

}  // namespace
}  // namespace kestrova

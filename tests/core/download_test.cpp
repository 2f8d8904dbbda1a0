/*
 * Runs Download against a scripted fetcher and a real temporary folder, then checks the result,
 * the bytes left on disk, the progress calls and the requests sent. A Fixture holds one package
 * whose size and digest come from its own data; a test queues steps, may put a partial file in
 * place first, and calls Run. The fetcher consumes one step per request and passes the reply and
 * then the body pieces to the handler. CheckSpace is tested apart from this, as plain arithmetic.
 */
#include "core/download.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "core/crypto.h"
#include "core/file_system.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// One scripted reply of the fake fetcher.
struct Step {
  int status = 200;
  Headers headers;
  std::string body;
  std::size_t chunk = 1000;        // bytes per onData call
  std::optional<std::size_t> cut;  // a transport failure after this many body bytes
  bool stall = false;              // after the body (or the cut point), wait for the context
  std::optional<Error> error;      // fails before any reply
};

// Plays steps in order, one per Fetch, in the sequence a transport would use: reply first, then
// body pieces, then success or failure. A refusal by the handler ends the call at once and is
// returned unchanged.
class scriptedFetcher : public Fetcher {
 public:
  std::vector<Step> steps;
  std::vector<FetchRequest> requests;

  Status Fetch(const Context& ctx, const FetchRequest& request, FetchHandler& handler) override {
    // Recorded before the check for an empty script, so an unexpected request still shows up in
    // the list.
    requests.push_back(request);
    if (steps.empty()) return Fail(Error("no scripted reply", ErrorKind::Network));
    Step s = steps.front();
    steps.erase(steps.begin());
    if (s.error) return Fail(*s.error);
    FetchReply reply{s.status, s.headers};
    if (auto st = handler.onReply(reply); !st) return st;
    // A cut beyond the body's length has no effect on the bytes sent, but the call still fails
    // after them.
    const std::size_t end = std::min(s.body.size(), s.cut.value_or(s.body.size()));
    for (std::size_t at = 0; at < end; at += s.chunk) {
      // Looking at the context before each piece lets a cancellation made inside onData take
      // effect before the next piece.
      if (auto st = ctx.Err(); !st) return st;
      const std::string_view piece = std::string_view(s.body).substr(at, std::min(s.chunk, end - at));
      if (auto st = handler.onData(std::as_bytes(std::span(piece))); !st) return st;
    }
    if (s.stall) {
      // Ends only when the context does. Under a context that never ends, the test would hang here
      // instead of failing.
      while (!ctx.WaitFor(10s)) {
      }
      return Fail(Error("Operation was aborted by an application callback", ErrorKind::Network));
    }
    if (s.cut) return Fail(Error("transfer closed with outstanding read data remaining", ErrorKind::Network));
    return Ok();
  }
};

std::string content(std::size_t n) {
  std::string s(n, '\0');
  // Neighbouring bytes differ and the pattern repeats every 26 bytes: a, h, o, v, c and so on. A
  // lost or repeated piece of 1000 bytes shifts the pattern by 12, so comparing contents exposes
  // it.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

std::string readFile(const fs::path& p) { return test::ReadText(p); }

// Members are initialised in this order, so dir must stay above path. The constructor then derives
// the package from data; a test that wants a bad package changes pkg afterwards.
struct Fixture {
  TempDir dir;
  // The job folder is not created here. A fresh download has to make it, while tests with a
  // partial file create it themselves.
  fs::path path = dir / "job" / "download.part";
  std::string data = content(5000);
  Package pkg;
  scriptedFetcher fetcher;
  std::vector<std::int64_t> progress;
  DownloadOptions options;

  Fixture() {
    pkg.bytes = static_cast<std::int64_t>(data.size());
    pkg.sha256 = Sha256Hex(data);
    pkg.url = "/desktop/files/7/package";
    // Short, so that the stall test ends quickly; a body that pauses for longer than this would be
    // taken for a stall.
    options.idleLimit = 150ms;
  }
  // Content-Length must stay last, because BodyChecks drops it with pop_back.
  Headers full() const {
    return {{"ETag", "\"" + pkg.sha256 + "\""}, {"Content-Length", std::to_string(data.size())}};
  }
  // The last position is inclusive: from 3000 this gives bytes 3000-4999/5000 and a length of
  // 2000.
  Headers partial(std::size_t from) const {
    return {{"ETag", "\"" + pkg.sha256 + "\""},
            {"Content-Range", fmt::format("bytes {}-{}/{}", from, data.size() - 1, data.size())},
            {"Content-Length", std::to_string(data.size() - from)}};
  }
  Status Run(const Context& ctx = Context::Background()) {
    return Download(ctx, path, fetcher, [this](std::int64_t n) { progress.push_back(n); }, pkg, options);
  }
  // Turns success into the text ok, so one comparison covers both outcomes and a failed one prints
  // the message.
  std::string Message(const Status& st) const { return st ? std::string("ok") : st.error().Message(); }
};

TEST(Download, FreshAndResumed) {
  Fixture f;
  // The headers promise 5000 bytes, but the transport fails once 3000 have been passed on in three
  // pieces.
  f.fetcher.steps.push_back({200, f.full(), f.data.substr(0, 3000), 1000, 3000});
  EXPECT_EQ(f.Message(f.Run()), "Загрузка прервана; её можно продолжить");
  EXPECT_EQ(readFile(f.path), f.data.substr(0, 3000));
  EXPECT_EQ(f.progress, (std::vector<std::int64_t>{1000, 2000, 3000}));
  ASSERT_EQ(f.fetcher.requests.size(), 1u);
  const auto& first = f.fetcher.requests[0];
  EXPECT_EQ(first.url, f.pkg.url);
  EXPECT_EQ(HeaderValue(first.headers, "Accept-Encoding"), "identity");
  // An absent header reads as an empty string: with nothing on disk, no range is asked for.
  EXPECT_EQ(HeaderValue(first.headers, "Range"), "");
  EXPECT_EQ(first.idleLimit, 150ms);

  f.fetcher.steps.push_back({206, f.partial(3000), f.data.substr(3000)});
  ASSERT_EQ(f.Message(f.Run()), "ok");
  EXPECT_EQ(readFile(f.path), f.data);
  const auto& second = f.fetcher.requests[1];
  EXPECT_EQ(HeaderValue(second.headers, "Range"), "bytes=3000-");
  // If-Range ties the resume to the same content; a server whose file has changed then answers
  // with the whole file instead of a part.
  EXPECT_EQ(HeaderValue(second.headers, "If-Range"), "\"" + f.pkg.sha256 + "\"");
  // Progress counts the whole file and not this attempt, which brought 2000 bytes.
  EXPECT_EQ(f.progress.back(), 5000);
  if (test::HasPosixModes()) {
    EXPECT_EQ(fs::status(f.path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(f.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(Download, ResumeAnsweredWithWholeFileStartsOver) {
  Fixture f;
  fs::create_directories(f.path.parent_path());
  test::WriteText(f.path, "garbage-from-an-older-file");
  f.fetcher.steps.push_back({200, f.full(), f.data, 4096});
  ASSERT_EQ(f.Message(f.Run()), "ok");
  EXPECT_EQ(readFile(f.path), f.data);
  // The old text has 26 bytes. A first progress of 4096 rather than 4122 shows that the count
  // restarted along with the file.
  EXPECT_EQ(f.progress.front(), 4096);
}

// Replies refused after the headers; the partial file keeps its 2000 bytes.
TEST(Download, RefusedReplies) {
  struct Case {
    const char* what;
    int status;
    // A function, because the headers are built from the fixture that each case creates for
    // itself.
    std::function<Headers(const Fixture&)> headers;
    std::string want;
  };
  const std::string changed = "Файл на сервере изменился. Обновите сведения перед загрузкой";
  const std::string range = "Сервер вернул другой диапазон файла";
  auto without = [](Headers h, std::string_view name) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  auto with = [](Headers h, std::string name, std::string value) {
    // Replaces the value of a header that is already there and adds none, so a misspelt name would
    // leave the reply valid.
    for (auto& kv : h)
      if (kv.first == name) kv.second = value;
    return h;
  };
  // With 2000 bytes on disk, a 206 must announce 3000 more and a 200 must announce 5000. Both
  // lengths are tried with a wrong value, and the entity tag is checked for both statuses.
  const Case cases[] = {
      {"unknown total", 206, [&](const Fixture& f) { return with(f.partial(2000), "Content-Range", "bytes 2000-4999/*"); },
       range},
      {"other total", 206, [&](const Fixture& f) { return with(f.partial(2000), "Content-Range", "bytes 2000-4999/5001"); },
       range},
      {"other start", 206, [&](const Fixture& f) { return with(f.partial(2000), "Content-Range", "bytes 0-4999/5000"); },
       range},
      {"no range", 206, [&](const Fixture& f) { return without(f.partial(2000), "Content-Range"); }, range},
      {"no entity tag", 206, [&](const Fixture& f) { return without(f.partial(2000), "ETag"); }, changed},
      {"weak entity tag", 206, [&](const Fixture& f) { return with(f.partial(2000), "ETag", "W/\"" + f.pkg.sha256 + "\""); },
       changed},
      {"other entity tag", 200, [&](const Fixture& f) { return with(f.full(), "ETag", "\"" + Sha256Hex("x") + "\""); },
       changed},
      {"wrong length", 206, [&](const Fixture& f) { return with(f.partial(2000), "Content-Length", "3001"); },
       "Размер ответа не соответствует файлу"},
      {"length of the whole file", 200, [&](const Fixture& f) { return with(f.full(), "Content-Length", "3000"); },
       "Размер ответа не соответствует файлу"},
      {"redirect", 302, [&](const Fixture&) { return Headers{{"Location", "https://elsewhere.example/p"}}; },
       "Загрузка недоступна (HTTP 302)"},
      {"not found", 404, [&](const Fixture&) { return Headers{}; }, "Загрузка недоступна (HTTP 404)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    fs::create_directories(f.path.parent_path());
    test::WriteText(f.path, f.data.substr(0, 2000));
    f.fetcher.steps.push_back({c.status, c.headers(f), f.data.substr(2000)});
    EXPECT_EQ(f.Message(f.Run()), c.want) << c.what;
    // This matters most for the rows with status 200: the old bytes may be dropped only after the
    // headers have been accepted.
    EXPECT_EQ(readFile(f.path), f.data.substr(0, 2000)) << c.what;
    EXPECT_TRUE(f.progress.empty()) << c.what;
  }
}

TEST(Download, BodyChecks) {
  struct Case {
    const char* what;
    bool dropLength;
    std::string body;
    // Also the point where the transport fails; without it the fetcher reports success even if the
    // body is short.
    std::optional<std::size_t> cut;
    std::string want;
    std::size_t onDisk;
  };
  // The same generator and size as the fixture's data, so these bytes match its digest.
  const std::string data = content(5000);
  // The pieces are 1000 bytes long. The extra byte arrives as a sixth piece and is refused with
  // 5000 bytes kept; the cut at 2500 leaves two whole pieces and a half. A wrong digest does not
  // delete the file, it asks the user to cancel.
  const Case cases[] = {
      {"no length, right size", true, data, {}, "ok", 5000},
      {"one extra byte", true, data + "x", {}, "Сервер передал лишние данные", 5000},
      {"body ends early", true, data.substr(0, 4000), {}, "Загрузка прервана; её можно продолжить", 4000},
      {"connection cut", false, data, 2500, "Загрузка прервана; её можно продолжить", 2500},
      {"same size, other bytes", false, std::string(5000, 'z'), {},
       "Контрольная сумма не совпала. Отмените загрузку и скачайте файл заново", 5000},
  };
  for (const auto& c : cases) {
    Fixture f;
    Headers h = f.full();
    if (c.dropLength) h.pop_back();
    f.fetcher.steps.push_back({200, h, c.body, 1000, c.cut});
    EXPECT_EQ(f.Message(f.Run()), c.want) << c.what;
    EXPECT_EQ(fs::file_size(f.path), c.onDisk) << c.what;
    EXPECT_EQ(readFile(f.path), c.body.substr(0, c.onDisk)) << c.what;
  }
}

TEST(Download, TransportFailureBeforeReplyIsReturned) {
  Fixture f;
  f.fetcher.steps.push_back({.error = Error("Не удалось подключиться к сервису", ErrorKind::Network)});
  // The transport's own sentence comes through, not the one about an interrupted download that can
  // be continued.
  EXPECT_EQ(f.Message(f.Run()), "Не удалось подключиться к сервису");
}

TEST(Download, StallEndsAsCancellationWithPartialFileIntact) {
  Fixture f;
  f.fetcher.steps.push_back({200, f.full(), f.data.substr(0, 1500), 500, {}, true});
  auto st = f.Run();
  ASSERT_FALSE(st);
  // The fetcher itself returns a Network error after the wait. Download must report the idle limit
  // that ended the context, and the caller's context, which never ends here, cannot be the cause.
  EXPECT_EQ(st.error().Kind(), ErrorKind::Cancelled);
  EXPECT_EQ(st.error().Reason(), "stalled");
  EXPECT_EQ(readFile(f.path), f.data.substr(0, 1500));
}

TEST(Download, CallerCancellation) {
  Fixture f;
  auto [ctx, cancel] = Context::Background().WithCancel();
  f.fetcher.steps.push_back({200, f.full(), f.data, 1000});
  std::function<void(std::int64_t)> progress = [&](std::int64_t n) {
    // Cancels from within the second progress call, so the third piece never reaches the file and
    // 2000 bytes remain.
    if (n >= 2000) cancel();
  };
  auto st = Download(ctx, f.path, f.fetcher, progress, f.pkg, f.options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::Cancelled);
  EXPECT_EQ(fs::file_size(f.path), 2000u);
}

// No step is queued and no request may be made: the size on disk alone decides. Equal to the
// package means hash it, larger means refuse it.
TEST(Download, CompletePartialFileIsOnlyHashed) {
  Fixture f;
  fs::create_directories(f.path.parent_path());
  test::WriteText(f.path, f.data);
  EXPECT_EQ(f.Message(f.Run()), "ok");
  test::WriteText(f.path, std::string(f.data.size(), 'q'));
  EXPECT_EQ(f.Message(f.Run()), "Контрольная сумма не совпала. Отмените загрузку и скачайте файл заново");
  EXPECT_TRUE(f.fetcher.requests.empty());
  test::WriteText(f.path, f.data + "!");
  EXPECT_EQ(f.Message(f.Run()), "Временный файл превышает ожидаемый размер; отмените загрузку");
  EXPECT_TRUE(f.fetcher.requests.empty());
  // The oversized file is left as it was, neither cut to length nor removed.
  EXPECT_EQ(fs::file_size(f.path), f.data.size() + 1);
}

// A failing disk is the system's error; whatever reached the disk stays for the next attempt.
TEST(Download, DiskFailures) {
  struct Case {
    test::FsOp op;
    int nth;
    std::size_t onDisk;
  };
  // Pieces are 1000 bytes, so a third write that fails halfway leaves 1000 + 1000 + 500. Sync and
  // close fail after the whole body is written, yet the download must not be reported as done.
  const Case cases[] = {
      {test::FsOp::OpenForWrite, 1, 0},
      {test::FsOp::Write, 3, 2500},  // the failing write got half of its piece out
      {test::FsOp::Sync, 1, 5000},
      {test::FsOp::Close, 1, 5000},
  };
  for (const auto& c : cases) {
    Fixture f;
    test::FaultFileSystem faults;
    // Declared after faults, so it is destroyed first and the file system is never left pointing
    // at a dead object.
    ScopedFileSystem scope(faults);
    faults.FailOn({c.op, "download.part", c.nth});
    f.fetcher.steps.push_back({200, f.full(), f.data});
    auto st = f.Run();
    const std::string op(test::FsOpName(c.op));
    ASSERT_FALSE(st) << op;
    EXPECT_EQ(st.error().Kind(), ErrorKind::System) << op;
    EXPECT_TRUE(st.error().Message().starts_with("Сбой, заданный тестом")) << op << ": " << st.error().Message();
    std::error_code ec;
    EXPECT_EQ(fs::exists(f.path) ? fs::file_size(f.path) : 0, c.onDisk) << op;
  }
}

TEST(Download, InvalidPackage) {
  struct Case {
    std::int64_t bytes;
    std::string sha;
  };
  const std::string good = Sha256Hex("x");
  // The size must be from 1 to kMaxPackageBytes, and the digest 64 lower-case hex digits:
  // substr(1) is one digit short, and the A row has the right length but the wrong case. No step
  // is queued, so a request would fail with another message.
  const Case cases[] = {{0, good}, {kMaxPackageBytes + 1, good}, {10, good.substr(1)}, {10, "A" + good.substr(1)}, {10, ""}};
  for (const auto& c : cases) {
    Fixture f;
    f.pkg.bytes = c.bytes;
    f.pkg.sha256 = c.sha;
    EXPECT_EQ(f.Message(f.Run()), "Некорректные сведения о загрузке") << c.bytes << " " << c.sha;
  }
}

TEST(CheckSpace, Table) {
  // Being constexpr lets these signed values initialise the unsigned field in braces without a
  // narrowing error.
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  struct Case {
    std::uint64_t free;
    std::int64_t bytes, expanded, have;
    std::string want;
  };
  // The rows fit this sum: the bytes still to fetch, the expanded size and 2 GiB on top. The first
  // needs (3 - 1) + 6 + 2 = 10 GiB and has exactly that. One byte less fails, though both numbers
  // round to 10.00 in the message. A zero download size passes here, unlike in Download, but a
  // zero expanded size does not.
  const Case cases[] = {
      {10 * GiB, 3 * GiB, 6 * GiB, 1 * GiB, "ok"},
      {10 * GiB - 1, 3 * GiB, 6 * GiB, 1 * GiB, "Недостаточно места: нужно 10.00 ГиБ, доступно 10.00 ГиБ"},
      {GiB, 3 * GiB, 6 * GiB, 0, "Недостаточно места: нужно 11.00 ГиБ, доступно 1.00 ГиБ"},
      {100 * GiB, 3 * GiB, 0, 0, "Некорректный размер файла"},
      {100 * GiB, 3 * GiB, 1, 4 * GiB, "Некорректный размер файла"},
      {100 * GiB, -1, 1, 0, "Некорректный размер файла"},
      {200 * GiB, kMaxPackageBytes + 1, 1, 0, "Некорректный размер файла"},
      {200 * GiB, 0, 1, 0, "ok"},
  };
  for (const auto& c : cases) {
    auto st = CheckSpace(c.free, c.bytes, c.expanded, c.have);
    EXPECT_EQ(st ? std::string("ok") : st.error().Message(), c.want) << c.free << " " << c.bytes;
  }
}

}  // namespace
}  // namespace kestrova::core

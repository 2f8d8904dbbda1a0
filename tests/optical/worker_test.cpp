#include "optical/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/crypto.h"
#include "core/paths.h"
#include "optical/disc_fixture.h"
#include "platform/optical.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/running_child.h"
#include "support/text_files.h"

namespace kestrova::optical {
namespace {

namespace fs = std::filesystem;
using test::DiscCT;
using test::PutFile;
using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::milliseconds(kDiscInactivity);

// The children of this process that still run (a process created before this one names a
// parent that had this id before: Windows reuses ids at once).
std::vector<std::uint32_t> runningChildren() {
  std::vector<std::uint32_t> out;
  const auto self = platform::CurrentProcess();
  if (auto list = platform::ListProcesses(); list && self)
    for (const auto& p : *list)
      if (p.parent == self->pid && p.created >= self->created) out.push_back(p.pid);
  return out;
}

// Children are killed and then reaped in the background: waits until the watcher has reaped
// them (a killed process under Wine on a loaded machine takes seconds to end).
bool childrenGone() {
  return test::Eventually([] { return runningChildren().empty(); }, 30s);
}

class WorkerTest : public test::DiscFixture {
 protected:
  void SetUp() override {
    DiscFixture::SetUp();
    // The worker inherits the drive map through the environment.
#if defined(_WIN32)
    ::_wputenv_s(L"KESTROVA_TEST_DRIVES", mapFile().c_str());
#else
    ::setenv("KESTROVA_TEST_DRIVES", mapFile().c_str(), 1);
#endif
    platform::IgnoreBrokenPipe();
  }

  int scripts = 0;
  static fs::path worker() { return test::BinPath("kestrova-disc-worker"); }

  DiscRun run(const Request& r, std::vector<Event>* progress = nullptr, const Context& ctx = Context::Background()) {
    return runDiscProcess(ctx, worker(), kLimit, [&](const Event& e) { if (progress) progress->push_back(e); }, r);
  }

  // A scripted worker: prints the script's lines ("sleep <ms>", "exit <code>" as pauses and ends).
  fs::path scripted(const std::string& script) {
    // A fresh copy each time: a killed one may still hold its file.
    const fs::path probe = test::BinPath("kestrova-fake-probe");
    const fs::path exe = dir / ("scripted-worker-" + std::to_string(++scripts) + probe.extension().string());
    fs::copy_file(probe, exe);
    std::ofstream(fs::path(exe.native() + fs::path(".script").native())) << script;
    return exe;
  }

  // Starts the worker with raw arguments; its exit code and standard output.
  std::pair<int, std::string> raw(const std::vector<std::string>& args, const std::string& input) {
    platform::StartOptions o;
    o.program = worker();
    o.args = args;
    o.input = platform::StreamMode::Pipe;
    o.output = platform::StreamMode::Pipe;
    auto p = platform::Start(o);
    EXPECT_TRUE(p) << p.error().Detail();
    if (!p) return {-1, ""};
    std::thread feed([&] {
      (void)platform::WriteAll(p->Input(), input);
      p->Input().Reset();
    });
    auto out = platform::ReadAll(p->Output());
    feed.join();
    return {p->Wait(), out.value_or("")};
  }

  std::vector<std::string> self() {
    auto id = platform::CurrentProcess();
    return {"--disc-worker", std::to_string(id->pid), std::to_string(id->created)};
  }
};

TEST_F(WorkerTest, RefusesBadArgumentsAndForeignParents) {
  auto id = platform::CurrentProcess();
  ASSERT_TRUE(id);
  const std::string pid = std::to_string(id->pid), created = std::to_string(id->created);
  const std::vector<std::vector<std::string>> cases = {
      {"--disc-worker"},
      {"--disc-worker", pid},
      {"--disc-worker", pid, created, "extra"},
      {"--disc-worker", "+" + pid, created},
      {"--disc-worker", pid, " " + created},
      {"--disc-worker", "4294967296", created},
      {"--disc-worker", pid, "18446744073709551616"},
      {"--disc-worker", pid, std::to_string(id->created + 1)},
  };
  for (const auto& args : cases) {
    auto [code, out] = raw(args, R"({"action":"scan"})");
    EXPECT_EQ(code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(out, "") << ::testing::PrintToString(args);
  }
}

TEST_F(WorkerTest, RequestsThatCannotBeRead) {
  // Anything after the first JSON value is ignored.
  auto [code, out] = raw(self(), R"({"action":"eject"} trailing)");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "{\"kind\":\"result\",\"error\":\"Неизвестная операция с диском\"}\n");

  const std::string huge = R"({"action":"scan","drive":")" + std::string(3 << 20, 'x') + R"("})";
  std::tie(code, out) = raw(self(), huge);
  EXPECT_EQ(code, 1);
  auto line = DecodeFirst(out);
  ASSERT_TRUE(line) << out.substr(0, 200);
  EXPECT_EQ((*line)["kind"], "result");
  EXPECT_FALSE((*line).value("error", "").empty());

  std::tie(code, out) = raw(self(), "not json");
  EXPECT_EQ(code, 1);
}

TEST_F(WorkerTest, ScanChoosesTheDriveOrLetsTheUserChoose) {
  PutFile(disc() / "CT.dcm", DiscCT());
  std::vector<Event> progress;
  DiscRun one = run(Request{.action = "scan"}, &progress);
  ASSERT_TRUE(one.status) << one.status.error().Message();
  EXPECT_EQ(one.event.kind, "result");
  EXPECT_EQ(one.event.drives, std::vector<std::string>{"D:\\"});
  EXPECT_EQ(one.event.drive, "D:\\");
  EXPECT_EQ(one.event.media, "000012AB:CT DISC");
  ASSERT_EQ(one.event.studies.size(), 1u);
  EXPECT_EQ(one.event.studies[0].dcm, "CT.dcm");
  EXPECT_EQ(progress.size(), 3u);  // identified, the root, CT.dcm

  SetDrives({{"D:\\", cdrom()}, {"E:\\", cdrom(7, "", false)}});
  DiscRun two = run(Request{.action = "scan"});
  ASSERT_TRUE(two.status) << two.status.error().Message();
  EXPECT_EQ(two.event.drives, (std::vector<std::string>{"D:\\", "E:\\"}));
  EXPECT_EQ(two.event.drive, "");
  EXPECT_TRUE(two.event.studies.empty());

  struct Case {
    Json drives;
    std::string drive, error;
  };
  const Case failures[] = {
      {{{"C:\\", Json{{"type", "fixed"}, {"folder", "/"}}}}, "", "Дисковод не найден"},
      {{{"D:\\", cdrom()}, {"E:\\", cdrom(7, "", false)}}, "E:\\", "Вставьте диск"},
      {{{"D:\\", cdrom()}}, "e:\\", "Выберите дисковод"},
  };
  for (const auto& c : failures) {
    SetDrives(c.drives);
    DiscRun r = run(Request{.action = "scan", .drive = c.drive});
    ASSERT_FALSE(r.status) << c.error;
    EXPECT_EQ(r.status.error().Message(), c.error);
  }

  // A failed scan still hands back what the worker saw.
  fs::remove(disc() / "CT.dcm");
  SetDrives({{"D:\\", cdrom()}});
  DiscRun empty = run(Request{.action = "scan"});
  ASSERT_FALSE(empty.status);
  EXPECT_EQ(empty.status.error().Message(), "КТ не найден");
  EXPECT_EQ(empty.event.drives, std::vector<std::string>{"D:\\"});
  EXPECT_EQ(empty.event.media, "000012AB:CT DISC");
  EXPECT_TRUE(childrenGone());
}

TEST_F(WorkerTest, VerifyHashAndCopyThroughTheWorker) {
  const std::string volume = DiscCT("IVANOV^IVAN", 300 * 1024);
  PutFile(disc() / "CT.dcm", volume);
  PutFile(disc() / "CT.txt", "[PATIENT]\r\nFAMILYNAME=A\r\n");
  DiscRun scanned = run(Request{.action = "scan"});
  ASSERT_TRUE(scanned.status);
  Request r{.action = "verify", .drive = "D:\\", .media = scanned.event.media, .study = scanned.event.studies.at(0)};

  std::vector<Event> progress;
  DiscRun verified = run(r, &progress);
  ASSERT_TRUE(verified.status) << verified.status.error().Message();
  EXPECT_EQ(progress.size(), 1u);
  EXPECT_EQ(verified.event.digest, "");

  r.action = "hash";
  progress.clear();
  DiscRun hashed = run(r, &progress);
  ASSERT_TRUE(hashed.status) << hashed.status.error().Message();
  EXPECT_EQ(hashed.event.digest, core::Sha256Hex(volume));
  ASSERT_EQ(progress.size(), 3u);  // verified, then two reads
  EXPECT_EQ(progress.back().done, static_cast<std::int64_t>(volume.size()));
  EXPECT_EQ(progress.back().total, static_cast<std::int64_t>(volume.size()));

  r.action = "copy";
  r.stage = (dir / "tmp" / "disc-x" / "study").string();
  fs::create_directories(r.stage);
  progress.clear();
  DiscRun copied = run(r, &progress);
  ASSERT_TRUE(copied.status) << copied.status.error().Message();
  EXPECT_EQ(copied.event.digest, hashed.event.digest);
  EXPECT_EQ(progress.back().done, r.study.bytes);
  EXPECT_EQ(progress.back().total, r.study.bytes);
  EXPECT_TRUE(fs::exists(fs::path(r.stage) / "CT.dcm"));

  // Another disc in the drive.
  SetDrives({{"D:\\", cdrom(0x99, "OTHER")}});
  r.action = "hash";
  DiscRun swapped = run(r);
  ASSERT_FALSE(swapped.status);
  EXPECT_EQ(swapped.status.error().Message(), "Диск заменён. Повторите проверку");
}

TEST_F(WorkerTest, SilentCutAndMalformedWorkers) {
  struct Case {
    std::string name, script, error;
    std::chrono::milliseconds limit;
  };
  // Only the stall waits for the limit; the others end on their own.
  const Case cases[] = {
      {"stalls after a progress line", "{\"kind\":\"progress\"}\nsleep 20000\n",
       "Дисковод не отвечает: 60 секунд без продвижения чтения. Проверьте диск и повторите попытку", 300ms},
      {"ends without a result", "{\"kind\":\"progress\"}\nexit 0\n",
       "Чтение диска прервано. Повторите проверку", kLimit},
      {"crashes after its result", "{\"kind\":\"result\",\"error\":\"Вставьте диск\"}\nexit 1\n", "Вставьте диск",
       kLimit},
      {"prints garbage", "{\"kind\":\"progress\"}\nnot json\nsleep 20000\n", "Некорректный ответ дисковода: ", kLimit},
  };
  for (const auto& c : cases) {
    DiscRun r = runDiscProcess(Context::Background(), scripted(c.script), c.limit, {}, Request{.action = "scan"});
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_TRUE(r.status.error().Message().starts_with(c.error)) << c.name << ": " << r.status.error().Message();
  }
  // Progress keeps a slow worker alive past the limit. The limit also covers the worker's start,
  // which under Wine on a busy machine can take a few seconds, so it is not tight.
  std::string slow;
  for (int i = 0; i < 5; ++i) slow += "{\"kind\":\"progress\"}\nsleep 900\n";
  slow += "{\"kind\":\"result\",\"digest\":\"ab\"}\nsleep 20000\n";
  int seen = 0;
  DiscRun ok = runDiscProcess(Context::Background(), scripted(slow), 4000ms, [&](const Event&) { ++seen; },
                              Request{.action = "hash"});
  ASSERT_TRUE(ok.status) << ok.status.error().Message();
  EXPECT_EQ(ok.event.digest, "ab");
  EXPECT_EQ(seen, 5);
  EXPECT_TRUE(childrenGone()) << "a worker outlived its result";

  // A worker that ends at once: its progress lines still come before its result.
  std::string quick;
  for (int i = 0; i < 3; ++i) quick += "{\"kind\":\"progress\",\"done\":1,\"total\":1}\n";
  quick += "{\"kind\":\"result\",\"digest\":\"cd\"}\nexit 0\n";
  int quickSeen = 0;
  DiscRun fast = runDiscProcess(
      Context::Background(), scripted(quick), kLimit,
      [&](const Event&) {
        if (quickSeen++ == 0) std::this_thread::sleep_for(200ms);  // the output ends meanwhile
      },
      Request{.action = "hash"});
  ASSERT_TRUE(fast.status) << fast.status.error().Message();
  EXPECT_EQ(fast.event.digest, "cd");
  EXPECT_EQ(quickSeen, 3);
}

TEST_F(WorkerTest, AProcessLeftByTheWorkerDoesNotHoldTheRun) {
  // A process that the worker started keeps a copy of the worker's output after the worker has
  // gone (under Wine, the console host of a worker killed while it was starting it): the output
  // still ends with the worker, and the run with it.
  struct Case {
    std::string name, script, error;
  };
  const Case cases[] = {
      {"ends without a result", "{\"kind\":\"progress\"}\nexit 0\n", "Чтение диска прервано. Повторите проверку"},
      {"stays after its result", "{\"kind\":\"result\",\"error\":\"Вставьте диск\"}\nsleep 20000\n",
       "Вставьте диск"},
  };
  const auto beside = [](const fs::path& exe, const char* suffix) {
    return fs::path(exe.native() + fs::path(suffix).native());
  };
  for (const auto& c : cases) {
    const fs::path holder = scripted("wait\n");
    const fs::path exe = scripted("start " + core::Utf8Of(holder) + "\n" + c.script);
    DiscRun r = runDiscProcess(Context::Background(), exe, kLimit, {}, Request{.action = "scan"});
    // The holder still runs (so the run did not wait for its end); let go, it ends.
    const auto pid = static_cast<std::uint32_t>(std::stoul("0" + test::ReadText(beside(exe, ".started"))));
    auto created = platform::Identity(pid);
    test::WriteText(beside(holder, ".release"), "");
    ASSERT_TRUE(created) << c.name << ": the holder was not there";
    EXPECT_TRUE(test::Eventually([&] { return !platform::Alive(pid, *created); }, 30s)) << c.name;
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error().Message(), c.error) << c.name;
  }
}

TEST_F(WorkerTest, CancellingKillsTheWorker) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  const fs::path exe = scripted("{\"kind\":\"progress\"}\nsleep 20000\n");
  DiscRun r = runDiscProcess(ctx, exe, kLimit, [&](const Event&) { cancel(); }, Request{.action = "copy"});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(ErrorKind::Cancelled));
  EXPECT_TRUE(childrenGone());
}

TEST_F(WorkerTest, ExitsWhenTheParentGoes) {
  // The parent: a program of ours that only waits, on every system; it is ended only once it
  // runs (see running_child.h).
  auto parent = test::StartRunning({.program = scripted("running\nsleep 30000\n"), .workingFolder = dir.Path()});
  ASSERT_TRUE(parent) << parent.error().Detail();
  platform::StartOptions o;
  o.program = worker();
  o.args = {"--disc-worker", std::to_string(parent->Pid()), std::to_string(parent->Created())};
  o.input = platform::StreamMode::Pipe;  // held open: the worker waits for its request
  o.output = platform::StreamMode::Pipe;
  auto w = platform::Start(o);
  ASSERT_TRUE(w);
  // Past the worker's own start-up check, so that its watch is what notices.
  std::this_thread::sleep_for(300ms);
  parent->Kill();
  auto [ctx, cancel] = Context::Background().WithTimeout(10s);
  auto code = w->Wait(ctx);
  ASSERT_TRUE(code) << "the worker outlived its parent";
  EXPECT_EQ(*code, 2);
  EXPECT_EQ(platform::ReadAll(w->Output()).value_or("?"), "");
}

#if defined(_WIN32)
// The worker as the program runs it, over the system's own drives: scripts/wine-run gives its
// Wine prefix a CD-ROM drive K: over a folder ("КТ 2024", serial 5EED1234), which the test fills.
TEST_F(WorkerTest, TheSystemsCDROMDrive) {
  platform::DriveSource& system = platform::SystemDrives();
  if ((system.LogicalDrives() & (1u << ('K' - 'A'))) == 0 || system.Type("K:\\") != platform::DriveType::CDROM)
    GTEST_SKIP() << "no test CD-ROM drive K: (the Wine prefix of scripts/wine-run has one)";
  ::_wputenv_s(L"KESTROVA_TEST_DRIVES", L"");  // the worker then reads the system's drives
  const std::string folder = "Пациент-" + RandomID().substr(0, 8);
  const fs::path onDisc = fs::path(L"K:\\") / core::PathFromUtf8(folder);
  struct removed {
    fs::path p;
    ~removed() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{onDisc};
  const std::string volume = DiscCT("IVANOV^IVAN", 300 * 1024);
  PutFile(onDisc / "CT.dcm", volume);
  PutFile(onDisc / "CT.txt", "[PATIENT]\r\nFAMILYNAME=Иванов\r\nFIRST_NAME=Иван\r\n");

  DiscRun scanned = run(Request{.action = "scan", .drive = "K:\\"});
  ASSERT_TRUE(scanned.status) << scanned.status.error().Message();
  EXPECT_EQ(scanned.event.drive, "K:\\");
  EXPECT_EQ(scanned.event.media, "5EED1234:КТ 2024");
  EXPECT_NE(std::find(scanned.event.drives.begin(), scanned.event.drives.end(), "K:\\"), scanned.event.drives.end());
  const Study* study = nullptr;
  for (const auto& s : scanned.event.studies)
    if (s.dcm == folder + "\\CT.dcm") study = &s;
  ASSERT_NE(study, nullptr);
  EXPECT_EQ(study->name, "Иванов Иван");
  EXPECT_EQ(study->txt, folder + "\\CT.txt");

  Request r{.action = "verify", .drive = "K:\\", .media = scanned.event.media, .study = *study};
  DiscRun verified = run(r);
  ASSERT_TRUE(verified.status) << verified.status.error().Message();
  r.action = "hash";
  DiscRun hashed = run(r);
  ASSERT_TRUE(hashed.status) << hashed.status.error().Message();
  EXPECT_EQ(hashed.event.digest, core::Sha256Hex(volume));
  r.action = "copy";
  const fs::path stage = dir / "tmp" / "disc-k" / "study";
  fs::create_directories(stage);
  r.stage = core::Utf8Of(stage);
  std::vector<Event> progress;
  DiscRun copied = run(r, &progress);
  ASSERT_TRUE(copied.status) << copied.status.error().Message();
  EXPECT_EQ(copied.event.digest, hashed.event.digest);
  EXPECT_EQ(test::ReadText(stage / "CT.dcm"), volume);
  EXPECT_TRUE(fs::exists(stage / "CT.txt"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().done, study->bytes);
}
#endif

}  // namespace
}  // namespace kestrova::optical

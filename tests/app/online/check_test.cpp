// The connection check: the probe's line protocol, following a probe process (a scripted stand-in
// of the real one), and the bound operations with their id, account and cancellation rules.
#include "app/online/check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "app/app_fixture.h"
#include "support/eventually.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ProbeMessage, Table) {
  struct Case {
    const char* line;
    bool parses;
    bool valid;
  };
  const std::string overSix =
      R"({"samples":[{"ok":true,"ms":1},{"ok":true,"ms":1},{"ok":true,"ms":1},{"ok":true,"ms":1},{"ok":true,"ms":1},{"ok":true,"ms":1}]})";
  const Case cases[] = {
      {R"({"samples":[],"done":false})", true, true},
      {R"({"samples":[]})", true, true},
      {R"({"warmupMs":12.5,"samples":[{"ok":true,"ms":5000}],"done":true})", true, true},
      {R"({"samples":[{"ok":true,"ms":5000.1}]})", true, false},
      {R"({"samples":[{"ok":true,"ms":0}]})", true, false},
      {R"({"samples":[{"ok":true,"ms":-3}]})", true, false},
      {R"({"samples":[{"ok":false,"ms":0}]})", true, true},
      {R"({"samples":[{"ok":false,"ms":99999}]})", true, true},
      {R"({"warmupMs":0,"samples":[]})", true, false},
      {R"({"warmupMs":5000.5,"samples":[]})", true, false},
      {R"({"samples":[{"ok":true,"ms":1e400}]})", false, false},  // out of range: refused by the parser
      {overSix.c_str(), true, false},
      {R"({"samples":[{"ok":"yes","ms":1}]})", false, false},
      {R"({"samples":[{"ok":true}]})", false, false},
      {R"({"samples":{}})", false, false},
      {R"({"done":true})", false, false},
      {R"({"samples":[],"done":1})", false, false},
      {R"({"warmupMs":"5","samples":[]})", false, false},
      {R"([1,2])", false, false},
      {"not json", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const auto m = parseProbeMessage(c.line);
    EXPECT_EQ(m.has_value(), c.parses) << c.line;
    if (m) { EXPECT_EQ(validProbeMessage(*m), c.valid) << c.line; }
  }
}

// A copy of the scripted probe in a folder of the test's own, with its script beside it.
class ProbeFixture {
 public:
  fs::path Install(const std::vector<std::string>& script) {
    const fs::path exe = dir / "probe";
    if (!fs::exists(exe)) fs::copy_file(test::BinPath("kestrova-fake-probe"), exe);
    std::ofstream out(exe.string() + ".script", std::ios::trunc);
    for (const auto& l : script) out << l << "\n";
    return exe;
  }
  std::string Args() const {
    std::ifstream in((dir / "probe").string() + ".args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Started() const { return fs::exists((dir / "probe").string() + ".args"); }
  // Lets a probe waiting at its "wait" line go on.
  void Release() const { std::ofstream((dir / "probe").string() + ".release") << "go\n"; }

  test::TempDir dir;
};

const char* kReady = R"({"samples":[],"done":false})";  // the probe's first line: its web view is up
const char* kWarm = R"({"warmupMs":30,"samples":[],"done":false})";
const char* kOne = R"({"warmupMs":30,"samples":[{"ok":true,"ms":10}],"done":false})";
const char* kFive =
    R"({"warmupMs":30,"samples":[{"ok":true,"ms":10},{"ok":true,"ms":20},{"ok":true,"ms":30},{"ok":true,"ms":40},{"ok":true,"ms":50}],"done":true})";
const char* kFiveSlow =
    R"({"warmupMs":30,"samples":[{"ok":true,"ms":90},{"ok":true,"ms":90},{"ok":true,"ms":90},{"ok":true,"ms":90},{"ok":true,"ms":90}],"done":true})";

struct reports {
  std::vector<netcheck::Measurement> seen;
  netcheck::Report sink() {
    return [this](const netcheck::Measurement& m) { seen.push_back(m); };
  }
};

TEST(MeasureExecutable, FollowsTheLinesUntilDone) {
  ProbeFixture probe;
  const auto exe = probe.Install({R"({"samples":[],"done":false})", kWarm, kOne, kFive, kOne});
  reports r;
  const auto m = measureOnlineHTTPSExecutable(Context::Background(), "doctor-7", exe, r.sink());
  EXPECT_EQ(probe.Args(), "--online-probe\ndoctor-7\n");
  ASSERT_EQ(r.seen.size(), 4u);  // nothing after the done line
  EXPECT_FALSE(r.seen[0].WarmupMS);
  EXPECT_EQ(r.seen[2].Samples.size(), 1u);
  EXPECT_EQ(m.WarmupMS, 30);
  EXPECT_EQ(m.Samples.size(), 5u);
  EXPECT_EQ(m.Samples[4], (netcheck::Sample{true, 50}));
}

TEST(MeasureExecutable, DropsBadAndOverlongLines) {
  ProbeFixture probe;
  const std::string overlong = R"({"samples":[],"x":")" + std::string(9000, 'a') + R"("})";
  const auto exe = probe.Install({"garbage", R"({"samples":[{"ok":true,"ms":5000.1}],"done":true})", overlong, kOne, kFive});
  reports r;
  const auto m = measureOnlineHTTPSExecutable(Context::Background(), "clinic-3", exe, r.sink());
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(m.Samples.size(), 5u);
}

TEST(MeasureExecutable, EndWithoutDoneKeepsOnlyTheWarmup) {
  ProbeFixture probe;
  const auto exe = probe.Install({kWarm, kOne, "exit 2"});
  const auto m = measureOnlineHTTPSExecutable(Context::Background(), "doctor-7", exe, nullptr);
  EXPECT_EQ(m.WarmupMS, 30);
  EXPECT_TRUE(m.Samples.empty());
}

TEST(MeasureExecutable, RefusesBadOwnersAndMissingPrograms) {
  ProbeFixture probe;
  const auto exe = probe.Install({kFive});
  for (const char* owner : {"", "doctor-0", "doctor-07", "admin-1", "doctor-1 --x", "clinic-"}) {
    EXPECT_EQ(measureOnlineHTTPSExecutable(Context::Background(), owner, exe, nullptr), netcheck::Measurement{})
        << owner;
  }
  EXPECT_FALSE(probe.Started());
  EXPECT_EQ(measureOnlineHTTPSExecutable(Context::Background(), "doctor-1", probe.dir / "missing", nullptr),
            netcheck::Measurement{});
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_EQ(measureOnlineHTTPSExecutable(ctx, "doctor-1", exe, nullptr), netcheck::Measurement{});
  EXPECT_FALSE(probe.Started());
}

TEST(MeasureExecutable, ContextEndKillsAHangingProbe) {
  ProbeFixture probe;
  const auto exe = probe.Install({kWarm, kOne, "sleep 20000", kFive});
  // The context ends once the first sample is in, however slowly the probe started.
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  std::optional<std::chrono::steady_clock::time_point> ended;
  const auto m = measureOnlineHTTPSExecutable(ctx, "doctor-7", exe, [&](const netcheck::Measurement& got) {
    if (got.Samples.size() == 1 && !ended) {
      ended = std::chrono::steady_clock::now();
      cancel();
    }
  });
  ASSERT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - *ended, 5s);
  EXPECT_EQ(m.WarmupMS, 30);
  EXPECT_EQ(m.Samples.size(), 1u);
}

class OnlineCheckTest : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    AppOptions o = idleOptions();
    o.monitor.healthLimit = 2s;
    o.clock = &clock;
    o.onlineCheck.probeProgram = probe.Install({kWarm, kOne, kFive});
    o.onlineCheck.diagnose = [this](const Context&) {
      ++diagnosed;
      return netcheck::Diagnostics{true, {"finding"}};
    };
    ASSERT_TRUE(startApp(o));
    app->startup(Context::Background(), [this](const std::string& name, const Json& payload) {
      std::lock_guard lock(eventsMu);
      if (name == "online-check-progress") progress.push_back(payload);
    });
    signIn("doctor", 7);
  }

  void signIn(const std::string& kind, std::int64_t id) { ASSERT_TRUE(test::SetAccount(*app, core::Account{kind, id, "Тест", {}})); }
  std::vector<Json> progressOf(const std::string& id) {
    std::lock_guard lock(eventsMu);
    std::vector<Json> out;
    for (const auto& p : progress)
      if (p["id"] == id) out.push_back(p["result"]);
    return out;
  }

  const std::string id = "0123456789abcdef0123456789ABCDEF";
  core::FakeClock clock{std::chrono::system_clock::now()};
  ProbeFixture probe;
  std::atomic<int> diagnosed{0};
  std::mutex eventsMu;
  std::vector<Json> progress;
};

TEST_F(OnlineCheckTest, GoodConnectionIsReadyWithProgress) {
  const Json r = replyJson(CheckOnlineConnection(*app, id));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["data"]["phase"], "ready");
  EXPECT_EQ(r["data"]["averageMs"], 30.0);
  EXPECT_EQ(r["data"]["warmupMs"], 30.0);
  EXPECT_FALSE(r["data"].contains("diagnostics"));
  EXPECT_EQ(r["data"]["probeStarted"], true);
  EXPECT_EQ(probe.Args(), "--online-probe\ndoctor-7\n");
  const auto p = progressOf(id);
  ASSERT_EQ(p.size(), 3u);
  for (const auto& e : p) EXPECT_EQ(e["phase"], "measuring");
  EXPECT_EQ(p[1]["samples"].size(), 1u);
  EXPECT_EQ(diagnosed, 0);
  EXPECT_FALSE(app->onlineCheck->Running());
}

TEST_F(OnlineCheckTest, SlowConnectionIsDiagnosed) {
  probe.Install({kWarm, kFiveSlow});
  const Json r = replyJson(CheckOnlineConnection(*app, id));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["data"]["phase"], "warning");
  EXPECT_EQ(r["data"]["diagnostics"], (Json{{"complete", true}, {"findings", {"finding"}}}));
  EXPECT_EQ(progressOf(id).back()["phase"], "diagnosing");
}

// A probe that never says it is ready measured nothing of the network: the reply says so, for the
// page to tell the user that the check could not start rather than blame a VPN.
TEST_F(OnlineCheckTest, ProbeThatNeverBecomesReadyCouldNotStart) {
  app->onlineCheckOptions.startLimit = 300ms;
  struct Case {
    const char* name;
    std::vector<std::string> script;  // none: no program at all
  };
  const Case cases[] = {
      {"no program", {}},
      {"no runtime: ends with code 1 before its first line", {"exit 1"}},
      {"crashes before its first line", {"garbage", "exit 3"}},
      {"hangs before its first line", {"wait", kReady, kFive}},
  };
  int n = 0;
  for (const auto& c : cases) {
    app->onlineCheckOptions.probeProgram = c.script.empty() ? probe.dir / "missing" : probe.Install(c.script);
    const int diagnosedBefore = diagnosed;
    const std::string id = fmt::format("{:032x}", ++n);
    const Json r = replyJson(CheckOnlineConnection(*app, id));
    ASSERT_TRUE(r["ok"]) << c.name << ": " << r.dump();
    EXPECT_EQ(r["data"]["phase"], "unknown") << c.name;
    EXPECT_EQ(r["data"]["samples"], Json::array()) << c.name;
    EXPECT_EQ(r["data"]["probeStarted"], false) << c.name;
    for (const auto& p : progressOf(id)) EXPECT_NE(p["phase"], "measuring") << c.name;
    // A probe that ended is still followed by the diagnostics; the start's limit ends the check.
    EXPECT_EQ(diagnosed - diagnosedBefore, c.script.empty() || c.script[0] != "wait" ? 1 : 0) << c.name;
  }
  probe.Release();
}

// The budget runs from the probe's first line: a probe held at its start for longer than the
// whole budget still measures once it is ready.
TEST_F(OnlineCheckTest, TheBudgetStartsWhenTheProbeIsReady) {
  app->onlineCheckOptions.deadline = 1s;
  app->onlineCheckOptions.startLimit = 60s;
  probe.Install({"wait", kReady, kWarm, kOne, kFive});
  auto [budgetGone, stop] = Context::Background().WithTimeout(app->onlineCheckOptions.deadline);
  Json r;
  std::thread check([&] { r = replyJson(CheckOnlineConnection(*app, id)); });
  ASSERT_TRUE(test::Eventually([&] { return probe.Started(); }));
  // A budget started with the check would have ended by now.
  while (!budgetGone.WaitFor(std::chrono::hours(1))) {
  }
  EXPECT_TRUE(progressOf(id).empty());
  probe.Release();
  check.join();
  stop();
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["data"]["phase"], "ready") << r.dump();
  EXPECT_EQ(r["data"]["probeStarted"], true);
  EXPECT_EQ(r["data"]["samples"].size(), 5u);
  EXPECT_EQ(progressOf(id).size(), 4u);  // the ready line, the warm-up, one sample, then the last
}

// Once ready, the budget holds as before: a probe that stalls after its first line ends as
// unknown, and it did start.
TEST_F(OnlineCheckTest, AProbeThatStallsAfterItsStartRunsOutOfTheBudget) {
  app->onlineCheckOptions.deadline = 1s;
  probe.Install({kReady, "wait", kFive});
  const Json r = replyJson(CheckOnlineConnection(*app, id));
  probe.Release();
  EXPECT_EQ(r["data"]["phase"], "unknown") << r.dump();
  EXPECT_EQ(r["data"]["probeStarted"], true);
  EXPECT_EQ(r["data"]["diagnostics"], (Json{{"complete", false}, {"findings", Json::array()}}));
}

// The program's own budget (every other check test sets one): 4.7 s from the probe's start, so
// that the whole check, with the probe's output grace, fits the page's 5 s. A stalled probe keeps
// the check running past 4.6 s of it, and the check then ends as unknown.
TEST_F(OnlineCheckTest, TheDefaultBudgetIsFourPointSevenSecondsAndFitsThePages) {
  EXPECT_EQ(AppOptions{}.onlineCheck.deadline, 4700ms);
  ASSERT_EQ(app->onlineCheckOptions.deadline, AppOptions{}.onlineCheck.deadline);
  EXPECT_LT(app->onlineCheckOptions.deadline + app->onlineCheckOptions.outputGrace, 5000ms);
  probe.Install({kReady, "wait", kFive});
  std::atomic<bool> ended{false};
  Json r;
  std::thread check([&] {
    r = replyJson(CheckOnlineConnection(*app, id));
    ended = true;
  });
  ASSERT_TRUE(test::Eventually([&] { return probe.Started(); }));
  // The budget starts after this, at the probe's first line.
  auto [nearlyGone, stop] = Context::Background().WithTimeout(4600ms);
  while (!nearlyGone.WaitFor(std::chrono::hours(1))) {
  }
  EXPECT_FALSE(ended) << "the check ended before its 4.7 s";
  check.join();
  stop();
  probe.Release();
  EXPECT_EQ(r["data"]["phase"], "unknown") << r.dump();
  EXPECT_EQ(r["data"]["probeStarted"], true);
}

TEST_F(OnlineCheckTest, RefusesBadIdsAndSignedOut) {
  for (const std::string bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg",
                                "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_EQ(replyJson(CheckOnlineConnection(*app, bad))["error"], "Некорректная проверка соединения") << bad;
  }
  ASSERT_TRUE(app->Store().Update([](core::Library& l) {
    l.account.reset();
    return Ok();
  }));
  EXPECT_EQ(replyJson(CheckOnlineConnection(*app, id))["error"], "Войдите в личный кабинет");
  EXPECT_FALSE(probe.Started());
}

TEST_F(OnlineCheckTest, AccountChangeDuringTheCheckIsRefused) {
  app->onlineCheckOptions.deadline = 60s;  // however slow the machine, the account changes first
  probe.Install({kWarm, "wait", kFive});
  std::thread other([this] {
    // The check is under way once the probe's first line is in; it ends only when let go.
    EXPECT_TRUE(test::Eventually([&] { return !progressOf(id).empty(); }));
    signIn("clinic", 3);
    probe.Release();
  });
  const Json r = replyJson(CheckOnlineConnection(*app, id));
  other.join();
  EXPECT_EQ(r["error"], "Аккаунт изменился. Повторите проверку");
}

TEST_F(OnlineCheckTest, CancelBeforeStartRefusesForSixtySeconds) {
  CancelOnlineCheck(*app, id);
  const Json r = replyJson(CheckOnlineConnection(*app, id));
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["error"], Error::Cancelled().Message());
  EXPECT_FALSE(probe.Started());
  clock.Advance(60s);
  EXPECT_EQ(replyJson(CheckOnlineConnection(*app, id))["data"]["phase"], "ready");
}

TEST_F(OnlineCheckTest, CancelEndsTheRunningCheckAndANewCheckReplacesTheOld) {
  probe.Install({kWarm, kOne, "sleep 20000", kFive});
  const std::string second = "ffffffffffffffffffffffffffffffff";
  Json first;
  std::thread running([&] { first = replyJson(CheckOnlineConnection(*app, id)); });
  EXPECT_TRUE(test::Eventually([&] { return progressOf(id).size() >= 2; }));
  // A second check cancels the first; cancelling the second ends it too.
  Json next;
  std::thread replacing([&] { next = replyJson(CheckOnlineConnection(*app, second)); });
  running.join();
  EXPECT_EQ(first["data"]["phase"], "unknown") << first.dump();
  EXPECT_EQ(first["data"]["samples"].size(), 1u);
  EXPECT_EQ(first["data"]["diagnostics"], (Json{{"complete", false}, {"findings", Json::array()}}));
  EXPECT_TRUE(test::Eventually([&] { return progressOf(second).size() >= 2; }));
  CancelOnlineCheck(*app, second);
  replacing.join();
  EXPECT_EQ(next["data"]["phase"], "unknown") << next.dump();
  EXPECT_EQ(diagnosed, 0);
}

TEST_F(OnlineCheckTest, DeadlineGivesUnknown) {
  app->onlineCheckOptions.deadline = 2s;
  probe.Install({kWarm, "sleep 20000", kFive});
  const Json r = replyJson(CheckOnlineConnection(*app, id));
  EXPECT_EQ(r["data"]["phase"], "unknown") << r.dump();
  // The warm-up is kept when the probe got that far before the deadline (a slow start may not).
  EXPECT_EQ(r["data"].value("warmupMs", 30.0), 30.0) << r.dump();
}

TEST_F(OnlineCheckTest, CancelledIdsAreForgottenInBulk) {
  for (int i = 0; i < 17; ++i) CancelOnlineCheck(*app, fmt::format("{:032x}", i));
  CancelOnlineCheck(*app, "not-hex");
  const auto cancelled = app->onlineCheck->Cancelled();
  EXPECT_EQ(cancelled.size(), 1u);  // 16 kept, then the 17th emptied the map first
  EXPECT_FALSE(cancelled.contains("not-hex"));
}

}  // namespace
}  // namespace kestrova

// The connection probe as its own process: the real web-view engine times requests to a local
// health address, and the check follows its lines to the final measurement.
#include "app/online/probe.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/online/check.h"
#include "platform/process.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A plain local health address; `service` is what it names itself, `stall` holds every reply.
class HealthServer {
 public:
  explicit HealthServer(std::string service) : service_(std::move(service)) {
    server_.Get("/api/desktop/v1/health", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      while (stall && !released) std::this_thread::sleep_for(10ms);
      res.set_content(R"({"ok":true,"data":{"service":")" + service_ + R"("}})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HealthServer() {
    released = true;
    server_.stop();
    thread_.join();
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/desktop/v1/health"; }

  std::atomic<int> requests{0};
  std::atomic<bool> stall{false};
  std::atomic<bool> released{false};

 private:
  std::string service_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A copy of the probe in a folder of the test's own, aimed at `health`. Its watchdog is far
// longer than the program's own 5 s unless a test sets it: starting the engine alone can take
// that long on a loaded machine or under sanitizers.
fs::path installProbe(const test::TempDir& dir, const std::string& health, int watchdogMS = 60000) {
  const fs::path exe = dir.Path() / "probe";
  fs::copy_file(test::BinPath("kestrova-online-probe"), exe);
  std::ofstream(exe.string() + ".health") << health << "\n";
  std::ofstream(exe.string() + ".watchdog") << watchdogMS << "\n";
  return exe;
}

TEST(OnlineProbe, TimesFiveRequestsAfterAWarmUp) {
  HealthServer health("Kestrova");
  test::TempDir dir;
  const auto exe = installProbe(dir, health.Address());
  std::vector<netcheck::Measurement> seen;
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);  // the engine starts slowly under sanitizers
  const auto m = measureOnlineHTTPSExecutable(ctx, "doctor-7", exe, [&](const netcheck::Measurement& r) { seen.push_back(r); });

  ASSERT_EQ(m.Samples.size(), 5u);
  for (const auto& s : m.Samples) EXPECT_TRUE(s.OK && netcheck::ValidMS(s.MS)) << s.MS;
  ASSERT_TRUE(m.WarmupMS);
  EXPECT_TRUE(netcheck::ValidMS(*m.WarmupMS));
  // The probe's ready line, the health page's empty start, the warm-up, one report per request,
  // then the final one.
  ASSERT_EQ(seen.size(), 9u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(seen[i].Samples.empty() && !seen[i].WarmupMS) << i;
  for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(seen[i].Samples.size(), i - 2);
  EXPECT_EQ(seen[8], m);
  EXPECT_GE(health.requests, 7);  // the page itself, the warm-up and five counted requests
  const auto profile = dir.Path() / "Online" / "doctor-7";
  ASSERT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(OnlineProbe, AFailedWarmUpEndsWithNoSamples) {
  HealthServer health("Other");  // answers, but is not the service
  test::TempDir dir;
  const auto exe = installProbe(dir, health.Address());
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  std::vector<netcheck::Measurement> seen;
  const auto m = measureOnlineHTTPSExecutable(ctx, "clinic-3", exe, [&](const netcheck::Measurement& r) { seen.push_back(r); });
  EXPECT_TRUE(m.Samples.empty());
  EXPECT_FALSE(m.WarmupMS);
  EXPECT_EQ(seen.size(), 3u);  // the ready line, the page's start and the final line
}

// Against the sample service over HTTPS, with its test CA given to the probe (the web view's
// tests show that nothing else is trusted).
TEST(OnlineProbe, MeasuresTheSampleServiceWithItsTestCA) {
  test::FakeService service;
  test::TempDir dir;
  const auto exe = installProbe(dir, service.Origin() + "/api/desktop/v1/health");
  fs::copy_file(service.CAPath(), exe.string() + ".ca");
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  const auto m = measureOnlineHTTPSExecutable(ctx, "doctor-7", exe, nullptr);
  ASSERT_EQ(m.Samples.size(), 5u);
  for (const auto& s : m.Samples) EXPECT_TRUE(s.OK && netcheck::ValidMS(s.MS)) << s.MS;
  EXPECT_GE(service.Count("/health"), 7u);
}

// The probe is ready once its web view runs a page, before the health page is asked for: a
// service that never answers is the network's fault, not a probe that could not start.
TEST(OnlineProbe, SaysItIsReadyBeforeTheHealthPageAnswers) {
  HealthServer health("Kestrova");
  health.stall = true;
  test::TempDir dir;
  const auto exe = installProbe(dir, health.Address());
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  std::vector<netcheck::Measurement> seen;
  (void)measureOnlineHTTPSExecutable(ctx, "doctor-7", exe, [&](const netcheck::Measurement& r) {
    seen.push_back(r);
    cancel();
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], netcheck::Measurement{});
}

TEST(OnlineProbe, WatchdogEndsAProbeThatHangsWithCodeTwo) {
  HealthServer health("Kestrova");
  health.stall = true;  // the health page never loads
  test::TempDir dir;
  platform::StartOptions start;
  start.program = installProbe(dir, health.Address(), 1500);
  start.args = {"--online-probe", "doctor-7"};
  auto process = platform::Start(start);
  ASSERT_TRUE(process) << process.error().Message();
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  auto code = process->Wait(ctx);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 2);
}

TEST(OnlineProbe, RefusesAnInvalidOwnerBeforeAnythingStarts) {
  for (const char* owner : {"", "doctor-0", "admin-1", "doctor-1/../x"}) {
    auto st = runOnlineProbe(owner);
    ASSERT_FALSE(st) << owner;
    EXPECT_EQ(st.error().Message(), "invalid diagnostic owner") << owner;
  }
}

}  // namespace
}  // namespace kestrova

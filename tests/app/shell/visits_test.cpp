// Visit reporting against the fake service with a clock moved by hand.
#include "app/shell/visits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::Fault;
namespace fs = std::filesystem;

constexpr const char* kDevice = "00112233445566778899aabbccddeeff";
constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Each test talks to the fake service through a real client signed in as the doctor. The journal
// lies in the test's own temporary folder, so a second make() within a test plays the next start
// of the program: the new tracker takes over what the earlier one left on disk.
class VisitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.AddSampleData();
    client = std::make_unique<client::Client>(
        client::ClientOptions{.origin = service.Origin(), .caFile = service.CAPath().string()});
    ASSERT_TRUE(client->Login(Context::Background(), "doctor", "doctor", "doctor-pass", kDevice));
    // Drops the requests made by the login, so that the exact counts in the tests, such as those
    // of /health, start from zero.
    service.ClearLog();
  }

  // The hooks capture the fixture and the transport uses its client, so a tracker must not outlive
  // the test body.
  std::unique_ptr<visitTracker> make() {
    VisitOptions o;
    o.now = [this] { return clock.Now(); };
    // A back-off without chance, so that due times can be checked to the second: 5 s per attempt,
    // or the service's retry-after if that is longer. One attempt with 600 gives 600 s, one with 0
    // gives 5 s.
    o.delay = [](int attempts, std::int64_t retryAfter) {
      return std::max<std::chrono::milliseconds>(std::chrono::seconds(5 * attempts), std::chrono::seconds(retryAfter));
    };
    // Still writes the real file. The request count is taken before the write, which lets a test
    // prove the order of journal and request.
    o.write = [this](const fs::path& p, std::string_view bytes) {
      // What the service had seen when the journal was written.
      writes.push_back({std::string(bytes), service.Count("/auth/visit", "POST")});
      return core::AtomicWrite(p, bytes);
    };
    return newVisitTracker(journal(), "0.1.0", ClientVisitTransport(*client), o);
  }

  fs::path journal() const { return dir / kVisitJournalFile; }
  Json journalJson() const { return Json::parse(core::ReadFile(journal()).value()); }

  struct Write {
    std::string bytes;
    std::size_t sentBefore;
  };
  test::TempDir dir;
  test::FakeService service;
  std::unique_ptr<client::Client> client;
  core::FakeClock clock{core::TimePoint{} + std::chrono::hours(24 * 365 * 56)};
  std::vector<Write> writes;
};

TEST_F(VisitsTest, PasswordVisitIsJournaledBeforeItIsSent) {
  auto t = make();
  t->password("doctor", 17, kDevice);
  t->step();
  // One write puts the event into the journal, the other takes it out after the acknowledgement.
  // The first has to come while the service has seen nothing, or a crash between the two would
  // lose the visit.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].sentBefore, 0u);
  const Json first = Json::parse(writes[0].bytes);
  EXPECT_EQ(first["schema"], 1);
  ASSERT_EQ(first["events"].size(), 1u);
  const Json& e = first["events"][0];
  EXPECT_EQ(e["actor"], Json({{"kind", "doctor"}, {"accountId", 17}, {"device", kDevice}}));
  EXPECT_EQ(e["event"]["mode"], "password");
  EXPECT_EQ(e["event"]["appVersion"], "0.1.0");
  EXPECT_EQ(e["attempts"], 0);
  // The zero time makes a new event due at once, which is why the single step above already sent
  // it.
  EXPECT_EQ(e["nextAttempt"], "0001-01-01T00:00:00Z");
  auto sent = service.Requests("/auth/visit", "POST");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["visitId"], e["event"]["visitId"]);
  // Acknowledged: the journal is empty again, and one event per occasion.
  EXPECT_EQ(journalJson()["events"], Json::array());
  t->step();
  EXPECT_EQ(service.Count("/auth/visit", "POST"), 1u);
}

TEST_F(VisitsTest, RememberedStartWaitsForConfirmation) {
  auto t = make();
  // An armed visit is held back until confirm() brings the same ticket and the same actor; step()
  // alone does not send it.
  t->arm("doctor", 17, kDevice);
  const auto ticket = t->ticket();
  t->step();
  EXPECT_EQ(service.Count("/auth/visit"), 0u);
  t->confirm(ticket + 1, "doctor", 17, kDevice);  // a stale ticket
  t->confirm(ticket, "clinic", 5, kDevice);       // another actor
  t->step();
  EXPECT_EQ(service.Count("/auth/visit"), 0u);
  // The two refused confirmations did not use up the armed visit, so the right one still releases
  // it.
  t->confirm(ticket, "doctor", 17, kDevice);
  t->step();
  auto sent = service.Requests("/auth/visit", "POST");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["mode"], "remember");
}

TEST_F(VisitsTest, OutcomesOfASend) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::optional<Json> reply;
    bool kept;
    // 5 s is what make()'s delay gives for the first attempt; the 503 case carries its own 600 s
    // instead.
    std::chrono::seconds wait;  // before it is sent again
    // False where the entry is kept but not sent again even once its time has come, as after a
    // 401.
    bool confirmedAfter;
  };
  // Final answers drop the event, the others keep it for a retry. The last case shows that a
  // successful status is not enough: the reply names visit X, not the one sent, so the event
  // counts as undelivered and waits 5 s.
  const Case cases[] = {
      {"422 is final", Fault::Status("/auth/visit", 422, "Некорректный визит", "invalid"), {}, false, 0s, true},
      {"409 is final", Fault::Status("/auth/visit", 409, "Конфликт", "conflict"), {}, false, 0s, true},
      {"503 waits its retry-after",
       Fault::Status("/auth/visit", 503, "Идут работы", "maintenance", 600), {}, true, 600s, true},
      {"500 backs off", Fault::Status("/auth/visit", 500, "Ошибка", "internal"), {}, true, 5s, true},
      {"401 pauses", Fault::Status("/auth/visit", 401, "Доступ отозван", "account_revoked"), {}, true, 5s, false},
      {"acknowledgement of another visit",
       {},
       Json::parse(R"({"visitId":"X","loginCounted":false,"reason":"counted"})"),
       true,
       5s,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Without this the new tracker would load the entry kept by the case before, and the counts of
    // one request and one entry would be wrong.
    fs::remove(journal(), ec);
    service.ClearFaults();
    service.ClearLog();
    auto t = make();
    t->password("doctor", 17, kDevice);
    if (c.fault) service.AddFault(*c.fault);
    if (c.reply) service.SetReply("POST", "/auth/visit", *c.reply);
    t->step();
    EXPECT_EQ(service.Count("/auth/visit", "POST"), 1u);
    auto left = t->pending();
    ASSERT_EQ(left.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(journalJson()["events"].size(), left.size());
    // A dropped event has nothing to retry, and its wait of 0 s would move the clock back by a
    // second below.
    if (!c.kept) continue;
    EXPECT_EQ(left[0].attempts, 1);
    // Not yet due just before the back-off ends.
    clock.Advance(c.wait - 1s);
    t->step();
    EXPECT_EQ(service.Count("/auth/visit", "POST"), 1u);
    // Lands exactly on the due time: an entry is due when the clock reaches it, not only once it
    // has passed.
    clock.Advance(1s);
    t->step();
    EXPECT_EQ(service.Count("/auth/visit", "POST"), c.confirmedAfter ? 2u : 1u);
  }
}

TEST_F(VisitsTest, A404AsksForTheFeatureAgain) {
  auto t = make();
  t->password("doctor", 17, kDevice);
  service.AddFault(Fault::Status("/auth/visit", 404, "Не найдено", "not_found"));
  t->step();
  EXPECT_EQ(service.Count("/health"), 1u);
  service.SetVisitFeature(false);
  // Longer than the 5 s a first failure waits, so it is the feature now switched off, not the
  // back-off, that keeps the entry from being posted again. The entry stays in the journal.
  clock.Advance(10s);
  t->step();
  EXPECT_EQ(service.Count("/health"), 2u);
  EXPECT_EQ(service.Count("/auth/visit"), 1u);
  EXPECT_EQ(t->pending().size(), 1u);
}

TEST_F(VisitsTest, UntrustedJournalDisablesReportingAndStaysUnchanged) {
  // An entry that would be accepted with a fresh id and few attempts, so that each case below
  // breaks one rule only.
  auto entry = [](const std::string& id, int attempts) {
    return Json{{"actor", {{"kind", "doctor"}, {"accountId", 17}, {"device", kDevice}}},
                {"event", {{"visitId", id}, {"mode", "password"}, {"appVersion", "0.1.0"}}},
                {"attempts", attempts},
                {"nextAttempt", "0001-01-01T00:00:00Z"}};
  };
  Json many = Json::array();
  // The ids differ, 255 giving thirty zeros and ff, and the whole text stays below 2 MiB. Only the
  // number of events can therefore be the reason for refusal.
  for (int i = 0; i < 4097; ++i) many.push_back(entry(fmt::format("{:032x}", i), 0));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The last case is well-formed JSON as well, since spaces may follow the value; its length alone
  // rules it out.
  const Case cases[] = {
      {"duplicate id", Json{{"schema", 1}, {"events", {entry(kID, 0), entry(kID, 1)}}}.dump()},
      {"attempts 33", Json{{"schema", 1}, {"events", {entry(kID, 33)}}}.dump()},
      {"4097 events", Json{{"schema", 1}, {"events", many}}.dump()},
      {"schema 2", Json{{"schema", 2}, {"events", Json::array()}}.dump()},
      {"bad actor", Json{{"schema", 1}, {"events", {[&] {
                                                      Json e = entry(kID, 0);
                                                      e["actor"]["accountId"] = 0;
                                                      return e;
                                                    }()}}}
                        .dump()},
      {"not JSON", "{\"schema\":1,"},
      {"over 2 MiB", Json{{"schema", 1}, {"events", Json::array()}}.dump() + std::string(2 * 1024 * 1024, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::AtomicWrite(journal(), c.bytes));
    service.ClearLog();
    auto t = make();
    EXPECT_TRUE(t->disabled());
    t->password("doctor", 17, kDevice);
    t->step();
    EXPECT_EQ(service.Count("/auth/visit"), 0u);
    // Neither password() nor step() may write over a journal that was refused, so the bytes must
    // match exactly.
    EXPECT_EQ(core::ReadFile(journal()).value(), c.bytes);
  }
  // A valid journal of the same shape is taken and delivered.
  ASSERT_TRUE(core::AtomicWrite(journal(), Json{{"schema", 1}, {"events", {entry(kID, 3)}}}.dump()));
  auto t = make();
  EXPECT_FALSE(t->disabled());
  t->password("doctor", 17, kDevice);
  t->step();
  // The entry read from the journal goes out ahead of the visit added after it.
  EXPECT_EQ(Json::parse(service.Requests("/auth/visit", "POST").at(0).body)["visitId"], kID);
}

TEST_F(VisitsTest, EntriesOfAnotherActorWaitAndAFailedWriteSendsNothing) {
  {
    auto t = make();
    t->password("clinic", 5, kDevice);  // the client holds the doctor: the account changed
    t->step();
    EXPECT_EQ(t->pending().size(), 1u);
    EXPECT_EQ(service.Count("/auth/visit"), 0u);
  }
  // The clinic's visit comes back from the journal of the tracker above, without a new call for
  // it.
  auto t = make();
  ASSERT_EQ(t->pending().size(), 1u);
  t->password("doctor", 17, kDevice);
  t->step();  // the doctor's own visit; the clinic's waits
  auto left = t->pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].actor.kind, "clinic");

  VisitOptions o;
  o.now = [this] { return clock.Now(); };
  // Every write fails, so the visit never reaches the disk. It is then not sent either, but stays
  // in memory, and the failed step counts as an attempt.
  o.write = [](const fs::path&, std::string_view) -> Status { return Fail(Error("Диск полон")); };
  auto failing = newVisitTracker(dir / "other.json", "0.1.0", ClientVisitTransport(*client), o);
  service.ClearLog();
  failing->password("doctor", 17, kDevice);
  failing->step();
  EXPECT_EQ(service.Count("/auth/visit"), 0u);
  ASSERT_EQ(failing->pending().size(), 1u);
  EXPECT_EQ(failing->pending()[0].attempts, 1);
}

TEST(VisitRetryDelay, DoublesUpToFiveMinutesWithAFifthExtra) {
  struct Case {
    int attempts;
    std::int64_t retryAfter;
    std::chrono::milliseconds low;
  };
  // The base is 5 s doubled per further attempt: the third gives 20 s, and the seventh would give
  // 320 s but is held at 300 s. Zero attempts count as one. A longer retry-after replaces the
  // base, a negative one is ignored, and a huge one is cut to 31,536,000 s, which is 365 days.
  const Case cases[] = {{0, 0, 5s}, {1, 0, 5s}, {2, 0, 10s}, {3, 0, 20s}, {7, 0, 300s}, {8, 0, 300s},
                        {32, 0, 300s}, {1, 600, 600s}, {1, -5, 5s}, {1, 40'000'000, 31'536'000s}};
  for (const auto& c : cases) {
    // The extra is random, so one draw proves little. For a base of 5 s each of the twenty must
    // lie between 5000 and 6000 ms.
    for (int i = 0; i < 20; ++i) {
      const auto d = visitRetryDelay(c.attempts, c.retryAfter);
      const auto high = c.retryAfter > 0 && std::chrono::seconds(c.retryAfter) > c.low * 6 / 5 ? c.low : c.low * 6 / 5;
      EXPECT_GE(d, c.low) << c.attempts;
      EXPECT_LE(d, std::max(high, c.low * 6 / 5)) << c.attempts;
    }
  }
}

}  // namespace
}  // namespace kestrova

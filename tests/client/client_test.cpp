/*
 * Checks the service client against a local HTTPS service that logs each request and can be told
 * to fail. A test usually signs in, which clears the log, then changes the client's tokens or adds
 * a fault, makes a call, and compares both the result and the logged requests. Token state is the
 * common thread: a call may refresh first, or refresh and repeat after a 401, and parallel callers
 * must share one refresh. The later tests cover downloads, where the reply and its bytes go to a
 * handler and an HTTP error status is not itself a failure.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "support/fake_service.h"

namespace kestrova::client {
namespace {

using test::FakeService;
using test::Fault;

// Failures without any reply start with this text and go on with the cause.
constexpr std::string_view kNoConnection = "Нет связи с сервером: ";

// The service belongs to the fixture and the clients are locals of the tests, so each client is
// gone before the service it talks to.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.AddSampleData(); }

  // Gives a signed-out client that trusts the service's own CA. Another caFile makes the TLS
  // handshake fail, which is how the refusal of a foreign certificate is tested.
  std::unique_ptr<Client> newClient(SaveFunc save = {}, const std::string& caFile = {}) {
    ClientOptions o;
    o.origin = fake.Origin();
    o.caFile = caFile.empty() ? fake.CAPath().string() : caFile;
    o.save = std::move(save);
    return std::make_unique<Client>(std::move(o));
  }

  // A client signed in as the sample doctor, with the log cleared.
  std::unique_ptr<Client> signedIn(SaveFunc save = {}) {
    // Signs in through a real login, so a save function passed here has already been called once
    // when the test begins.
    auto c = newClient(std::move(save));
    auto account = c->Login(Context::Background(), "doctor", "doctor", "doctor-pass", "dev");
    // EXPECT instead of ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(account.has_value()) << account.error().Detail();
    // Tests count requests from zero; without this the login would be among them.
    fake.ClearLog();
    return c;
  }

  // Whole seconds since the Unix epoch, the unit in which Tokens::expires is compared.
  static std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  FakeService fake;
};

// Returns an empty error instead of dereferencing null, so a missing APIError fails the test
// without crashing it. The reference may point into `e`, so the error must outlive its use.
const APIError& apiOf(const Error& e) {
  static const APIError none{};
  const APIError* api = e.FindAPIError();
  EXPECT_NE(api, nullptr) << e.Detail();
  return api ? *api : none;
}

TEST_F(ClientTest, LoginHoldsTokensAndSavesThem) {
  int saves = 0;
  Tokens saved;
  auto c = newClient([&](const Tokens& t) {
    ++saves;
    saved = t;
    return Ok();
  });
  auto account = c->Login(Context::Background(), "doctor", "doctor", "doctor-pass", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(account.has_value()) << account.error().Detail();
  EXPECT_EQ(account->Key(), "doctor-17");
  EXPECT_EQ(saves, 1);
  // What was saved has to equal what the client holds, or a restart would restore other tokens
  // than those in use.
  EXPECT_EQ(saved, c->Snapshot());
  EXPECT_FALSE(saved.refresh.empty());

  auto logins = fake.Requests("/auth/login", "POST");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(Json::parse(logins[0].body),
            Json::parse(R"({"kind":"doctor","login":"doctor","password":"doctor-pass","device":"0123456789abcdef0123456789abcdef"})"));
  EXPECT_EQ(logins[0].Header("User-Agent"), "Kestrova/0.1 Windows");
  EXPECT_EQ(logins[0].Header("Accept"), "application/json");
  EXPECT_EQ(logins[0].Header("Content-Type"), "application/json; charset=utf-8");
  // A login carries no token in either header, as there is none yet.
  EXPECT_EQ(logins[0].Header("Authorization"), "");
  EXPECT_EQ(logins[0].Header("X-Kestrova-Authorization"), "");
}

TEST_F(ClientTest, LoginFailures) {
  auto c = newClient();
  auto wrong = c->Login(Context::Background(), "doctor", "doctor", "nope", "dev");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "Неверный логин или пароль");
  EXPECT_EQ(apiOf(wrong.error()).status, 401);
  // A refused login leaves the client signed out.
  EXPECT_TRUE(c->Snapshot().refresh.empty());

  // A failing save is the answer, but the tokens stay held.
  auto saving = newClient([](const Tokens&) { return Status(Fail(Error("Не удалось сохранить вход"))); });
  auto r = saving->Login(Context::Background(), "clinic", "clinic", "clinic-pass", "dev");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Не удалось сохранить вход");
  EXPECT_EQ(saving->Snapshot().account.Key(), "clinic-5");
  EXPECT_FALSE(saving->Snapshot().refresh.empty());
}

// The same bearer token goes into the standard header and the service's own one, and both are
// compared with the token the client holds.
TEST_F(ClientTest, RequestCarriesTheTokenInBothHeaders) {
  auto c = signedIn();
  auto data = c->Request(Context::Background(), "GET", "/records/1001");
  ASSERT_TRUE(data.has_value()) << data.error().Detail();
  EXPECT_EQ((*data)["id"], 1001);
  auto reqs = fake.Requests("/records/1001");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string want = "Bearer " + c->Snapshot().access;
  EXPECT_EQ(reqs[0].Header("Authorization"), want);
  EXPECT_EQ(reqs[0].Header("X-Kestrova-Authorization"), want);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Kestrova/0.1 Windows");
  // Without a body value there is no body and no content type.
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");
}

TEST_F(ClientTest, BodiesAreEncodedAsJson) {
  auto c = signedIn();
  // The page's GET carries its body too.
  ASSERT_TRUE(c->Request(Context::Background(), "GET", "/profile", Json::object()).has_value());
  // An empty object is a body of two bytes, "{}", and a JSON null is a body of four, "null". Both
  // differ from giving no body argument, which sends neither content nor a content type.
  ASSERT_TRUE(c->Request(Context::Background(), "POST", "/actions", Json::object()).has_value());
  ASSERT_TRUE(c->Request(Context::Background(), "POST", "/actions", Json(nullptr)).has_value());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "2");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[2].body, "null");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json; charset=utf-8");
}

// The client itself answers with a 401 APIError, shaped like one from the service, so callers can
// treat both alike. The empty log proves that nothing was sent.
TEST_F(ClientTest, SignedOutRequestFailsWithoutSending) {
  auto c = newClient();
  auto r = c->Request(Context::Background(), "GET", "/profile");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Войдите в личный кабинет");
  EXPECT_EQ(apiOf(r.error()).status, 401);
  EXPECT_EQ(r.error().FindReason(), "unauthorized");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ClientTest, TokenNearExpiryIsRefreshedOthersAreUsed) {
  struct Case {
    std::int64_t expiresIn;
    std::size_t refreshes;
  };
  // A token with 30 seconds left is already replaced and one with 60 is still used, so the limit
  // lies between them. The margin keeps a token from running out on its way to the service.
  for (Case k : {Case{-10, 1}, Case{0, 1}, Case{20, 1}, Case{30, 1}, Case{60, 0}, Case{3000, 0}}) {
    auto c = signedIn();
    Tokens t = c->Snapshot();
    t.expires = unixNow() + k.expiresIn;
    // Restore replaces the held tokens, here with the same ones and another expiry. It does not
    // call the save function, as the count of two saves in the next test shows.
    c->Restore(t);
    ASSERT_TRUE(c->Request(Context::Background(), "GET", "/profile").has_value()) << k.expiresIn;
    EXPECT_EQ(fake.Count("/auth/refresh"), k.refreshes) << k.expiresIn;
    // The request must carry the token held afterwards: the new one if a refresh took place, the
    // old one if not.
    EXPECT_EQ(fake.Requests("/profile")[0].Header("Authorization"), "Bearer " + c->Snapshot().access);
  }
}

TEST_F(ClientTest, RefreshSavesAndReplacesTokens) {
  int saves = 0;
  auto c = signedIn([&](const Tokens&) {
    ++saves;
    return Ok();
  });
  Tokens old = c->Snapshot();
  // Zero is the start of 1970, so the token counts as long expired and the next call refreshes
  // before it sends.
  old.expires = 0;
  c->Restore(old);
  ASSERT_TRUE(c->Request(Context::Background(), "GET", "/profile").has_value());
  EXPECT_EQ(saves, 2);  // the sign-in and the refresh
  EXPECT_NE(c->Snapshot().access, old.access);
  // The refresh token changes along with the access token, so the old one must not be kept for the
  // next time.
  EXPECT_NE(c->Snapshot().refresh, old.refresh);
  EXPECT_EQ(Json::parse(fake.Requests("/auth/refresh")[0].body), Json({{"refresh", old.refresh}}));
  // The refresh proves itself by the token in its body; the expired access token is not sent
  // along.
  EXPECT_EQ(fake.Requests("/auth/refresh")[0].Header("Authorization"), "");
}

// When the service refuses the refresh, its own error reaches the caller and the request proper is
// never sent. The tokens stay as they were: dropping them is left to the caller.
TEST_F(ClientTest, RefusedRefreshKeepsTokensAndIsTheServicesError) {
  auto c = signedIn();
  Tokens old = c->Snapshot();
  old.expires = 0;
  c->Restore(old);
  fake.RevokeRefreshTokens();
  auto r = c->Request(Context::Background(), "GET", "/profile");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(apiOf(r.error()).status, 401);
  EXPECT_EQ(r.error().FindReason(), "refresh_invalid");
  EXPECT_EQ(c->Snapshot(), old);
  EXPECT_EQ(fake.Count("/profile"), 0u);
}

TEST_F(ClientTest, ParallelCallsWithAnExpiredTokenRefreshOnce) {
  auto c = signedIn();
  Tokens old = c->Snapshot();
  old.expires = unixNow() - 1;
  c->Restore(old);
  // The refresh answers slowly, so that the second call waits on the client's lock.
  fake.AddFault(Fault::Delay("/auth/refresh", std::chrono::milliseconds(200)));

  // Both threads pass the barrier together, so that they find the same expired token.
  std::barrier start(2);
  std::atomic<int> ok{0};
  auto call = [&] {
    start.arrive_and_wait();
    if (c->Request(Context::Background(), "GET", "/profile").has_value()) ++ok;
  };
  std::thread a(call), b(call);
  a.join();
  b.join();

  EXPECT_EQ(ok.load(), 2);
  // The caller that waited must look at the tokens again once it has the lock. If it went by what
  // it saw before, it would refresh a second time.
  EXPECT_EQ(fake.Count("/auth/refresh"), 1u);
  const std::string want = "Bearer " + c->Snapshot().access;
  ASSERT_NE(c->Snapshot().access, old.access);
  auto profiles = fake.Requests("/profile");
  ASSERT_EQ(profiles.size(), 2u);
  for (const auto& p : profiles) {
    EXPECT_EQ(p.Header("Authorization"), want);
    EXPECT_EQ(p.Header("X-Kestrova-Authorization"), want);
  }
}

TEST_F(ClientTest, ParallelRefusalsRefreshOnce) {
  auto c = signedIn();
  // Only the service treats the token as expired, so neither call refreshes in advance. Both can
  // be refused with a 401, and the one that comes second has to notice that the token has changed
  // since it sent its request.
  fake.ExpireAccessTokens();  // the client still thinks its token is good
  fake.AddFault(Fault::Delay("/auth/refresh", std::chrono::milliseconds(200)));
  std::barrier start(2);
  std::atomic<int> ok{0};
  auto call = [&] {
    start.arrive_and_wait();
    if (c->Request(Context::Background(), "GET", "/profile").has_value()) ++ok;
  };
  std::thread a(call), b(call);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(fake.Count("/auth/refresh"), 1u);
}

TEST_F(ClientTest, A401IsAnsweredByOneRefreshAndOneRepeat) {
  auto c = signedIn();
  fake.ExpireAccessTokens();
  auto r = c->Request(Context::Background(), "GET", "/profile");
  ASSERT_TRUE(r.has_value()) << r.error().Detail();
  EXPECT_EQ(fake.Count("/auth/refresh"), 1u);
  auto profiles = fake.Requests("/profile");
  ASSERT_EQ(profiles.size(), 2u);
  // The repeat carries the new token; with the old one it would be refused again.
  EXPECT_NE(profiles[0].Header("Authorization"), profiles[1].Header("Authorization"));
  EXPECT_EQ(profiles[1].Header("Authorization"), "Bearer " + c->Snapshot().access);

  // A second 401 is returned.
  fake.ClearLog();
  // The last argument makes the fault apply twice, to the first attempt and to the repeat. With a
  // single one the repeat would succeed.
  fake.AddFault(Fault::Status("/profile", 401, "Доступ запрещён", "unauthorized", 0, {}, 2));
  auto twice = c->Request(Context::Background(), "GET", "/profile");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "Доступ запрещён");
  EXPECT_EQ(apiOf(twice.error()).status, 401);
  EXPECT_EQ(fake.Count("/profile"), 2u);
  // The second 401 starts no further refresh, which keeps a lasting refusal from turning into a
  // loop.
  EXPECT_EQ(fake.Count("/auth/refresh"), 1u);
}

TEST_F(ClientTest, ARedirectIsNeverFollowed) {
  // A second service that really listens, so a followed redirect would show up in its log.
  FakeService other({.host = "localhost"});
  other.AddSampleData();
  auto c = signedIn();
  fake.AddFault(Fault::Redirect("/profile", other.Origin() + "/api/desktop/v1/profile"));
  auto r = c->Request(Context::Background(), "GET", "/profile");
  ASSERT_FALSE(r.has_value());
  // The body is a successful envelope, but a 3xx is a failure all the same.
  EXPECT_EQ(apiOf(r.error()).status, 302);
  EXPECT_EQ(r.error().Message(), "Сервис временно недоступен");

  // A download receives the 3xx as it is.
  auto pkg = fake.AddDownload({.content = "payload", .path = "/api/desktop/v1/packages/p/content"});
  fake.AddFault(Fault::Redirect(pkg.url, other.Origin() + pkg.url));
  int status = 0;
  core::FetchHandler h;
  h.onReply = [&](const core::FetchReply& reply) {
    status = reply.status;
    EXPECT_EQ(reply.Header("Location"), other.Origin() + pkg.url);
    return Ok();
  };
  // Fetch succeeds although the status is 302: it reports what came back, and judging the status
  // is up to the handler.
  ASSERT_TRUE(c->Fetch(Context::Background(), {.url = pkg.url}, h).has_value());
  EXPECT_EQ(status, 302);
  // Nothing reached the other host, so the bearer token did not get there either.
  EXPECT_TRUE(other.Requests().empty());
}

// Serves one canned reply without a network and notes whether the client stopped reading.
class CannedTransport final : public HttpTransport {
 public:
  explicit CannedTransport(std::string body) : body_(std::move(body)) {}
  // Hands the body over in pieces of 1 MiB, the last one shorter. A body of 16 MiB and one byte
  // comes as 16 full pieces and a single byte, so a limit exceeded only by the last byte is
  // noticed on that piece. An error from the handler ends the sending and is returned unchanged.
  Status Send(const Context&, const HttpRequest&, core::FetchHandler& handler) override {
    if (auto st = handler.onReply({.status = 200}); !st) return st;
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < body_.size(); at += kPiece) {
      auto n = std::min(kPiece, body_.size() - at);
      if (auto st = handler.onData({reinterpret_cast<const std::byte*>(body_.data() + at), n}); !st) {
        stopped = true;
        return st;
      }
    }
    return Ok();
  }
  // Set only when onData refuses a piece; a refusal in onReply leaves it false.
  bool stopped = false;

 private:
  std::string body_;
};

TEST_F(ClientTest, RepliesOver16MiBAreRefused) {
  auto c = signedIn();
  fake.AddFault(Fault::Oversized("/profile", kMaxReplyBytes));
  auto over = c->Request(Context::Background(), "GET", "/profile");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "Сервис вернул некорректный ответ");
  EXPECT_EQ(over.error().FindReason(), "service_unavailable");
  // The status stays 200, since the headers were in order and only the body was refused.
  EXPECT_EQ(apiOf(over.error()).status, 200);
}

TEST(ReplyLimit, ExactlyTheLimitIsReadOneByteMoreIsCut) {
  // Both sizes end in the same error, one because the text is not JSON and one because it is too
  // long. Only `stopped` tells them apart.
  for (auto [size, cut] : {std::pair{kMaxReplyBytes, false}, std::pair{kMaxReplyBytes + 1, true}}) {
    // Not JSON from its first byte, so that no 16 MiB parse is needed to see the outcome.
    auto transport = std::make_shared<CannedTransport>("<" + std::string(size - 1, ' '));
    Client c({.origin = "https://service.example.ru", .transport = transport});
    // The far expiry keeps the client from refreshing first; a refresh would go through the same
    // transport and get the canned body as its answer.
    c.Restore({.access = "a", .refresh = "r", .expires = INT64_MAX});
    auto r = c.Request(Context::Background(), "GET", "/profile");
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().Message(), "Сервис вернул некорректный ответ") << size;
    EXPECT_EQ(transport->stopped, cut) << size;
  }
}

TEST_F(ClientTest, AnotherCAIsRefused) {
  FakeService other;
  // This service is there only for its CA file, which did not sign the certificate of the service
  // being called.
  auto c = newClient({}, other.CAPath().string());
  auto r = c->Login(Context::Background(), "doctor", "doctor", "doctor-pass", "dev");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(kNoConnection)) << r.error().Message();
  // Something has to follow the prefix, so that the user learns the cause.
  EXPECT_GT(r.error().Message().size(), kNoConnection.size());
  EXPECT_TRUE(r.error().Is(ErrorKind::Network));
  // No reply arrived, so there is no APIError with a status, and the log is empty because the
  // handshake failed before any request was sent.
  EXPECT_EQ(r.error().FindAPIError(), nullptr);
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(c->Health(Context::Background()), "offline");
}

TEST_F(ClientTest, ServiceFailuresBecomeAPIErrors) {
  struct Case {
    const char* name;
    Fault fault;
    int status;
    const char* message;
    const char* reason;
    std::int64_t retryAfter;
  };
  // An error in the envelope keeps its message and reason, and an empty message becomes the
  // general text. Of the two retry values the larger wins: 30 against a header of 120 gives 120,
  // 300 against 120 gives 300. A body that is not an envelope, or has one field of the wrong type,
  // is refused as a whole. So are 1.5 and 18446744073709551615 for retryAfter, the latter being
  // too large for a signed 64-bit number. With ok false even a 200 is a failure.
  const Case cases[] = {
      {"header wins", Fault::Status("/profile", 503, "Идут работы", "maintenance", 30, "120"), 503, "Идут работы",
       "maintenance", 120},
      {"envelope wins", Fault::Status("/profile", 429, "Слишком часто", "rate_limited", 300, "120"), 429,
       "Слишком часто", "rate_limited", 300},
      {"no message", Fault::Status("/profile", 500, "", "", 0, ""), 500, "Сервис временно недоступен", "", 0},
      {"forbidden", Fault::Status("/profile", 403, "Нет доступа", "forbidden"), 403, "Нет доступа", "forbidden", 0},
      {"html 502", Fault::Html502("/profile"), 502, "Сервис вернул некорректный ответ", "service_unavailable", 0},
      {"not envelope keeps header", [] {
         // Built in a lambda called on the spot, because the header has to be added to a
         // ready-made fault. Its 7 must survive although the body can't be read.
         Fault f = Fault::Html502("/profile");
         f.retryAfterHeader = "7";
         return f;
       }(), 502, "Сервис вернул некорректный ответ", "service_unavailable", 7},
      {"array", Fault::Raw("/profile", 200, "[1,2]", "application/json"), 200, "Сервис вернул некорректный ответ",
       "service_unavailable", 0},
      {"ok not boolean", Fault::Raw("/profile", 200, R"({"ok":"yes","data":{}})", "application/json"), 200,
       "Сервис вернул некорректный ответ", "service_unavailable", 0},
      {"fractional retry", Fault::Raw("/profile", 503, R"({"ok":false,"retryAfter":1.5})", "application/json"), 503,
       "Сервис вернул некорректный ответ", "service_unavailable", 0},
      {"retry beyond 64 bits", Fault::Raw("/profile", 503, R"({"ok":false,"retryAfter":18446744073709551615})",
                                          "application/json"),
       503, "Сервис вернул некорректный ответ", "service_unavailable", 0},
      {"empty body", Fault::Raw("/profile", 200, "", "application/json"), 200, "Сервис вернул некорректный ответ",
       "service_unavailable", 0},
      {"ok false with 200", Fault::Raw("/profile", 200, R"({"ok":false,"error":"Отказано"})", "application/json"),
       200, "Отказано", "", 0},
  };
  auto c = signedIn();
  for (const auto& k : cases) {
    // The same client serves all cases, so a failure must not affect the request after it.
    fake.AddFault(k.fault);
    auto r = c->Request(Context::Background(), "GET", "/profile");
    ASSERT_FALSE(r.has_value()) << k.name;
    const APIError& api = apiOf(r.error());
    EXPECT_EQ(api.status, k.status) << k.name;
    EXPECT_EQ(r.error().Message(), k.message) << k.name;
    EXPECT_EQ(api.message, k.message) << k.name;
    EXPECT_EQ(api.reason, k.reason) << k.name;
    EXPECT_EQ(api.retryAfter, k.retryAfter) << k.name;
  }
}

TEST_F(ClientTest, HealthOutcomes) {
  auto c = newClient();
  // Health works without signing in, and the check below confirms that no token is sent.
  EXPECT_EQ(c->Health(Context::Background()), "online");
  EXPECT_EQ(fake.Requests("/health")[0].Header("Authorization"), "");

  fake.AddFault(Fault::Html502("/health"));
  // A service that answers, however badly, is "service_unavailable"; "offline" is kept for calls
  // that got no reply at all.
  EXPECT_EQ(c->Health(Context::Background()), "service_unavailable");
  fake.AddFault(Fault::Status("/health", 503, "Идут работы", "maintenance"));
  EXPECT_EQ(c->Health(Context::Background()), "service_unavailable");
  // curl resends once on a fresh connection when a reused one dies, so cut every attempt.
  fake.AddFault(Fault::Cut("/health", -1));
  EXPECT_EQ(c->Health(Context::Background()), "offline");
  // A fault with the count -1 does not run out, so it has to be cleared by hand.
  fake.ClearFaults();

  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the call begins, which must end as "offline" just like a failed connection.
  cancel();
  EXPECT_EQ(c->Health(ctx), "offline");

  std::string closed;
  {
    // Started only to get an address and closed at the end of the block, so that nobody listens
    // there when it is called.
    FakeService gone;
    closed = gone.Origin();
  }
  Client nowhere({.origin = closed, .caFile = fake.CAPath().string()});
  EXPECT_EQ(nowhere.Health(Context::Background()), "offline");
}

TEST_F(ClientTest, ACutConnectionIsNoConnection) {
  auto c = signedIn();
  // The sign-in has left a connection that may be reused, so every attempt is cut here too; a
  // single cut could be hidden by a resend.
  fake.AddFault(Fault::Cut("/profile", -1));
  auto r = c->Request(Context::Background(), "GET", "/profile");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(kNoConnection)) << r.error().Message();
}

TEST_F(ClientTest, DeadlineEndsAWaitingCall) {
  auto c = signedIn();
  fake.AddFault(Fault::Delay("/profile", std::chrono::seconds(5)));
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto r = c->Request(ctx, "GET", "/profile");
  ASSERT_FALSE(r.has_value());
  // Running out of time has a kind of its own, though the user reads the same prefix as for a lost
  // connection.
  EXPECT_TRUE(r.error().Is(ErrorKind::Deadline)) << r.error().Detail();
  EXPECT_TRUE(r.error().Message().starts_with(kNoConnection));
}

TEST_F(ClientTest, RequestPathsAreGuarded) {
  auto c = signedIn();
  // The paths try a parent folder, the same with its dots percent-encoded, a backslash, a fragment
  // and a missing leading slash. They are refused before anything is sent, so that no path can
  // lead out of the API with the token attached.
  for (std::string_view path : {"/../../secret", "/records/%2e%2e/x", "/records\\1", "/profile#x", "profile"}) {
    auto r = c->Request(Context::Background(), "GET", path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Message(), "Недопустимый путь API") << path;
  }
  EXPECT_TRUE(fake.Requests().empty());
}

// --- downloads -----------------------------------------------------------------------------------

struct Collected {
  core::FetchReply reply;
  std::string body;
  // The callbacks keep a pointer to this object, so it has to stay in place until the transfer
  // ends. onReply overwrites the reply, while onData appends to the body, so each Fetch needs a
  // Collected of its own.
  core::FetchHandler handler() {
    core::FetchHandler h;
    h.onReply = [this](const core::FetchReply& r) {
      reply = r;
      return Ok();
    };
    h.onData = [this](std::span<const std::byte> piece) {
      body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return Ok();
    };
    return h;
  }
};

// Byte i is (i * 131 + 7) mod 256, so it starts 7, 138, 13. As 131 is odd, the values repeat only
// after 256 bytes, and a piece taken from a wrong offset shows unless it is off by a multiple of
// 256.
std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

TEST_F(ClientTest, FetchPassesRangeAndAuthorises) {
  auto c = signedIn();
  const std::string content = bytes(300'000);
  auto pkg = fake.AddDownload({.content = content});
  Collected out;
  auto h = out.handler();
  // Range and If-Range are the caller's business and pass through unchanged. The forged
  // Authorization must be replaced by the client's own, as the log shows below.
  core::FetchRequest req{.url = pkg.url,
                         .headers = {{"Accept-Encoding", "identity"},
                                     {"Range", "bytes=1000-"},
                                     {"If-Range", "\"" + pkg.sha256 + "\""},
                                     {"Authorization", "Bearer forged"}}};
  ASSERT_TRUE(c->Fetch(Context::Background(), req, h).has_value());
  EXPECT_EQ(out.reply.status, 206);
  // Byte positions count from 0 and include the last one, so 300000 bytes end at 299999. The body
  // then holds 299000 bytes.
  EXPECT_EQ(out.reply.Header("Content-Range"), "bytes 1000-299999/300000");
  EXPECT_EQ(out.reply.Header("ETag"), "\"" + pkg.sha256 + "\"");
  EXPECT_EQ(out.body, content.substr(1000));

  auto logged = fake.Requests(pkg.url);
  ASSERT_EQ(logged.size(), 1u);
  const std::string want = "Bearer " + c->Snapshot().access;
  EXPECT_EQ(logged[0].Header("Authorization"), want);
  EXPECT_EQ(logged[0].Header("X-Kestrova-Authorization"), want);
  EXPECT_EQ(logged[0].Header("User-Agent"), "Kestrova/0.1 Windows");
  EXPECT_EQ(logged[0].Header("Range"), "bytes=1000-");
  EXPECT_EQ(logged[0].Header("If-Range"), "\"" + pkg.sha256 + "\"");

  // Another entity tag in If-Range gives the whole file.
  Collected full;
  auto h2 = full.handler();
  req.headers = {{"Range", "bytes=1000-"}, {"If-Range", "\"other\""}};
  ASSERT_TRUE(c->Fetch(Context::Background(), req, h2).has_value());
  // A 200 to a ranged request means the body starts at byte 0. A caller that appended it to the
  // part it already has would spoil the file.
  EXPECT_EQ(full.reply.status, 200);
  EXPECT_EQ(full.body, content);
}

TEST_F(ClientTest, FetchResendsOnceAfterA401) {
  auto c = signedIn();
  auto pkg = fake.AddDownload({.content = "abc"});
  fake.ExpireAccessTokens();
  Collected out;
  auto h = out.handler();
  ASSERT_TRUE(c->Fetch(Context::Background(), {.url = pkg.url}, h).has_value());
  EXPECT_EQ(out.reply.status, 200);
  // The handler sees only the repeated reply. If the body of the refused one came through as well,
  // it would stand in front of "abc".
  EXPECT_EQ(out.body, "abc");
  EXPECT_EQ(fake.Count(pkg.url), 2u);
  EXPECT_EQ(fake.Count("/auth/refresh"), 1u);

  // A second 401 reaches the caller.
  fake.ClearLog();
  fake.SetDownloadFault(pkg.url, {.status = 401, .times = 2});
  Collected refused;
  auto h2 = refused.handler();
  // After the repeat fails too, Fetch still returns success and leaves the 401 to the handler,
  // unlike Request, which makes an error of it.
  ASSERT_TRUE(c->Fetch(Context::Background(), {.url = pkg.url}, h2).has_value());
  EXPECT_EQ(refused.reply.status, 401);
  EXPECT_EQ(fake.Count(pkg.url), 2u);
}

TEST_F(ClientTest, FetchRefusesOtherAddressesBeforeConnecting) {
  auto c = signedIn();
  // Plain http, a user name in the address, another host name with the right port, and a path
  // outside /api/desktop/v1. Each would send the token somewhere or in a way it must not go, so
  // the address is checked before connecting.
  for (std::string url : {std::string("http://") + fake.HostPort() + "/api/desktop/v1/packages/x/content",
                          std::string("https://user@") + fake.HostPort() + "/api/desktop/v1/packages/x/content",
                          std::string("https://localhost:") + std::to_string(fake.Port()) + "/api/desktop/v1/x",
                          std::string("/downloads/x")}) {
    Collected out;
    auto h = out.handler();
    EXPECT_FALSE(c->Fetch(Context::Background(), {.url = url}, h).has_value()) << url;
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ClientTest, FetchStallIsDeadlineStalled) {
  auto c = signedIn();
  auto pkg = fake.AddDownload({.content = bytes(200'000)});
  // The service sends 1000 bytes and then falls silent with the connection open, so only the idle
  // limit of 150 ms can end the wait.
  fake.SetDownloadFault(pkg.url, {.stallAfter = 1000});
  Collected out;
  auto h = out.handler();
  auto st = c->Fetch(Context::Background(), {.url = pkg.url, .idleLimit = std::chrono::milliseconds(150)}, h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Kind(), ErrorKind::Deadline);
  EXPECT_EQ(st.error().Reason(), "stalled");
  // The bytes that arrived before the stall were handed over, not held back until the end.
  EXPECT_EQ(out.body.size(), 1000u);
}

TEST_F(ClientTest, FetchCutAfterBytesIsANetworkFailure) {
  auto c = signedIn();
  auto pkg = fake.AddDownload({.content = bytes(200'000)});
  fake.SetDownloadFault(pkg.url, {.cutAfter = 70'000});
  Collected out;
  auto h = out.handler();
  auto st = c->Fetch(Context::Background(), {.url = pkg.url}, h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Kind(), ErrorKind::Network) << st.error().Detail();
  // All 70,000 bytes sent before the cut reach the handler in order, so what the caller has is a
  // true beginning of the file.
  EXPECT_EQ(out.body, bytes(200'000).substr(0, 70'000));
}

TEST_F(ClientTest, FetchIsCancelledThroughItsContext) {
  auto c = signedIn();
  auto pkg = fake.AddDownload({.content = bytes(200'000)});
  fake.SetDownloadFault(pkg.url, {.stallAfter = 1000});
  auto [ctx, cancel] = Context::Background().WithCancel();
  core::FetchHandler h;
  h.onData = [&](std::span<const std::byte>) {
    cancel();  // the server now sends nothing; only the cancellation can end the transfer
    // Returning Ok makes sure that the handler is not what stops the transfer, so the kind
    // Cancelled can come only from the context. onReply is left unset, which a caller may do.
    return Ok();
  };
  auto st = c->Fetch(ctx, {.url = pkg.url}, h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Kind(), ErrorKind::Cancelled);
}

TEST_F(ClientTest, FetchHeaderTimeout) {
  auto c = signedIn();
  auto pkg = fake.AddDownload({.content = "abc"});
  fake.AddFault(Fault::Delay(pkg.url, std::chrono::seconds(5)));
  Collected out;
  auto h = out.handler();
  auto st = c->Fetch(Context::Background(), {.url = pkg.url, .headerTimeout = std::chrono::milliseconds(150)}, h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Reason(), "timeout");
  // Waiting too long for the headers counts as a network failure with the reason "timeout", while
  // silence in the middle of the body is a Deadline with the reason "stalled". Callers can tell
  // the two apart.
  EXPECT_EQ(st.error().Kind(), ErrorKind::Network);
  // Still the initial value, so onReply was not called.
  EXPECT_EQ(out.reply.status, 0);
}

TEST_F(ClientTest, FetchHandlerErrorsStopTheTransfer) {
  auto c = signedIn();
  auto pkg = fake.AddDownload({.content = bytes(500'000)});
  core::FetchHandler h;
  // Refusing at the headers lets a caller give up before any of the body is taken. The handler's
  // own error comes back from Fetch with its text unchanged, not wrapped as a connection failure.
  h.onReply = [](const core::FetchReply&) { return Status(Fail(Error("Файл на сервере изменился"))); };
  auto st = c->Fetch(Context::Background(), {.url = pkg.url}, h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Файл на сервере изменился");
}

}  // namespace
}  // namespace kestrova::client

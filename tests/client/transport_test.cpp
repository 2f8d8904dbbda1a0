// The HTTPS transport against the sample service running as its own program, so that the same
// cases hold for the Windows transport under Wine and for the Linux one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "client/http.h"
#include "support/native_service.h"

namespace kestrova::client {
namespace {

constexpr std::string_view kHealth = "/api/desktop/v1/health";

// Collects what one Send delivered. Until onReply has run, the reply keeps its initial state, so a
// status of 0 later proves that no reply was handed over.
struct Received {
  core::FetchReply reply;
  std::string body;
};

// Sends `request`; what arrived before any failure is kept in `got`.
Status send(HttpTransport& transport, const HttpRequest& request, Received& got,
            const Context& ctx = Context::Background()) {
  core::FetchHandler handler;
  handler.onReply = [&](const core::FetchReply& r) -> Status {
    got.reply = r;
    return Ok();
  };
  // The body may come in several pieces, so each is appended and never assigned.
  handler.onData = [&](std::span<const std::byte> data) -> Status {
    got.body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  };
  return transport.Send(ctx, request, handler);
}

// On failure only the error comes back and any partial reply is dropped, so tests that need it
// call send. The request's redirects field stays at its default, with which a 302 is returned like
// any other reply.
Result<Received> get(HttpTransport& transport, const std::string& url, const Context& ctx = Context::Background(),
                     std::chrono::milliseconds idleLimit = std::chrono::milliseconds(0)) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer secret-token"}};
  request.idleLimit = idleLimit;
  Received got;
  if (auto st = send(transport, request, got, ctx); !st) return Fail(std::move(st.error()));
  return got;
}

// Asks the service's own log, so it counts what truly arrived. Paths are written here without the
// /api/desktop/v1 prefix: requests for kHealth are found under "/health".
std::size_t requestsAt(test::NativeService& service, std::string_view path) {
  return service.Command({{"command", "requests"}, {"path", path}})["requests"].size();
}

// The service is declared first because the transport's initialiser reads its CA file; it is also
// destroyed last. GoogleTest makes a new fixture for each test, so faults and logged requests do
// not carry over.
class TransportTest : public ::testing::Test {
 protected:
  test::NativeService service;
  std::unique_ptr<HttpTransport> transport = NewHttpTransport({.caFile = service.CAFile()});
};

TEST_F(TransportTest, TheReplyAndItsBodyArriveByteExactWithTheTestCA) {
  // Each of these letters takes two bytes in UTF-8: the quoted search below fails if the body is
  // cut, re-encoded or escaped on its way.
  service.Command({{"command", "setReply"}, {"method", "GET"}, {"path", "/health"}, {"data", {{"name", "Ёжиков Пётр"}}}});
  auto got = get(*transport, service.Origin() + std::string(kHealth));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->reply.status, 200);
  EXPECT_NE(got->reply.Header("Content-Type").find("application/json"), std::string::npos);
  EXPECT_NE(got->body.find("\"Ёжиков Пётр\""), std::string::npos) << got->body;
}

TEST_F(TransportTest, AServerOutsideTheTrustedCAGetsNothingSent) {
  test::NativeService other;
  auto trustingOther = NewHttpTransport({.caFile = other.CAFile()});
  auto got = get(*trustingOther, service.Origin() + std::string(kHealth));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind(), ErrorKind::Network);
  // The request with its token never reached the server.
  EXPECT_EQ(requestsAt(service, "/health"), 0u);
}

// Both systems' transports tell the user the same sentence for each kind of failure; where the
// library failed, its own text stays as the cause.
TEST_F(TransportTest, EachKindOfFailureHasOneSentenceAndKeepsTheLibrarysText) {
  // The service lives only inside the block; its origin is kept as an address at which nothing
  // listens any more.
  std::string closedOrigin;
  {
    test::NativeService gone;
    closedOrigin = gone.Origin();
  }
  test::NativeService other;
  auto trustingOther = NewHttpTransport({.caFile = other.CAFile()});
  const std::string health = service.Origin() + std::string(kHealth);
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    HttpTransport* transport;
    std::string url;
    Json fault;  // null: none
    milliseconds headerTimeout{90'000};
    milliseconds idleLimit{0};
    const char* sentence;
    const char* reason;
    bool libraryCause;
  };
  // Only the last two rows end by a limit of the transport's own, so they carry no cause from the
  // library. In both, 300 ms run out long before the service's 5000 ms, and the reason tells an
  // answer that did not begin from a body that stopped.
  const Case cases[] = {
      {"certificate refused", trustingOther.get(), health, nullptr, {}, {}, "Сертификат сервера не принят", "network", true},
      {"no connection", transport.get(), closedOrigin + std::string(kHealth), nullptr, {}, {},
       "Не удалось соединиться с сервером", "network", true},
      {"connection cut", transport.get(), health, {{"kind", "cut"}}, {}, {}, "Соединение с сервером прервано", "network", true},
      {"no answer in time", transport.get(), health, {{"kind", "delay"}, {"delayMs", 5000}}, milliseconds(300), {},
       "Сервер не ответил вовремя", "timeout", false},
      {"stalled", transport.get(), health, {{"kind", "stall"}, {"delayMs", 5000}}, {}, milliseconds(300),
       "Сервер перестал передавать данные", "stalled", false},
  };
  for (const auto& c : cases) {
    service.Command({{"command", "clearFaults"}});
    if (!c.fault.is_null()) {
      // A copy, because the row is const and the command and path have to be added to it.
      Json add = c.fault;
      add["command"] = "addFault";
      add["path"] = "/health";
      service.Command(add);
    }
    HttpRequest request;
    request.url = c.url;
    request.headerTimeout = c.headerTimeout;
    request.idleLimit = c.idleLimit;
    Received got;
    auto st = send(*c.transport, request, got);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.sentence) << c.name << ": " << st.error().Detail();
    EXPECT_EQ(st.error().Reason(), c.reason) << c.name;
    if (c.libraryCause) {
      // ASSERT and not EXPECT, as the next line dereferences the cause.
      ASSERT_NE(st.error().Cause(), nullptr) << c.name;
      EXPECT_FALSE(st.error().Cause()->Message().empty()) << c.name;
    } else {
      EXPECT_EQ(st.error().Cause(), nullptr) << c.name << ": " << st.error().Detail();
    }
  }
}

TEST_F(TransportTest, ARedirectIsHandedBackAndNotFollowed) {
  // Same scheme, host and port, so only the lack of permission to redirect keeps the transport
  // from going there.
  const std::string elsewhere = service.Origin() + "/api/desktop/v1/elsewhere";
  service.Command({{"command", "addFault"}, {"kind", "redirect"}, {"path", "/health"}, {"location", elsewhere}});
  auto got = get(*transport, service.Origin() + std::string(kHealth));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->reply.status, 302);
  EXPECT_EQ(got->reply.Header("Location"), elsewhere);
  EXPECT_EQ(requestsAt(service, "/elsewhere"), 0u);
}

TEST_F(TransportTest, AllowedRedirectsAreFollowedOnlyToTheSameHostOverHttps) {
  const std::string& origin = service.Origin();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  const std::string host = origin.substr(8, origin.rfind(':') - 8);
  // The same server under its other loopback name.
  const std::string otherHost = host == "localhost" ? "127.0.0.1" : "localhost";
  const std::string health = origin + std::string(kHealth);
  struct Case {
    const char* name;
    std::vector<std::string> locations;  // one redirect each, in turn
    bool ok;
  };
  const Case cases[] = {
      {"four hops", {health, "/api/desktop/v1/health", health, "health"}, true},
      {"five hops", {health, health, health, health, health}, false},
      {"plain http", {"http://" + host + ":" + port + std::string(kHealth)}, false},
      {"another host", {"https://" + otherHost + ":" + port + std::string(kHealth)}, false},
  };
  for (const auto& c : cases) {
    service.Command({{"command", "clearFaults"}});
    // The log is not emptied between rows, so each row counts from its own start.
    const std::size_t before = requestsAt(service, "/health");
    for (const auto& to : c.locations)
      service.Command({{"command", "addFault"}, {"kind", "redirect"}, {"path", "/health"}, {"location", to}});
    HttpRequest request;
    request.url = health;
    // Four redirects mean at most five requests. With four hops the fifth request gets the real
    // reply; with five hops the redirect answering the fifth request is the one refused.
    request.redirects = 4;
    Received got;
    auto st = send(*transport, request, got);
    if (c.ok) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      // The handler sees only the final reply.
      EXPECT_EQ(got.reply.status, 200) << c.name;
      EXPECT_NE(got.body.find("\"ok\":true"), std::string::npos) << c.name << ": " << got.body;
      EXPECT_EQ(requestsAt(service, "/health") - before, 5u) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Reason(), "redirect") << c.name;
      // A refused redirect is reported as an error only; its 302 does not reach onReply.
      EXPECT_EQ(got.reply.status, 0) << c.name;
      // Nothing went to the refused address: every request was one the redirects allowed.
      EXPECT_EQ(requestsAt(service, "/health") - before, std::min<std::size_t>(c.locations.size(), 5)) << c.name;
    }
  }
}

TEST_F(TransportTest, AStalledReplyAndACancelEndTheTransfer) {
  service.Command({{"command", "addFault"}, {"kind", "stall"}, {"path", "/health"}, {"delayMs", 5000}});
  auto stalled = get(*transport, service.Origin() + std::string(kHealth), Context::Background(),
                     std::chrono::milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Reason(), "stalled");

  // A new stall for the second request. This time get is called without the 300 ms idle limit, so
  // the end has to come from the cancel.
  service.Command({{"command", "addFault"}, {"kind", "stall"}, {"path", "/health"}, {"delayMs", 5000}});
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto cancelled = get(*transport, service.Origin() + std::string(kHealth), ctx);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace kestrova::client

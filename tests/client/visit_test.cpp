/*
 * Covers the visits a client records for its account, from the rules for a valid visit to the
 * service's acknowledgement. The validity table needs no service. The other tests share a fixture
 * that logs in and then clears the request log, so their counts hold only their own traffic. They
 * steer the fake service by queued faults or replaced replies and read from its log what the
 * client sent.
 */
#include <gtest/gtest.h>

#include "client/client.h"
#include "support/fake_service.h"

namespace kestrova::client {
namespace {

using test::FakeService;
using test::Fault;

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

TEST(Visit, Validity) {
  struct Case {
    Visit v;
    bool valid;
  };
  // The id is 32 hexadecimal digits in either letter case: one row is a digit short, another ends
  // in "g". A version may have 100 characters but not 101, and may not be empty, hold a space or
  // start with "-".
  const Case cases[] = {
      {{kID, "password", "0.1.0"}, true},
      {{kID, "remember", "1.2.3-beta.7"}, true},
      {{"0123456789ABCDEF0123456789ABCDEF", "password", "0.1.0"}, true},
      {{"0123456789abcdef0123456789abcde", "password", "0.1.0"}, false},
      {{"0123456789abcdef0123456789abcdeg", "password", "0.1.0"}, false},
      {{kID, "auto", "0.1.0"}, false},
      {{kID, "password", ""}, false},
      {{kID, "password", "-1.0"}, false},
      {{kID, "password", "0.1 beta"}, false},
      {{kID, "password", std::string(100, 'a')}, true},
      {{kID, "password", std::string(101, 'a')}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.Valid(), c.valid) << c.v.visitId << " " << c.v.mode << " " << c.v.appVersion;
}

class VisitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.AddSampleData();
    client = std::make_unique<Client>(ClientOptions{.origin = fake.Origin(), .caFile = fake.CAPath().string()});
    // If the login fails here, GoogleTest does not run the test body.
    ASSERT_TRUE(client->Login(Context::Background(), "doctor", "doctor", "doctor-pass", "dev").has_value());
    fake.ClearLog();
  }
  FakeService fake;
  // Declared after fake, so it is destroyed first, while the service still exists.
  std::unique_ptr<Client> client;
};

TEST_F(VisitTest, SupportFollowsTheHealthAnnouncement) {
  EXPECT_EQ(client->VisitSupported(Context::Background()).value(), true);
  fake.SetVisitFeature(false);
  EXPECT_EQ(client->VisitSupported(Context::Background()).value(), false);
  // Version 2 is a well-formed announcement of something else and gives false; the string "1"
  // further down is malformed and gives an error.
  fake.SetReply("GET", "/health", Json::parse(R"({"features":{"authVisit":{"version":2,"path":"/auth/visit"}}})"));
  EXPECT_EQ(client->VisitSupported(Context::Background()).value(), false);
  fake.SetReply("GET", "/health", Json::parse(R"({"features":{"authVisit":{"version":"1"}}})"));
  EXPECT_FALSE(client->VisitSupported(Context::Background()).has_value());
  // The queued fault answers in place of the reply set above, and its 60 must come through as
  // retryAfter.
  fake.AddFault(Fault::Status("/health", 503, "Идут работы", "maintenance", 60));
  auto down = client->VisitSupported(Context::Background());
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().FindAPIError()->retryAfter, 60);
}

TEST_F(VisitTest, RecordsForTheHeldAccountOnly) {
  Visit v{kID, "password", "0.1.0"};
  auto r = client->RecordVisit(Context::Background(), "doctor-17", v);
  ASSERT_TRUE(r.has_value()) << r.error().Detail();
  EXPECT_TRUE(r->loginCounted);
  EXPECT_EQ(r->reason, "counted");
  auto sent = fake.Requests("/auth/visit", "POST");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body), ToJson(v));
  EXPECT_EQ(sent[0].Header("X-Kestrova-Authorization"), "Bearer " + client->Snapshot().access);

  // The same visit again is acknowledged as not counted.
  EXPECT_EQ(client->RecordVisit(Context::Background(), "doctor-17", v)->reason, "interval_not_elapsed");

  auto other = client->RecordVisit(Context::Background(), "clinic-5", v);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(IsVisitAccountChanged(other.error()));

  auto invalid = client->RecordVisit(Context::Background(), "doctor-17", {"x", "password", "0.1.0"});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().FindAPIError()->status, 400);
  EXPECT_EQ(invalid.error().FindReason(), "invalid_visit");
  // Both requests were for doctor-17 with a valid visit. The other account and the malformed id
  // were turned away before anything was sent, so the 400 above is the client's own.
  EXPECT_EQ(fake.Count("/auth/visit"), 2u);
}

TEST_F(VisitTest, A401RefreshesOnceUnlessRevoked) {
  Visit v{kID, "remember", "0.1.0"};
  // The fault serves one request only. The 401 leads to one refresh and a second POST that
  // succeeds, hence two visits and one refresh. With the reason account_revoked below, the same
  // status ends the call at once.
  fake.AddFault(Fault::Status("/auth/visit", 401, "Сессия истекла", "unauthorized"));
  ASSERT_TRUE(client->RecordVisit(Context::Background(), "doctor-17", v).has_value());
  EXPECT_EQ(fake.Count("/auth/visit"), 2u);
  EXPECT_EQ(fake.Count("/auth/refresh"), 1u);

  fake.ClearLog();
  fake.AddFault(Fault::Status("/auth/visit", 401, "Доступ отозван", "account_revoked"));
  auto revoked = client->RecordVisit(Context::Background(), "doctor-17", v);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().FindReason(), "account_revoked");
  EXPECT_EQ(fake.Count("/auth/visit"), 1u);
  EXPECT_EQ(fake.Count("/auth/refresh"), 0u);
}

TEST_F(VisitTest, AcknowledgementsAreChecked) {
  Visit v{kID, "password", "0.1.0"};
  // An acknowledgement must repeat the visit's id and pair "counted" with true and
  // "interval_not_elapsed" with false. The rows break the id, the pairing both ways, the known
  // reasons, a field's type and the shape of the whole.
  const char* bad[] = {
      R"({"visitId":"ffffffffffffffffffffffffffffffff","loginCounted":true,"reason":"counted"})",
      R"({"visitId":"0123456789abcdef0123456789abcdef","loginCounted":false,"reason":"counted"})",
      R"({"visitId":"0123456789abcdef0123456789abcdef","loginCounted":true,"reason":"interval_not_elapsed"})",
      R"({"visitId":"0123456789abcdef0123456789abcdef","loginCounted":true,"reason":"other"})",
      R"({"visitId":5})",
      R"([])",
  };
  for (const char* data : bad) {
    fake.SetReply("POST", "/auth/visit", Json::parse(data));
    auto r = client->RecordVisit(Context::Background(), "doctor-17", v);
    ASSERT_FALSE(r.has_value()) << data;
    EXPECT_EQ(r.error().Message(), "invalid visit acknowledgement") << data;
  }
}

}  // namespace
}  // namespace kestrova::client

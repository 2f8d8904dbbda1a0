// Guest links and invitations into an open viewing against the fake service: the checks before
// the call, what is asked of the service, and the checks of the link that comes back.
#include "app/online/invites.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/online/launch.h"
#include "core/crypto.h"
#include "platform/process.h"
#include "app/app_fixture.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the user reads, spelled out here so that a changed text fails these tests.
constexpr const char* kBadRequest = "Некорректный запрос гостевой ссылки";

constexpr std::int64_t kFile = 5001;  // the sample CT of record 1001
// 32 hexadecimal digits in both cases. The malformed requests further down are cut from or added
// to this value, so each differs from an accepted request in one respect.
const std::string kRequest = "0123456789abcdef0123456789ABCDEF";
// Serves both as the entry of a recorded window and as the first part of the ticket in link(). It
// is 32 digits long; the same value without its first digit is refused as a window entry below.
const std::string kEntry = "00112233445566778899aabbccddeeff";

// Runs the app against the fake service with the sample data loaded and doctor-17 signed in. Tests
// that need another account change it themselves, and those that need an open viewing add a window
// record, since none is added at the start.
class OnlineInvites : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    service.AddSampleData();
    ASSERT_TRUE(startApp(idleOptions()));
    signIn("doctor-17");
  }

  void signIn(const std::string& key) { ASSERT_TRUE(test::SignIn(*app, service, key)); }
  void setAccount(std::optional<core::Account> account) { ASSERT_TRUE(test::SetAccount(*app, std::move(account))); }
  // The record of an online window whose process is `id` (this test itself by default).
  void addWindow(const std::string& owner, std::int64_t file, const std::string& entry,
                 std::optional<platform::ProcessIdentity> id = std::nullopt) {
    // The test's own process is certainly running, so a record made with it counts as an open
    // window. Tests of closed windows pass the identity of a process they started and ended.
    if (!id) {
      auto self = platform::CurrentProcess();
      ASSERT_TRUE(self);
      id = *self;
    }
    core::Running r;
    // The process number is stored with the creation value, because a system may give the number
    // of an ended process to a new one.
    r.pid = id->pid;
    r.created = id->created;
    r.onlineOwner = owner;
    r.onlineFile = file;
    r.onlineEntry = entry;
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
      // Records are appended, so a second call leaves both windows in the library. A test that
      // judges one window at a time has to clear the list first.
      l.online.push_back(r);
      return Ok();
    }));
  }
  // Builds a start link on the service's own host unless another is given. For example,
  // link("file_id=5001&doctor_id=17") gives https, the service's host and port, then
  // /start?ticket=00112233445566778899aabbccddeeff.sig&file_id=5001&doctor_id=17.
  std::string link(std::string_view query, std::string_view host = {}) const {
    return "https://" + std::string(host.empty() ? service.HostPort() : std::string(host)) +
           "/start?ticket=" + kEntry + ".sig&" + std::string(query);
  }
  Json lastBody(std::string_view path) {
    auto reqs = service.Requests(path, "POST");
    // With no POST to the path the result is a null Json, so the comparison in the test fails
    // instead of back() being called on an empty list.
    return reqs.empty() ? Json(nullptr) : Json::parse(reqs.back().body);
  }

};

TEST_F(OnlineInvites, GuestLinkForTheSignedInDoctor) {
  const Json r = CreateGuestLink(*app, kFile, kRequest);
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const std::string url = r["data"]["url"];
  EXPECT_TRUE(url.starts_with(service.Origin() + "/start?ticket=")) << url;
  EXPECT_NE(url.find("doctor_id=17"), std::string::npos) << url;
  EXPECT_GT(r["data"]["expiresAt"].get<std::int64_t>(), 0);
  // The whole body is compared, so an extra field fails the test just as a missing one does.
  EXPECT_EQ(lastBody("/guest-link"), (Json{{"fileId", kFile}, {"requestId", kRequest}}));
}

TEST_F(OnlineInvites, GuestLinkRequestIsCheckedFirst) {
  struct Case {
    std::int64_t file;
    std::string request;
    const char* error;
  };
  const Case cases[] = {
      {0, kRequest, kBadRequest},
      {-5, kRequest, kBadRequest},
      {kFile, kRequest.substr(1), kBadRequest},
      {kFile, kRequest + "0", kBadRequest},
      {kFile, kRequest.substr(1) + "g", kBadRequest},
  };
  // A valid doctor is still signed in here, so the refusal comes from the arguments. The last
  // three rows have 31 digits, 33 digits, and 32 characters of which the last, g, is not
  // hexadecimal.
  for (const auto& c : cases) EXPECT_EQ(CreateGuestLink(*app, c.file, c.request)["error"], c.error) << c.request;
  setAccount(std::nullopt);
  EXPECT_EQ(CreateGuestLink(*app, kFile, kRequest)["error"], "Войдите в личный кабинет");
  // An account that is neither a doctor nor a clinic gets the same answer as no account at all.
  setAccount(core::Account{.kind = "admin", .id = 3});
  EXPECT_EQ(CreateGuestLink(*app, kFile, kRequest)["error"], "Войдите в личный кабинет");
  // Checked once at the end, this covers every refusal above: none of them reached the service.
  EXPECT_EQ(service.Count("/guest-link"), 0u);
}

// The same reply judged for a doctor and a clinic: a clinic's links carry doctor 0.
TEST_F(OnlineInvites, GuestLinkChecks) {
  struct Case {
    const char* name;
    std::string account;
    Json reply;
    bool accepted;
  };
  // The expiry is a Json rather than a number so that rows can also send 0 or a text in its place.
  const auto reply = [](std::string url, Json expires = 1893456000) {
    return Json{{"url", std::move(url)}, {"expiresAt", std::move(expires)}};
  };
  // File 5001 is asked for throughout. A repeated key is refused even when both values agree, and
  // file%5Fid counts as file_id because %5F is an encoded underscore. %zz is not a valid escape,
  // yet that second file_id still spoils the link.
  const Case cases[] = {
      {"doctor's own link", "doctor-17", reply(link("file_id=5001&doctor_id=17")), true},
      {"a doctor's link for a clinic", "clinic-5", reply(link("file_id=5001&doctor_id=17")), false},
      {"clinic link", "clinic-5", reply(link("file_id=5001&doctor_id=0")), true},
      {"another doctor", "doctor-17", reply(link("file_id=5001&doctor_id=18")), false},
      {"another file", "doctor-17", reply(link("file_id=5002&doctor_id=17")), false},
      {"no doctor", "doctor-17", reply(link("file_id=5001")), false},
      {"a second file", "doctor-17", reply(link("file_id=5001&doctor_id=17&file_id=5002")), false},
      {"the same file twice", "doctor-17", reply(link("file_id=5001&file_id=5001&doctor_id=17")), false},
      {"a second file, encoded", "doctor-17", reply(link("file_id=5001&doctor_id=17&file%5Fid=5002")), false},
      {"a second file with a broken value", "doctor-17", reply(link("file_id=5001&doctor_id=17&file_id=%zz")), false},
      {"a second doctor", "doctor-17", reply(link("doctor_id=17&file_id=5001&doctor_id=18")), false},
      {"another host", "doctor-17", reply(link("file_id=5001&doctor_id=17", "evil.test")), false},
      {"fragment", "doctor-17", reply(link("file_id=5001&doctor_id=17") + "#x"), false},
      {"expired at 0", "doctor-17", reply(link("file_id=5001&doctor_id=17"), 0), false},
      {"expiry as text", "doctor-17", reply(link("file_id=5001&doctor_id=17"), "1893456000"), false},
      {"url not text", "doctor-17", Json{{"url", 7}, {"expiresAt", 1893456000}}, false},
      {"no data", "doctor-17", Json(nullptr), false},
  };
  for (const auto& c : cases) {
    // The account decides which doctor number is expected, so it is set for each row: 17 for
    // doctor-17, 0 for clinic-5.
    signIn(c.account);
    service.SetReply("POST", "/guest-link", c.reply);
    const Json r = CreateGuestLink(*app, kFile, kRequest);
    if (c.accepted) {
      ASSERT_TRUE(r["ok"].get<bool>()) << c.name << " " << r.dump();
      // Comparing with the full reply shows that the link and its expiry are passed on unaltered.
      EXPECT_EQ(r["data"], c.reply) << c.name;
    } else {
      EXPECT_EQ(r["error"], "Сервер вернул недопустимую гостевую ссылку") << c.name << " " << r.dump();
    }
  }
}

TEST_F(OnlineInvites, GuestLinkRefusedWhenTheAccountChangedMeanwhile) {
  service.AddFault(test::Fault::Hold("/guest-link"));
  // The main thread is inside CreateGuestLink while the service holds its request. The account
  // must change after the request has arrived and before the reply is released; released earlier,
  // the call could finish under the old account. EXPECT is used for the wait because a failed
  // ASSERT would leave the lambda without releasing the request.
  std::thread other([&] {
    EXPECT_TRUE(service.WaitHeld());
    setAccount(core::Account{.kind = "clinic", .id = 5, .name = "Клиника"});
    service.ReleaseHeld();
  });
  const Json r = CreateGuestLink(*app, kFile, kRequest);
  other.join();
  EXPECT_EQ(r["error"], "Аккаунт изменился. Создайте ссылку заново") << r.dump();
}

TEST_F(OnlineInvites, ServiceRefusalKeepsItsTextReasonAndRetry) {
  service.AddFault(test::Fault::Status("/guest-link", 429, "Слишком много ссылок", "rate_limited", 30));
  service.AddFault(test::Fault::Status("/online-invite", 403, "Приглашения недоступны", "forbidden"));
  // Without an open window the invitation would be refused locally and the service's 403 would not
  // be seen.
  addWindow("doctor-17", kFile, kEntry);
  const Json link = CreateGuestLink(*app, kFile, kRequest);
  EXPECT_EQ(link["error"], "Слишком много ссылок");
  EXPECT_EQ(link["reason"], "rate_limited");
  EXPECT_EQ(link["retryAfter"], 30);
  const Json invite = CreateOnlineInvite(*app, kFile, "watch");
  EXPECT_EQ(invite["error"], "Приглашения недоступны");
  EXPECT_EQ(invite["reason"], "forbidden");
}

TEST_F(OnlineInvites, InvitationIntoTheOpenViewing) {
  addWindow("doctor-17", kFile, kEntry);
  for (const std::string mode : {"watch", "help"}) {
    const Json r = CreateOnlineInvite(*app, kFile, mode);
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["data"]["url"].get<std::string>().ends_with("?mode=" + mode));
    // The entry is not an argument of the call; it is taken from the window record added above.
    EXPECT_EQ(lastBody("/online-invite"), (Json{{"fileId", kFile}, {"entry", kEntry}, {"mode", mode}}));
  }
}

TEST_F(OnlineInvites, InvitationNeedsAKnownModeTheLockAndAnOpenWindow) {
  addWindow("doctor-17", kFile, kEntry);
  // Modes are matched exactly, so a capital letter is enough for a refusal.
  for (const std::string mode : {"", "Watch", "edit"})
    EXPECT_EQ(CreateOnlineInvite(*app, kFile, mode)["error"], "Неизвестный вид приглашения") << mode;
  {
    // This thread holds the lock during the call, so the call must answer at once: waiting for the
    // lock would hang the test. The block ends before the account is removed, leaving the lock
    // free for the sign-in check.
    auto held = app->viewerMu.Try();
    ASSERT_TRUE(held);
    const Json r = CreateOnlineInvite(*app, kFile, "watch");
    EXPECT_EQ(r["error"], "Дождитесь завершения текущего открытия");
    EXPECT_EQ(r["reason"], "local_open_busy");
  }
  setAccount(std::nullopt);
  EXPECT_EQ(CreateOnlineInvite(*app, kFile, "watch")["error"], "Войдите в личный кабинет");
  EXPECT_EQ(service.Count("/online-invite"), 0u);
}

TEST_F(OnlineInvites, InvitationWithoutALiveWindowOfThisAccountAndFile) {
  // A process that has ended: its window was closed a moment ago.
  auto ended = platform::Start("/bin/true", "/", {});
  ASSERT_TRUE(ended) << ended.error().Detail();
  // Waiting here makes sure the process is gone before its identity is put in a window record.
  ended->Wait();
  struct Case {
    const char* name;
    std::string owner;
    std::int64_t file;
    std::string entry;
    bool alive;
  };
  const Case cases[] = {
      {"closed window", "doctor-17", kFile, kEntry, false},
      {"another account", "clinic-5", kFile, kEntry, true},
      {"another file", "doctor-17", 5004, kEntry, true},
      {"no entry", "doctor-17", kFile, "", true},
      {"short entry", "doctor-17", kFile, kEntry.substr(1), true},
  };
  for (const auto& c : cases) {
    // Each row is judged with its own window alone; one left from an earlier row could change the
    // answer.
    ASSERT_TRUE(app->Store().Update([](core::Library& l) {
      l.online.clear();
      return Ok();
    }));
    // The other rows use a live process, so their refusal comes from the owner, the file or the
    // entry.
    if (c.alive) addWindow(c.owner, c.file, c.entry);
    else addWindow(c.owner, c.file, c.entry, ended->Id());
    EXPECT_EQ(CreateOnlineInvite(*app, kFile, "help")["error"], "Сначала откройте этот КТ онлайн") << c.name;
  }
  EXPECT_EQ(service.Count("/online-invite"), 0u);
}

TEST_F(OnlineInvites, InvitationRefusedWhenTheWindowClosedMeanwhile) {
  // The process has to be alive when the invitation is first checked and gone when the reply is
  // judged. It sleeps for 30 seconds to outlast the first check and is killed by the thread below.
  auto window = platform::Start("/bin/sleep", "/", {"30"});
  ASSERT_TRUE(window) << window.error().Detail();
  addWindow("doctor-17", kFile, kEntry, window->Id());
  service.AddFault(test::Fault::Hold("/online-invite"));
  std::thread closer([&] {
    EXPECT_TRUE(service.WaitHeld());
    window->Kill();
    // The reply is released after the process has ended; otherwise the check after the reply might
    // still find it running.
    window->Wait();
    service.ReleaseHeld();
  });
  const Json r = CreateOnlineInvite(*app, kFile, "watch");
  closer.join();
  EXPECT_EQ(r["error"], "Просмотр уже закрыт") << r.dump();
}

TEST_F(OnlineInvites, InvitationLinkChecks) {
  addWindow("doctor-17", kFile, kEntry);
  struct Case {
    Json url;
    bool accepted;
  };
  // Unlike a guest link, an invitation may lead to a host other than the service. It still has to
  // be an https address with a host, without a user name or a space, and be given as text.
  const Case cases[] = {
      {"https://meet.example.org/join/abc?mode=watch", true},
      {"https://" + service.HostPort() + "/join/abc", true},
      {"http://meet.example.org/join/abc", false},
      {"https://user@meet.example.org/join/abc", false},
      {"https:///join/abc", false},
      {"/join/abc", false},
      {"https://meet.example.org/join/a b", false},
      {7, false},
  };
  for (const auto& c : cases) {
    service.SetReply("POST", "/online-invite", Json{{"url", c.url}});
    const Json r = CreateOnlineInvite(*app, kFile, "watch");
    if (c.accepted) {
      ASSERT_TRUE(r["ok"].get<bool>()) << c.url << " " << r.dump();
      EXPECT_EQ(r["data"]["url"], c.url);
    } else {
      EXPECT_EQ(r["error"], "Сервер вернул недопустимое приглашение") << c.url << " " << r.dump();
    }
  }
}

}  // namespace
}  // namespace kestrova

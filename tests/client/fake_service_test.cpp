// The fake service's own behaviour, seen through the client: what other tests rely on.
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include "client/client.h"
#include "core/crypto.h"
#include "support/temp_dir.h"

namespace kestrova::test {
namespace {

using client::Client;
using client::ClientOptions;

// Each test gets its own fake service with sample data and a client already signed in as the
// doctor, so faults and logged requests do not carry over from one test to the next.
class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.AddSampleData();
    // The origin and the CA file both come from the running fake, so the client can verify the
    // fake's TLS certificate.
    c = std::make_unique<Client>(ClientOptions{.origin = fake.Origin(), .caFile = fake.CAPath().string()});
    // A failed assertion in SetUp makes gtest skip the test body, so tests may use c without
    // checking the sign-in again.
    ASSERT_TRUE(c->Login(Context::Background(), "doctor", "doctor", "doctor-pass", "dev").has_value());
  }

  // The status member tells whether the fetch itself went through; the HTTP code is in
  // reply.status.
  struct Got {
    Status status;
    core::FetchReply reply;
    std::string body;
  };
  // Collects one whole reply. The callbacks write into the local g by reference, which relies on
  // Fetch being done with them when it returns, and pieces of the body are joined in the order
  // they arrive.
  Got fetch(const std::string& url, core::Headers headers = {}) {
    Got g;
    core::FetchHandler h;
    h.onReply = [&](const core::FetchReply& r) {
      g.reply = r;
      return Ok();
    };
    h.onData = [&](std::span<const std::byte> p) {
      g.body.append(reinterpret_cast<const char*>(p.data()), p.size());
      return Ok();
    };
    g.status = c->Fetch(Context::Background(), {.url = url, .headers = std::move(headers)}, h);
    return g;
  }

  // Declared before the client so that it is destroyed after it: the service outlives the
  // connection to it.
  FakeService fake;
  std::unique_ptr<Client> c;
};

// Follows the path from the record list to a file's metadata, its content and its launch. Each
// step takes its id or address from an earlier reply, so a break early on ends the test there.
TEST_F(FakeServiceTest, SampleDataServesTheWholeRoadOfACT) {
  // Request takes a path without the /api/desktop/v1 prefix, while the addresses given to fetch,
  // such as a package's url, already contain it.
  auto list = c->Request(Context::Background(), "GET", "/records?q=&filter=all&page=1");
  ASSERT_TRUE(list.has_value()) << list.error().Detail();
  // Enough records for two pages and a search that narrows them.
  ASSERT_EQ((*list)["items"].size(), 20u);
  // With 20 records to a page, 23 records make two pages, the second holding three.
  EXPECT_EQ((*list)["total"], 23);
  EXPECT_EQ((*list)["pages"], 2);
  auto found = c->Request(Context::Background(), "GET", "/records?q=%D0%BF%D0%B5%D1%82%D1%80%D0%BE%D0%B2&filter=all&page=1");
  ASSERT_TRUE(found.has_value()) << found.error().Detail();
  EXPECT_EQ((*found)["total"], 3) << "петров, whatever the case: Петров, Петрова and Семёнов Виктор Петрович";
  const Json record = (*list)["items"][0];
  core::Record r;
  core::FromJson(record, r);
  ASSERT_FALSE(r.files.empty());
  ASSERT_TRUE(r.files[0].ct);

  auto meta = c->Request(Context::Background(), "GET", "/files/" + std::to_string(r.files[0].id) + "/metadata");
  ASSERT_TRUE(meta.has_value()) << meta.error().Detail();
  core::Package p;
  core::FromJson(*meta, p);
  EXPECT_EQ(p.adapter, "ct-dcm-txt-v1");
  // The quotes belong to the tag itself, so the value can be sent as it stands in If-Range.
  EXPECT_EQ(p.etag, "\"" + p.sha256 + "\"");
  // Asking for no content coding keeps the bytes on the wire equal to the file's, so the size,
  // hash and Content-Length checks below can all be made against the package.
  Got got = fetch(p.url, {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(got.status.has_value()) << got.status.error().Detail();
  EXPECT_EQ(got.reply.status, 200);
  EXPECT_EQ(static_cast<std::int64_t>(got.body.size()), p.bytes);
  EXPECT_EQ(core::Sha256Hex(got.body), p.sha256);
  EXPECT_EQ(got.reply.Header("Content-Length"), std::to_string(p.bytes));

  auto viewers = c->Request(Context::Background(), "GET", "/viewers");
  ASSERT_TRUE(viewers.has_value());
  ASSERT_EQ((*viewers)["items"].size(), 1u);
  EXPECT_EQ((*viewers)["items"][0]["id"], (*viewers)["items"][0]["sha256"]);

  auto launch = c->Request(Context::Background(), "POST", "/launch",
                           Json{{"fileId", r.files[0].id}, {"requestId", core::RandomID()}});
  ASSERT_TRUE(launch.has_value()) << launch.error().Detail();
  const std::string url = (*launch)["url"];
  // The ticket's value is not known in advance, so the address is checked by its start and by the
  // parameters it must contain.
  EXPECT_TRUE(url.starts_with(fake.Origin() + "/start?ticket=")) << url;
  EXPECT_NE(url.find("&file_id=" + std::to_string(r.files[0].id)), std::string::npos);
  EXPECT_NE(url.find("&doctor_id=17"), std::string::npos);
  EXPECT_EQ((*launch)["record"]["id"], r.id);

  // The record belongs to the clinic too; an unknown one to nobody.
  EXPECT_FALSE(c->Request(Context::Background(), "GET", "/records/999").has_value());
  EXPECT_EQ(c->Request(Context::Background(), "GET", "/records/999").error().FindAPIError()->status, 404);
  // A second client with its own session on the same fake, so the doctor's sign-in in c stays as
  // it was.
  Client clinic({.origin = fake.Origin(), .caFile = fake.CAPath().string()});
  ASSERT_TRUE(clinic.Login(Context::Background(), "clinic", "clinic", "clinic-pass", "dev").has_value());
  EXPECT_EQ((*clinic.Request(Context::Background(), "GET", "/records/" + std::to_string(r.id)))["id"], r.id);
  EXPECT_EQ((*clinic.Request(Context::Background(), "GET", "/options"))["doctors"][0]["id"], 17);
}

// The demo's next run: a new fake on the same state file still knows the sign-in.
TEST(FakeServiceState, TokensOutliveTheProcess) {
  // Declared first so that the directory with the state file outlives the fakes that use it.
  TempDir dir;
  const auto state = dir / "state.json";
  // Kept outside the block, because the first fake and its client are destroyed at the closing
  // brace, before the second fake starts.
  client::Tokens tokens;
  {
    FakeService first({.stateFile = state});
    first.AddSampleData();
    Client c(ClientOptions{.origin = first.Origin(), .caFile = first.CAPath().string()});
    ASSERT_TRUE(c.Login(Context::Background(), "doctor", "doctor", "doctor-pass", "dev").has_value());
    tokens = c.Snapshot();
  }
  FakeService second({.stateFile = state});
  second.AddSampleData();
  Client c(ClientOptions{.origin = second.Origin(), .caFile = second.CAPath().string()});
  // No Login is made on this client: the tokens issued by the first fake are its only credentials.
  c.Restore(tokens);
  auto profile = c.Request(Context::Background(), "GET", "/profile");
  ASSERT_TRUE(profile.has_value()) << profile.error().Detail();
  EXPECT_EQ((*profile)["account"]["id"], 17);
  // A fake without the state file knows nothing of it.
  FakeService fresh;
  fresh.AddSampleData();
  Client other(ClientOptions{.origin = fresh.Origin(), .caFile = fresh.CAPath().string()});
  // The same tokens fail here although the sample data is the same, so it is the state file that
  // made them valid above.
  other.Restore(tokens);
  EXPECT_FALSE(other.Request(Context::Background(), "GET", "/profile").has_value());
}

TEST_F(FakeServiceTest, UpdatesAreOfferedAtTheirContentPath) {
  EXPECT_TRUE((*c->Request(Context::Background(), "GET", "/updates?current=0.1.0"))["package"].is_null());
  auto pkg = fake.SetUpdate({.content = std::string(2 * 1024 * 1024, 'u'), .version = "0.2.0"},
                            Json::array({{{"version", "0.2.0"}, {"items", {"Исправления"}}}}));
  EXPECT_EQ(pkg.url, "/api/desktop/v1/updates/" + pkg.id + "/content");
  EXPECT_EQ(pkg.adapter, "kestrova-exe-v1");
  auto offer = c->Request(Context::Background(), "GET", "/updates?current=0.1.0");
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ((*offer)["package"]["sha256"], pkg.sha256);
  EXPECT_EQ((*offer)["changes"][0]["version"], "0.2.0");
  // Index 1 is the second query: the one made before SetUpdate is logged too, at index 0. The
  // logged target keeps the prefix and the query string.
  EXPECT_EQ(fake.Requests("/updates")[1].target, "/api/desktop/v1/updates?current=0.1.0");
}

TEST_F(FakeServiceTest, OnlineSaveHandsOutTheScriptedXML) {
  auto launch = c->Request(Context::Background(), "POST", "/launch", Json{{"fileId", 5001}, {"requestId", "x"}});
  ASSERT_TRUE(launch.has_value());
  fake.SetOnlineSaveXML("<state a=\"1\"/>");
  std::string token = (*launch)["saveToken"];
  // The save token is the only credential the fake looks at for this call.
  auto saved = c->Request(Context::Background(), "POST", "/online-save", Json{{"token", token}, {"action", "poll"}});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["stage"], "saved");
  // The XML travels as Base64, but the sha256 beside it is taken over the decoded text.
  EXPECT_EQ(core::Base64Decode((*saved)["xml"].get<std::string>()).value(), "<state a=\"1\"/>");
  EXPECT_EQ((*saved)["sha256"], core::Sha256Hex("<state a=\"1\"/>"));
  // The client is still signed in here, so the 403 comes from the unknown save token and not from
  // the session.
  auto refused = c->Request(Context::Background(), "POST", "/online-save", Json{{"token", "nope"}, {"action", "state"}});
  EXPECT_EQ(refused.error().FindAPIError()->status, 403);
}

TEST_F(FakeServiceTest, DownloadFaultsAndRanges) {
  const std::string content = [] {
    std::string s(150'000, '\0');
    // The bytes repeat with a period of 251, so a slice taken at a wrong offset nearly always
    // differs: offset 10 starts with byte 10, offset 100000 with byte 102.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
    return s;
  }();
  auto pkg = fake.AddDownload({.content = content, .adapter = "file-pdf"});
  const std::string etag = "\"" + pkg.sha256 + "\"";
  const std::string total = "/" + std::to_string(content.size());

  // For etag, an empty string differs from nullopt: it expects a reply without a tag, while
  // nullopt expects the package's own.
  struct Case {
    const char* name;
    DownloadFault fault;
    core::Headers headers;
    int status;
    std::string body;
    std::string contentRange;
    std::optional<std::string> etag;   // none: the real one
    bool contentLength = true;
  };
  // Range ends are inclusive, so 10-19 is ten bytes and 100000- runs to 149999. An If-Range tag
  // that does not match turns the range request into a full 200 reply. The contentRange fault
  // changes the header alone; the body is still the slice asked for.
  const Case cases[] = {
      {"whole", {}, {}, 200, content, "", std::nullopt},
      {"from offset", {}, {{"Range", "bytes=100000-"}, {"If-Range", etag}}, 206, content.substr(100000),
       "bytes 100000-149999" + total, std::nullopt},
      {"closed range", {}, {{"Range", "bytes=10-19"}}, 206, content.substr(10, 10), "bytes 10-19" + total, std::nullopt},
      {"changed entity", {}, {{"Range", "bytes=10-"}, {"If-Range", "\"other\""}}, 200, content, "", std::nullopt},
      {"range ignored", {.ignoreRange = true}, {{"Range", "bytes=10-"}}, 200, content, "", std::nullopt},
      {"no entity tag", {.etag = ""}, {}, 200, content, "", ""},
      {"weak entity tag", {.etag = "W/" + etag}, {}, 200, content, "", "W/" + etag},
      {"other total", {.contentRange = "bytes 10-149999/*"}, {{"Range", "bytes=10-"}}, 206, content.substr(10),
       "bytes 10-149999/*", std::nullopt},
      {"chunked", {.noContentLength = true}, {}, 200, content, "", std::nullopt, false},
      {"one byte too many", {.extra = "!"}, {}, 200, content + "!", "", std::nullopt},
      {"short stall", {.stallAfter = 5000, .stallFor = std::chrono::milliseconds(50)}, {}, 200, content, "",
       std::nullopt},
  };
  for (const auto& k : cases) {
    // Each row's fault must fully replace the one before it, as nothing is cleared in between:
    // "other total" gets its 206 although "range ignored" was set earlier on the same address.
    fake.SetDownloadFault(pkg.url, k.fault);
    Got g = fetch(pkg.url, k.headers);
    ASSERT_TRUE(g.status.has_value()) << k.name << ": " << g.status.error().Detail();
    EXPECT_EQ(g.reply.status, k.status) << k.name;
    // Comparing inside EXPECT_TRUE keeps 150 000 binary bytes out of a failure message; the size
    // is printed instead.
    EXPECT_TRUE(g.body == k.body) << k.name << ": " << g.body.size() << " bytes";
    EXPECT_EQ(g.reply.Header("Content-Range"), k.contentRange) << k.name;
    EXPECT_EQ(g.reply.Header("ETag"), k.etag.value_or(etag)) << k.name;
    EXPECT_EQ(!g.reply.Header("Content-Length").empty(), k.contentLength) << k.name;
  }

  fake.ClearFaults();
  // The last byte is at 149999, so a range starting at 150000 has nothing to return. The 416 reply
  // still states the full size.
  Got beyond = fetch(pkg.url, {{"Range", "bytes=150000-"}});
  EXPECT_EQ(beyond.reply.status, 416);
  EXPECT_EQ(beyond.reply.Header("Content-Range"), "bytes */150000");

  // A fault may apply to a number of requests only.
  fake.SetDownloadFault(pkg.url, {.status = 503, .times = 1});
  EXPECT_EQ(fetch(pkg.url).reply.status, 503);
  EXPECT_EQ(fetch(pkg.url).reply.status, 200);
}

}  // namespace
}  // namespace kestrova::test

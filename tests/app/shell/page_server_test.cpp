// The page server as a black box: the page, the bridge and its token over loopback HTTP.
#include <httplib.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/json.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

// Each test runs its own server process, with config, home and data folders inside a temporary
// directory. SetUp learns the address from the first line the server prints, and TearDown stops
// the process.
class PageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string program = test::BinPath("kestrova-page-server").string();
    const std::string cfg = (dir_ / "cfg").string();
    const std::string home = dir_.Path().string();
    const std::string data = (dir_ / "data").string();
    pid_ = ::fork();
    // The child's standard output becomes the pipe, the parent's only source for the URL, since
    // port 0 leaves the port to the system. If exec fails, _exit ends the child without running
    // the test program's exit handlers.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), "--config-dir", cfg.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so a server that dies before printing gives end of
    // file and a null from fgets instead of an endless wait.
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    url_ = Json::parse(line).at("url").get<std::string>();
    const auto q = url_.find("/?token=");
    ASSERT_NE(q, std::string::npos);
    origin_ = url_.substr(0, q);
    // The marker "/?token=" is 8 characters long, so the token is everything after it.
    token_ = url_.substr(q + 8);
  }
  void TearDown() override {
    // gtest calls TearDown even after SetUp failed. A pid of -1 must not reach kill, which would
    // then signal every process it is permitted to.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // An empty token sends no header at all, which keeps a missing token and a wrong one as separate
  // cases.
  httplib::Result call(const std::string& body, const std::string& token) {
    httplib::Client c(origin_);
    httplib::Headers h;
    if (!token.empty()) h.emplace("X-Kestrova-Token", token);
    return c.Post("/bridge/call", h, body, "application/json");
  }

  test::TempDir dir_;
  pid_t pid_ = -1;
  std::string url_, origin_, token_;
};

TEST_F(PageServer, ServesThePageAndTheBridgeBehindItsToken) {
  EXPECT_TRUE(url_.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(token_.size(), 32u);
  httplib::Client c(origin_);

  auto page = c.Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  const std::string cookie = page->get_header_value("Set-Cookie");
  ASSERT_FALSE(cookie.empty());

  // Page files need the cookie; without it every request is refused.
  EXPECT_EQ(c.Get("/bridge.js")->status, 403);
  // Only the name=value part before the first ';' is sent back; what follows are attributes for
  // the browser.
  httplib::Headers withCookie{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  auto js = c.Get("/bridge.js", withCookie);
  EXPECT_EQ(js->status, 200);
  EXPECT_NE(js->get_header_value("Content-Type").find("javascript"), std::string::npos);
  // The cookie is accepted here, so an unknown id ends in 404 and not in 403.
  auto media = c.Get("/local-pdf/0123456789abcdef0123456789abcdef", withCookie);
  EXPECT_EQ(media->status, 404);
  EXPECT_EQ(media->body, "404 page not found\n");

  auto version = call(R"({"id":7,"name":"VersionInfo","args":[]})", token_);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  const Json v = Json::parse(version->body);
  EXPECT_EQ(v["id"], 7);
  EXPECT_TRUE(v["result"].contains("display"));

  EXPECT_EQ(Json::parse(call(R"({"id":8,"name":"State","args":[1]})", token_)->body)["error"],
            "function arguments mismatch");
  EXPECT_EQ(call(R"({"id":9,"name":"State","args":[]})", "")->status, 403);
  // This token has the right length, so the refusal has to come from its content.
  EXPECT_EQ(call(R"({"id":9,"name":"State","args":[]})", std::string(32, '0'))->status, 403);
  EXPECT_EQ(c.Get("/bridge/events?token=wrong")->status, 403);
}

}  // namespace
}  // namespace kestrova

// The bridge driver as a black box: JSON lines in, JSON lines out.
#include <gtest/gtest.h>

#include <map>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "app/shell/version.h"
#include "core/json.h"
#include "core/paths.h"
#include "platform/process.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

// Runs the driver over `input` and answers its output lines; `environment` is set for it (a
// variable without a value is removed), `args` go after the configuration folder.
std::vector<Json> drive(const test::TempDir& dir, const std::string& input,
                        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {},
                        std::vector<std::string> args = {}) {
  platform::StartOptions o;
  o.program = test::BinPath("kestrova-bridge");
  o.args = {"--config-dir", core::Utf8Of(dir / "cfg")};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.environment = {{"HOME", core::Utf8Of(dir.Path())}, {"XDG_DATA_HOME", core::Utf8Of(dir / "data")}};
  o.environment.insert(o.environment.end(), environment.begin(), environment.end());
  o.input = platform::StreamMode::Pipe;
  o.output = platform::StreamMode::Pipe;
  auto p = platform::Start(o);
  if (!p) {
    ADD_FAILURE() << p.error().Detail();
    return {};
  }
  EXPECT_TRUE(platform::WriteAll(p->Input(), input));
  p->Input().Reset();
  std::string output;
  for (;;) {
    auto got = platform::ReadSome(p->Output());
    if (!got || got->empty()) break;
    output += *got;
  }
  EXPECT_EQ(p->Wait(), 0);
  std::vector<Json> lines;
  std::istringstream f(output);
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(Json::parse(line));
  }
  return lines;
}

TEST(BridgeDriver, StateAndVersionInfoRoundTrip) {
  test::TempDir dir;
  auto lines = drive(dir, R"({"id":1,"call":"State","args":[]}
{"id":"v","call":"VersionInfo","args":[]}
{"id":3,"call":"State","args":[true]}
{"id":4,"call":"NoSuchCall","args":[]}
not json
)");
  // The monitor's first round may push a state event between the replies.
  std::map<std::string, Json> byId;
  std::size_t replies = 0;
  for (const auto& l : lines) {
    if (l.contains("event")) continue;
    byId[l["id"].dump()] = l;
    ++replies;
  }
  ASSERT_EQ(replies, 5u);

  const Json& state = byId["1"]["result"];
  const std::vector<std::string> keys = {"settings", "account", "studies", "jobs", "viewers", "viewerRemoval",
                                         "running", "localViewer", "opening", "disc", "network", "onlineWindowOpen",
                                         "onlineWindowFile", "onlineWindowRecord", "appUpdate", "freeBytes",
                                         "cloudPath"};
  ASSERT_EQ(state.size(), keys.size()) << state.dump();
  std::size_t i = 0;
  for (const auto& [k, v] : state.items()) EXPECT_EQ(k, keys[i++]);
  EXPECT_TRUE(state["account"].is_null());
  EXPECT_EQ(state["studies"], Json::array());
  EXPECT_EQ(state["jobs"], Json::array());
  // Before the monitor's first health check, or after it found no service.
  EXPECT_TRUE(state["network"] == "checking" || state["network"] == "offline") << state["network"];
  EXPECT_EQ(state["disc"]["revision"], 0);
  EXPECT_EQ(state["appUpdate"]["currentVersion"], currentVersion().version);

  EXPECT_EQ(byId["\"v\""]["result"], Json::parse(BuildVersion()));
  EXPECT_EQ(byId["3"]["error"], "function arguments mismatch");
  EXPECT_EQ(byId["4"]["error"], "unknown method: NoSuchCall");
  EXPECT_TRUE(byId["null"]["error"].get<std::string>().starts_with("invalid request"));
  EXPECT_TRUE(std::filesystem::exists(dir / "cfg" / "library.json"));
}

#if !defined(_WIN32)
// The driver started with the user's own home (a Linux home: Windows keeps its folders in the prefix), as the browser tests and a developer start it:
// the settings it saves (the default data folder on the desktop, the registry's DataDir) land in
// its private home beside the configuration folder, and nothing appears in the given home.
TEST(BridgeDriver, ARunLeavesTheUsersHomeAndRegistryUntouched) {
  test::TempDir dir;
  auto first = drive(dir, R"({"id":1,"call":"State","args":[]})" "\n");
  Json settings;
  for (const auto& l : first)
    if (l.contains("id") && l["id"] == 1) settings = l["result"]["settings"];
  ASSERT_TRUE(settings.is_object()) << "no state";
  const std::string save = Json{{"id", 2}, {"call", "SaveSettings"}, {"args", Json::array({settings})}}.dump();
  auto second = drive(dir, save + "\n");
  Json reply;
  for (const auto& l : second)
    if (l.contains("id") && l["id"] == 2) reply = l;
  ASSERT_TRUE(reply.contains("result")) << reply.dump();

  const std::filesystem::path home = dir / "cfg.home";
  const std::string dataDir = settings["dataDir"].get<std::string>();
  EXPECT_TRUE(dataDir.starts_with(home.string() + "/")) << dataDir;
  EXPECT_TRUE(std::filesystem::is_directory(dataDir)) << dataDir;
  std::ifstream registry(home / ".local" / "share" / "Kestrova" / "registry.json");
  std::stringstream text;
  text << registry.rdbuf();
  EXPECT_NE(text.str().find("DataDir"), std::string::npos) << text.str();
  // The home the driver was started with holds only what the test itself put there.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"cfg", "cfg.home"}));
}

// A desktop without a Secret Service keyring: the sign-in works, is not remembered, and its
// reply says so; nothing of it is kept in the clear.
TEST(BridgeDriver, SignInWithoutAKeyringIsNotRemembered) {
  test::FakeService service;
  service.AddSampleData();
  test::TempDir dir;
  auto lines = drive(dir, R"({"id":1,"call":"Login","args":["doctor","doctor","doctor-pass"]})" "\n",
                     {{"DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + core::Utf8Of(dir / "no-bus")}},
                     {"--service-origin", service.Origin(), "--service-ca", core::Utf8Of(service.CAPath())});
  Json reply;
  for (const auto& l : lines)
    if (l.contains("id") && l["id"] == 1) reply = l;
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const Json& state = reply["result"]["data"];
  EXPECT_EQ(state["account"]["id"], 17);
  EXPECT_TRUE(state["settings"]["remember"].get<bool>()) << "the user's choice is left as it was";
  EXPECT_EQ(state["signInNotice"],
            "Вход выполнен, но не будет запомнен: хранилище паролей пользователя недоступно. "
            "При следующем запуске войдите снова.");
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "session.bin"));
}
#endif

}  // namespace
}  // namespace kestrova

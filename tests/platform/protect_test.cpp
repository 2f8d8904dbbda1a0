#include "platform/protect.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

// On Linux the keyring comes with the session bus (scripts/with-desktop provides both); Windows
// protects for the signed-in user without one.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
#endif
  }
};

TEST_F(ProtectTest, RoundTrip) {
  const std::string values[] = {"x", "{\"refreshToken\":\"секрет\"}", std::string("a\0b\xff", 4), std::string(100000, 'z')};
  for (const auto& v : values) {
    auto sealed = Transform(v, true);
    ASSERT_TRUE(sealed) << sealed.error().Detail();
    // Short values may turn up in random bytes by chance; longer ones must not.
    if (v.size() >= 8) {
      EXPECT_EQ(sealed->find(v.substr(0, 8)), std::string::npos) << "plain text inside the sealed form";
    }
    auto back = Transform(*sealed, false);
    ASSERT_TRUE(back) << back.error().Detail();
    EXPECT_EQ(*back, v);
  }
  // A fresh nonce every time.
  EXPECT_NE(Transform("same", true).value(), Transform("same", true).value());
}

TEST_F(ProtectTest, TamperedOrTruncatedFails) {
  auto sealed = Transform("{\"refreshToken\":\"r1\"}", true);
  ASSERT_TRUE(sealed) << sealed.error().Detail();
  struct Case {
    const char* name;
    std::string blob;
  };
  std::vector<Case> cases;
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{20}, sealed->size() - 1}) {
    std::string t = *sealed;
    t[at] = static_cast<char>(t[at] ^ 0x01);
    cases.push_back({"flipped byte", t});
  }
  cases.push_back({"cut tag", sealed->substr(0, sealed->size() - 1)});
  cases.push_back({"only the head", sealed->substr(0, 32)});
  cases.push_back({"extra byte", *sealed + "x"});
  cases.push_back({"plain text", "{\"refreshToken\":\"r1\"}"});
  for (const auto& c : cases) {
    auto r = Transform(c.blob, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), kDamagedProtectedText) << c.name;
  }
}

TEST(Protect, EmptyValueFails) {
  for (bool protect : {true, false}) {
    auto r = Transform("", protect);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Пустое защищаемое значение");
  }
}

#ifndef _WIN32
// Without a reachable keyring nothing is protected, and nothing falls back to the clear. Windows
// has no keyring to lose.
TEST(Protect, NoKeyringIsAClearError) {
  test::TempDir dir;
  StartOptions o;
  o.program = test::BinPath("kestrova-platform-probe");
  o.args = {"protect", "секрет"};
  o.environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                   {"DISPLAY", std::nullopt}};
  o.output = StreamMode::Pipe;
  auto p = Start(o);
  ASSERT_TRUE(p) << p.error().Detail();
  auto out = ReadAll(p->Output());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "error: " + std::string(kNoKeyringText) + "\n");
  EXPECT_EQ(p->Wait(), 1);
}
#endif

}  // namespace
}  // namespace kestrova::platform

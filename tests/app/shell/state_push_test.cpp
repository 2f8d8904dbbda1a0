// The state pushes of changes made from several threads at once reach the page newest last.
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/app.h"
#include "app/app_fixture.h"

namespace kestrova {
namespace {

class StatePushTest : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startApp(idleOptions()));
    app->startup(Context::Background(), [this](const std::string& name, const Json& payload) {
      if (name != "state" || !payload.contains("probe")) return;
      std::lock_guard lock(pushedMu);
      pushed.push_back(payload["probe"].get<int>());
    });
  }

  std::vector<int> pushes() {
    std::lock_guard lock(pushedMu);
    return pushed;
  }

  std::mutex pushedMu;
  std::vector<int> pushed;
};

// A push whose build began first but ends last (a large library, a slow part) must not undo the
// newer one on the page.
TEST_F(StatePushTest, ASlowOlderBuildNeverOvertakesANewerPush) {
  std::atomic<int> value = 1;
  std::promise<void> slowReading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first = true;
  app->stateParts.push_back([&](const core::Library&, Json& state) {
    state["probe"] = value.load();
    if (first.exchange(false)) {
      slowReading.set_value();
      released.wait();
    }
  });

  std::thread slow([&] { app->emit(); });
  slowReading.get_future().wait();
  value = 2;
  app->emit();
  release.set_value();
  slow.join();

  const auto seen = pushes();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 2) << "the older build reached the page after the newer one";
}

}  // namespace
}  // namespace kestrova

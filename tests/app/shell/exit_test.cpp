// The exit protocol on App: one pending prompt, answers checked against it, the close decision
// and the stop signal that ends the background tasks.
#include "app/shell/exit.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/app.h"
#include "app/documents/image_session.h"
#include "app/update/update_state.h"
#include "app/viewer/opening_state.h"
#include "app/shell/visits.h"
#include "app/app_fixture.h"
#include "support/eventually.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

class AppExitTest : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    AppOptions o = idleOptions();
    o.monitor.healthLimit = 2s;
    ASSERT_TRUE(startApp(o));
    AttachExitWindow(*app, ExitWindow{.warn = [this](const std::string& text) { warned = text; },
                                      .quit = [this] { ++quits; },
                                      .remember = [this] { ++remembered; },
                                      .pageAnswers = [this] { return pageAnswers.load(); }});
    app->startup(Context::Background(), [this](const std::string& name, const Json& payload) {
      std::lock_guard lock(eventsMu);
      events.emplace_back(name, payload);
    });
  }

  // The quit runs on a task of its own; let it finish before the fixture goes.
  void TearDown() override {
    test::Eventually([this] { return !app || !app->stop.Closed() || quits != 0; });
    ServiceAppTest::TearDown();
  }

  std::vector<Json> prompts() {
    std::lock_guard lock(eventsMu);
    std::vector<Json> out;
    for (const auto& [name, payload] : events)
      if (name == "app-exit-request") out.push_back(payload);
    return out;
  }
  int eventCount(const std::string& name) {
    std::lock_guard lock(eventsMu);
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
  }

  std::mutex eventsMu;
  std::vector<std::pair<std::string, Json>> events;
  std::atomic<int> quits = 0;
  std::atomic<int> remembered = 0;
  std::atomic<bool> pageAnswers = true;  // the main window's page can answer the prompt
  std::string warned;  // the native warning box's text
};

TEST_F(AppExitTest, TwoCloseRequestsGiveOnePrompt) {
  EXPECT_FALSE(replyJson(PendingAppExit(*app)).contains("data"));
  EXPECT_TRUE(beforeCloseHook(*app));
  EXPECT_TRUE(beforeCloseHook(*app));
  auto sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[0]["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(sent[0]["active"], false);
  EXPECT_EQ(replyJson(PendingAppExit(*app))["data"], sent[0]);
  EXPECT_FALSE(app->stop.Closed());
}

TEST_F(AppExitTest, AnswersAreCheckedAgainstThePendingPrompt) {
  ASSERT_TRUE(beforeCloseHook(*app));
  const std::string first = prompts().back()["id"];
  // A cancelled prompt is gone; the next close makes a new one.
  EXPECT_EQ(replyJson(RespondAppExit(*app, first, "cancel")), Json({{"ok", true}}));
  EXPECT_FALSE(replyJson(PendingAppExit(*app)).contains("data"));
  ASSERT_TRUE(beforeCloseHook(*app));
  const std::string second = prompts().back()["id"];
  ASSERT_NE(first, second);

  struct Case {
    std::string id, action, error;
  };
  const Case cases[] = {
      {first, "exit", "Подтверждение выхода больше не актуально"},
      {"", "exit", "Подтверждение выхода больше не актуально"},
      {second, "close-all", "Закрытие окон просмотра не было предложено"},
      {second, "quit", "Недопустимый ответ на подтверждение выхода"},
  };
  for (const auto& c : cases) {
    Json r = replyJson(RespondAppExit(*app, c.id, c.action));
    EXPECT_EQ(r["ok"], false) << c.action;
    EXPECT_EQ(r["error"], c.error) << c.action;
    EXPECT_EQ(replyJson(PendingAppExit(*app))["data"]["id"], second) << "the prompt stays answerable";
  }
  EXPECT_FALSE(app->stop.Closed());
  EXPECT_EQ(quits, 0);
}

TEST_F(AppExitTest, ExitStopsTheBackgroundTasksOnce) {
  const auto ticket = visitTicket(app->visits.get());
  ASSERT_TRUE(beforeCloseHook(*app));
  const std::string id = prompts().back()["id"];
  EXPECT_EQ(replyJson(RespondAppExit(*app, id, "exit")), Json({{"ok", true}}));
  EXPECT_TRUE(app->stop.Closed());
  // The visit loop has seen the stop: it ends and resets the tracker.
  EXPECT_TRUE(test::Eventually([&] { return visitTicket(app->visits.get()) != ticket; }));
  EXPECT_GT(visitTicket(app->visits.get()), ticket);
  EXPECT_EQ(remembered, 1);
  EXPECT_TRUE(test::Eventually([&] { return quits != 0; }));
  EXPECT_EQ(quits, 1);
  // The close that the quit causes goes through without a prompt.
  const auto before = prompts().size();
  EXPECT_FALSE(beforeCloseHook(*app));
  EXPECT_EQ(prompts().size(), before);
  EXPECT_EQ(remembered, 1);
}

TEST_F(AppExitTest, RunningWorkMarksThePromptAndCloseAllClosesWindows) {
  {
    std::lock_guard lock(app->mu);
    app->activeJob = "job-1";
  }
  int viewerCloses = 0, onlineCloses = 0;
  exitSeams(*app).closeViewer = [&] {
    ++viewerCloses;
    return viewerCloses == 1 ? Status(Fail(Error("Окно не закрыто"))) : Ok();
  };
  exitSeams(*app).closeOnline = [&] {
    ++onlineCloses;
    return Ok();
  };
  ASSERT_TRUE(beforeCloseHook(*app));
  EXPECT_EQ(prompts().back()["active"], true);
  std::string id = prompts().back()["id"];
  // The viewer refuses to close: a warning box, and the window stays.
  Json r = replyJson(RespondAppExit(*app, id, "close-all"));
  EXPECT_EQ(r["error"], "Выход отменён. Завершите текущую операцию и повторите попытку");
  EXPECT_EQ(warned, "Окно не закрыто");
  EXPECT_EQ(onlineCloses, 0);
  EXPECT_FALSE(app->stop.Closed());

  ASSERT_TRUE(beforeCloseHook(*app));
  id = prompts().back()["id"];
  EXPECT_EQ(replyJson(RespondAppExit(*app, id, "close-all")), Json({{"ok", true}}));
  EXPECT_EQ(viewerCloses, 2);
  EXPECT_EQ(onlineCloses, 1);
  EXPECT_TRUE(app->stop.Closed());
}

// A page whose process failed never answers the prompt: the backend decides alone, taking the
// prompt's default "exit" with the checks and the pause of any exit.
TEST_F(AppExitTest, APageThatCannotAnswerIsDecidedForWithExit) {
  pageAnswers = false;
  // An editor in the gone page cannot close itself; an opening still keeps the window, silently.
  {
    std::lock_guard lock(app->image->mu);
    app->image->dirty = true;
  }
  {
    auto held = app->viewerMu.Try();
    ASSERT_TRUE(held);
    EXPECT_TRUE(beforeCloseHook(*app));
  }
  EXPECT_EQ(eventCount("image-exit-request"), 0);
  EXPECT_FALSE(app->stop.Closed());
  {
    std::lock_guard lock(app->mu);
    app->activeJob = "job-1";
  }
  int viewerCloses = 0, discCancels = 0;
  exitSeams(*app).closeViewer = [&] {
    ++viewerCloses;
    return Ok();
  };
  exitSeams(*app).cancelDisc = [&] { ++discCancels; };
  EXPECT_FALSE(beforeCloseHook(*app)) << "the window closes";
  EXPECT_TRUE(prompts().empty()) << "nobody is asked";
  EXPECT_EQ(viewerCloses, 0) << "exit, not close-all: the viewer stays open";
  EXPECT_TRUE(app->stop.Closed());
  EXPECT_EQ(remembered, 1);
  EXPECT_EQ(discCancels, 1) << "the running work stops as at any exit";
}

TEST_F(AppExitTest, GuardsThatKeepTheWindowWithoutAPrompt) {
  {
    std::lock_guard lock(app->image->mu);
    app->image->dirty = true;
  }
  EXPECT_TRUE(beforeCloseHook(*app));
  EXPECT_EQ(eventCount("image-exit-request"), 1);
  {
    std::lock_guard lock(app->image->mu);
    app->image->dirty = false;
  }
  {
    std::lock_guard lock(app->mu);
    app->update->busy = true;
  }
  EXPECT_TRUE(beforeCloseHook(*app));
  {
    // An opening that is still checking holds the local-open lock.
    auto held = app->viewerMu.Try();
    ASSERT_TRUE(held);
    std::lock_guard lock(app->mu);
    app->update->busy = false;
  }
  {
    auto held = app->viewerMu.Try();
    EXPECT_TRUE(beforeCloseHook(*app));
  }
  EXPECT_TRUE(prompts().empty());
  EXPECT_FALSE(app->stop.Closed());
  // Once the update helper has taken over, the window closes at once.
  {
    std::lock_guard lock(app->mu);
    app->update->busy = app->update->restart = true;
  }
  EXPECT_FALSE(beforeCloseHook(*app));
  EXPECT_TRUE(prompts().empty());
  EXPECT_TRUE(app->stop.Closed());
  EXPECT_EQ(remembered, 1);
}

TEST_F(AppExitTest, AnOpeningWaitingForTheViewerIsCancelledFirst) {
  auto held = std::make_shared<std::optional<std::unique_lock<std::mutex>>>();
  auto done = std::make_shared<StopSignal>();
  {
    auto lock = app->viewerMu.Try();
    ASSERT_TRUE(lock);
    held->emplace(std::move(*lock));
  }
  {
    std::lock_guard lock(app->mu);
    app->opening->state = Json{{"phase", "waiting"}};
    app->opening->done = done;
    app->opening->cancel = [this, held, done] {
      // The opening ends on its own task, as a real one does.
      std::thread([this, held, done] {
        std::this_thread::sleep_for(20ms);
        {
          std::lock_guard lock(app->mu);
          app->opening->state.reset();
        }
        held->reset();
        done->Close();
      }).detach();
    };
  }
  EXPECT_TRUE(beforeCloseHook(*app));
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["active"], true);
  EXPECT_EQ(replyJson(RespondAppExit(*app, prompts()[0]["id"], "exit")), Json({{"ok", true}}));
  EXPECT_TRUE(app->stop.Closed());
}

}  // namespace
}  // namespace kestrova

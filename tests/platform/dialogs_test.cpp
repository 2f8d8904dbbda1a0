#include "platform/dialogs.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/child_lines.h"
#include "platform/process.h"
#include "platform/windows_list.h"

namespace kestrova::platform {
namespace {

// The box is this process's own window; close it the way a user's click on its close button
// does and see what the caller gets.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  }
  bool closeBoxTitled(const std::string& title) {
    return test::Eventually([&] {
      auto all = ProcessWindows(CurrentProcessId());
      if (!all) return false;
      for (const auto& w : *all) {
        if (w.title == title && w.visible && w.closable && RequestClose(w.handle)) return true;
      }
      return false;
    });
  }
};

TEST_F(DialogsTest, ClosingAYesNoQuestionAnswersNo) {
  Result<int> answer = 0;
  std::thread asker([&] { answer = NativeConfirm("Проверка Romexis", "Закрыть Romexis?", kBoxYesNo | kBoxIconQuestion); });
  const bool closed = closeBoxTitled("Проверка Romexis");
  asker.join();
  ASSERT_TRUE(closed) << "the question box did not appear";
  ASSERT_TRUE(answer) << answer.error().Detail();
  EXPECT_EQ(*answer, kAnswerNo);
}

TEST_F(DialogsTest, StartupErrorBoxReturnsWhenClosed) {
  std::thread shower([] { ShowStartupError(Error(std::string("Сбой\0 запуска", 24))); });
  const bool closed = closeBoxTitled("Kestrova");
  shower.join();
  EXPECT_TRUE(closed) << "the error box did not appear";
}


// With the GUI loop running on another thread (the program's main thread), a question asked
// from a worker is shown by that loop and the worker gets the answer.
TEST_F(DialogsTest, QuestionFromAWorkerIsShownByTheRunningLoop) {
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
  std::thread gui([&] { g_main_loop_run(loop); });
  ASSERT_TRUE(test::Eventually([&] { return g_main_loop_is_running(loop); }));
  Result<int> answer = 0;
  std::thread asker([&] { answer = NativeConfirm("Вопрос из потока", "Продолжить?", kBoxOkCancel); });
  const bool closed = closeBoxTitled("Вопрос из потока");
  asker.join();
  g_main_loop_quit(loop);
  gui.join();
  g_main_loop_unref(loop);
  ASSERT_TRUE(closed) << "the question box did not appear";
  ASSERT_TRUE(answer) << answer.error().Detail();
  EXPECT_EQ(*answer, kAnswerCancel);
}

}  // namespace
}  // namespace kestrova::platform

// The focus hand-over's wait on scripted windows.
#include <gtest/gtest.h>

#include <deque>

#include "platform/online_focus.h"

namespace kestrova::platform {
namespace {

using namespace std::chrono_literals;

constexpr WindowHandle kFrom = 10, kOnline = 20, kOther = 30;

// A scripted hand-over: `find` answers from a queue (its last entry repeats), the foreground
// becomes the online window once a message was posted when `obeys`.
struct script {
  std::deque<Result<WindowHandle>> finds;
  WindowHandle foreground = kFrom;
  bool obeys = true;
  std::vector<WindowHandle> posts;
  Status postResult = Ok();

  OnlineForegroundOps ops() {
    return {
        .find =
            [this]() -> Result<WindowHandle> {
          Result<WindowHandle> r = finds.front();
          if (finds.size() > 1) finds.pop_front();
          return r;
        },
        .post =
            [this](WindowHandle w) -> Status {
          posts.push_back(w);
          if (postResult && obeys) foreground = w;
          return postResult;
        },
        .foreground = [this]() -> Result<WindowHandle> { return foreground; },
    };
  }
  Status run(std::chrono::milliseconds limit = 2s) {
    auto [ctx, cancel] = Context::Background().WithTimeout(limit);
    Status st = waitOnlineForeground(ctx, kFrom, 5ms, 30ms, ops());
    cancel();
    return st;
  }
};

TEST(WaitOnlineForeground, Outcomes) {
  {
    script s;  // not ready at first, then the window comes and takes the foreground
    s.finds = {WindowHandle{0}, WindowHandle{0}, kOnline};
    EXPECT_TRUE(s.run());
    EXPECT_EQ(s.posts, std::vector<WindowHandle>{kOnline}) << "one post per window";
  }
  {
    script s;  // the user went to another program
    s.finds = {kOnline};
    s.foreground = kOther;
    EXPECT_EQ(s.run().error().Message(),
              "Окно КТ открыто. Выберите его на панели задач: фокус уже переключён в другое приложение");
    EXPECT_TRUE(s.posts.empty());
  }
  {
    script s;  // the process ended
    s.finds = {WindowHandle{0}, Result<WindowHandle>(Fail(Error(std::string(kOnlineWindowClosedText))))};
    EXPECT_EQ(s.run().error().Message(), "Окно онлайн-просмотра уже закрыто");
  }
  {
    script s;  // the message cannot be posted
    s.finds = {kOnline};
    s.postResult = Fail(Error(std::string(kOnlineFocusUnpreparedText)));
    EXPECT_EQ(s.run().error().Message(), "Не удалось подготовить переключение окна онлайн-просмотра");
  }
  {
    script s;  // the window never comes forward: the deadline, after a single post
    s.finds = {kOnline};
    s.obeys = false;
    EXPECT_TRUE(s.run(200ms).error().Is(ErrorKind::Deadline));
    EXPECT_EQ(s.posts.size(), 1u);
  }
  {
    script s;  // a new window of the process is asked again
    s.finds = {kOnline, kOnline + 1};
    s.obeys = false;
    (void)s.run(100ms);
    EXPECT_EQ(s.posts, (std::vector<WindowHandle>{kOnline, kOnline + 1}));
  }
}

}  // namespace
}  // namespace kestrova::platform

#include "app/shell/tasks.h"

#include <algorithm>

namespace kestrova {

struct TaskGroup::task {
  CancelFunc cancel;
  std::thread thread;
  std::atomic<bool> done{false};
};

TaskGroup::~TaskGroup() {
  // A body may start another one while we wait (a stage removal tried again), so repeat
  // until nothing is left.
  for (;;) {
    std::vector<std::shared_ptr<task>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all)
      if (t->cancel) t->cancel();
    for (auto& t : all)
      if (t->thread.joinable()) t->thread.join();
  }
}

void TaskGroup::Start(CancelFunc cancel, std::function<void()> body) {
  auto t = std::make_shared<task>();
  t->cancel = std::move(cancel);
  std::vector<std::shared_ptr<task>> finished;
  std::lock_guard lock(mu_);
  // Threads that have ended are joined here, so the list stays as short as the work.
  std::erase_if(tasks_, [&](const std::shared_ptr<task>& old) {
    if (!old->done) return false;
    finished.push_back(old);
    return true;
  });
  for (auto& f : finished) f->thread.join();
  t->thread = std::thread([t = t.get(), body = std::move(body)] {
    body();
    t->done = true;
  });
  tasks_.push_back(std::move(t));
}

AppTask::~AppTask() {
  if (!thread_.joinable()) return;
  stop_->Close();
  thread_.join();
}

void AppTask::Start(StopSignal& stop, std::function<void()> body) {
  if (thread_.joinable()) return;
  stop_ = &stop;
  thread_ = std::thread(std::move(body));
}

}  // namespace kestrova

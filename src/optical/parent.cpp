// The parent's side of the disc worker: start, hand over the request, follow the event lines
// and kill the worker on every way out.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "optical/worker.h"
#include "platform/optical.h"
#include "platform/process.h"

namespace kestrova::optical {

namespace {

constexpr std::size_t kLineLimit = 2 * 1024 * 1024;
constexpr std::size_t kQueueSlots = 16;
constexpr std::size_t kFirstRead = 4096;
// How often the reader looks whether the worker or the caller has gone while the pipe is quiet.
constexpr std::chrono::milliseconds kReadSlice{20};

struct lines {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> queue;
  bool ended = false;
  Status end = Ok();
  bool leaving = false;  // the caller has left; nothing waits for the queue any more

  void push(Event e) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queue.size() < kQueueSlots || leaving; });
    if (leaving) return;
    queue.push_back(std::move(e));
    cv.notify_all();
  }
  bool left() {
    std::lock_guard lock(mu);
    return leaving;
  }
  void finish(Status st) {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    end = std::move(st);
    cv.notify_all();
  }
};

Status decodeLine(std::string_view line, lines& out) {
  auto json = DecodeFirst(line);
  if (!json) return Fail(Error::Wrap("Некорректный ответ дисковода: ", json.error()));
  auto event = EventFromJson(*json);
  if (!event) return Fail(Error::Wrap("Некорректный ответ дисковода: ", event.error()));
  out.push(std::move(*event));
  return Ok();
}

// The output is over once the worker has ended and nothing of it is left in the pipe, even while
// the pipe's other end is still open: a process that the worker was starting (under Wine, its
// console host, stopped for good when the worker is killed) holds a copy of it. Waiting for the
// pipe's end alone would then hang the caller forever.
void readLines(const platform::Process& worker, const platform::PipeEnd& fd, lines& out) {
  std::string pending;
  std::size_t chunk = kFirstRead;
  for (;;) {
    if (!platform::WaitReadable(fd, kReadSlice)) {
      if (out.left()) return out.finish(Ok());
      // Ended first, then looked at: what the worker wrote before its end is in the pipe by now.
      if (!worker.Running() && !platform::WaitReadable(fd, std::chrono::milliseconds(0))) return out.finish(Ok());
      continue;
    }
    auto part = platform::ReadSome(fd, chunk);
    if (!part) return out.finish(Fail(part.error()));
    if (part->empty()) return out.finish(Ok());
    chunk = std::min<std::size_t>(chunk * 2, 65536);
    pending += *part;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kLineLimit) return out.finish(Fail(Error("Слишком длинная строка ответа дисковода")));
      if (auto st = decodeLine(std::string_view(pending).substr(start, nl - start), out); !st)
        return out.finish(std::move(st));
    }
    pending.erase(0, start);
    if (pending.size() > kLineLimit) return out.finish(Fail(Error("Слишком длинная строка ответа дисковода")));
  }
}

DiscRun decide(Event result) {
  if (!result.error.empty()) {
    Error e(result.error);
    return {std::move(result), Fail(std::move(e))};
  }
  return {std::move(result), Ok()};
}

}  // namespace

DiscRun runDiscProcess(const Context& ctx, const std::filesystem::path& program, std::chrono::milliseconds inactivity,
                       const std::function<void(const Event&)>& progress, const Request& request) {
  platform::IgnoreBrokenPipe();
  auto self = platform::CurrentProcess();
  if (!self) return {{}, Fail(self.error())};
  const std::string body = Encode(ToJson(request));

  platform::StartOptions options;
  options.program = program;
  options.args = {"--disc-worker", std::to_string(self->pid), std::to_string(self->created)};
  options.input = platform::StreamMode::Pipe;
  options.output = platform::StreamMode::Pipe;
  options.errors = platform::StreamMode::Null;
  auto started = platform::Start(options);
  if (!started) return {{}, Fail(started.error())};
  platform::Process worker = std::move(*started);

  // The request goes in on its own thread: a worker that stops reading must not block us.
  std::thread writer([input = std::move(worker.Input()), body]() mutable {
    // A worker that stops reading fails its reply, which is what the caller sees.
    (void)platform::WriteAll(input, body);
    input.Reset();
  });
  lines queue;
  std::thread reader([&queue, &worker] { readLines(worker, worker.Output(), queue); });

  const auto run = [&]() -> DiscRun {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + inactivity;
    std::unique_lock lock(queue.mu);
    for (;;) {
      // What is queued goes first, even once the output is over: a worker that finishes
      // quickly still has its progress reported before its result.
      if (!queue.queue.empty()) {
        Event e = std::move(queue.queue.front());
        queue.queue.pop_front();
        queue.cv.notify_all();
        if (e.kind == "result") return decide(std::move(e));
        deadline = clock::now() + inactivity;
        lock.unlock();
        if (progress) progress(e);
        lock.lock();
        continue;
      }
      if (queue.ended) {
        // The output is over without a result.
        if (!queue.end) return {{}, Fail(queue.end.error())};
        return {{}, Fail(Error(std::string(kDiscCutText)))};
      }
      if (auto st = ctx.Err(); !st) return {{}, Fail(st.error())};
      const auto now = clock::now();
      if (now >= deadline) return {{}, Fail(Error(std::string(kDiscStalledText)))};
      // Cancellation has no wake-up of its own here, so it is looked at every few milliseconds.
      queue.cv.wait_for(lock, std::min<clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
  };
  DiscRun out = run();

  worker.Kill();
  {
    std::lock_guard lock(queue.mu);
    queue.leaving = true;
    queue.cv.notify_all();
  }
  reader.join();  // within a slice: the caller has left
  writer.join();
  return out;
}

}  // namespace kestrova::optical

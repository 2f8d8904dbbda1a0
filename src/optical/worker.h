#pragma once
// The disc worker process: one request in, event lines out, and a watch on the parent that
// ends the worker as soon as the parent is gone.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "optical/protocol.h"

namespace kestrova::optical {

// Writes one event line.
using EventWriter = std::function<void(const Event&)>;

// Decodes the request in `input` (already cut at the limit), runs it and writes its events,
// the result last. Answers the exit code: 0 on success, 1 on failure.
int Run(std::string_view input, const EventWriter& write);

// Runs one action; progress lines go through `write`, the result is returned.
Result<Event> execute(const Request& request, const EventWriter& write, Event& partial);

// The worker's entry with the arguments after `--disc-worker`: the parent's process id and
// creation time. Exit codes 0, 1 and 2 as documented for the role.
int discWorkerMain(const std::vector<std::string>& args);

// The inactivity limit of one worker action in the desktop application.
inline constexpr std::chrono::seconds kDiscInactivity{60};

struct DiscRun {
  Event event;  // the result line; on some failures what the worker saw before it
  Status status;
};

// The parent side: starts `program --disc-worker <own pid> <own creation time>`, hands it the
// request and waits for its result. Every progress line restarts the inactivity timer and goes
// to `progress`. The worker is killed on every way out.
DiscRun runDiscProcess(const Context& ctx, const std::filesystem::path& program, std::chrono::milliseconds inactivity,
                       const std::function<void(const Event&)>& progress, const Request& request);

inline constexpr std::string_view kDiscStalledText =
    "Дисковод не отвечает: 60 секунд без продвижения чтения. Проверьте диск и повторите попытку";
inline constexpr std::string_view kDiscCutText = "Чтение диска прервано. Повторите проверку";

}  // namespace kestrova::optical

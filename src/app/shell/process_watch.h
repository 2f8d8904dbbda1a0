#pragma once
// Background tasks that follow a started process (a viewer, an online window) until it ends,
// kept per App so that they are joined before App goes away.
#include <functional>

#include "platform/process.h"

namespace kestrova {

class App;

// Waits for `process` to end on a task of its own, then calls `ended` with it; a task stopped by
// StopProcessWatchers ends without calling.
void WatchProcess(App& app, platform::Process process, std::function<void(const platform::Process&)> ended);
// Stops and joins every watcher of `app`.
void StopProcessWatchers(App& app);

}  // namespace kestrova

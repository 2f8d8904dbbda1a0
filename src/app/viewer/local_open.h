#pragma once
// The local-open lock (App::viewerMu) as the other features take it. A local viewer opening
// holds it from the study's check until the viewer has started. An operation that must not
// overlap one holds it too: one that changes what an opening reads (a study's files, copies and
// saves, the program itself), opens a study's file in another program, or starts or brings up
// an online window. It is tried, never waited for: while one side runs, the other is refused at
// once.
#include <mutex>
#include <string>

#include "app/shell/app.h"
#include "core/error.h"

namespace kestrova {

using LocalOpenHold = std::unique_lock<std::mutex>;

// Keeps a local opening out while the hold lives; fails with the lock's own text while one runs.
inline Result<LocalOpenHold> HoldOffLocalOpen(App& app) { return app.viewerMu.Try(); }
// The same, failing with `busyText` (an operation that words the refusal its own way).
inline Result<LocalOpenHold> HoldOffLocalOpen(App& app, const std::string& busyText) {
  return app.viewerMu.Try(busyText);
}

}  // namespace kestrova

#pragma once
// The viewer opening in progress, as the page and the close decision see it, and the lock that
// keeps a viewer's start and its control apart. Every field but that lock is guarded by App's
// main lock `mu`.
#include <memory>
#include <optional>

#include "app/shell/lock_texts.h"
#include "app/shell/tasks.h"
#include "core/context.h"
#include "core/json.h"
#include "core/locks.h"

namespace kestrova {

struct viewerOpening {
  core::NamedMutex processMu{locktext::kViewerStartBusy};  // the viewer-process lock
  std::optional<Json> state;           // the opening's record pushed as `opening`
  CancelFunc cancel;                   // cancels the opening
  std::shared_ptr<StopSignal> done;    // closed when the opening has ended
};

}  // namespace kestrova

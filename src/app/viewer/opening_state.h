#pragma once
// The viewer opening in progress, as the page and the close decision see it. Every field is
// guarded by App's main lock `mu`.
#include <memory>
#include <optional>

#include "app/shell/tasks.h"
#include "core/context.h"
#include "core/json.h"

namespace kestrova {

struct viewerOpening {
  std::optional<Json> state;           // the opening's record pushed as `opening`
  CancelFunc cancel;                   // cancels the opening
  std::shared_ptr<StopSignal> done;    // closed when the opening has ended
};

}  // namespace kestrova

#pragma once
// The update of the program: the check's lock and the state the page sees. The state fields are
// guarded by App's main lock `mu`.
#include "app/shell/lock_texts.h"
#include "core/json.h"
#include "core/locks.h"

namespace kestrova {

struct updateState {
  core::NamedMutex mu{locktext::kUpdateCheckBusy};  // one check or start at a time
  Json state;            // mu; AppUpdateState
  bool busy = false;     // mu; a preparation runs
  bool restart = false;  // mu; the helper has taken over
};

}  // namespace kestrova

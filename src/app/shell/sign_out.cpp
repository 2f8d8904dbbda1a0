/*
 * One list holds the observers of all stages, so Run filters it by stage and keeps the order of
 * adding.
 */
#include "app/shell/sign_out.h"

namespace kestrova {

void SignOutObservers::Add(SignOutStage stage, std::function<Status()> observer) {
  entries_.push_back({stage, std::move(observer)});
}

Status SignOutObservers::Run(SignOutStage stage) const {
  for (const entry& e : entries_)
    if (e.stage == stage)
      if (auto s = e.observer(); !s) return s;
  return Ok();
}

}  // namespace kestrova

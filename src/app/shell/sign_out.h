#pragma once
// What features do when the user signs out. Sign-out goes in stages; a feature that keeps
// something of the signed-in account adds an observer to the stage where it belongs, while App
// is made, and a stage's observers run in the order they were added.
#include <functional>
#include <vector>

#include "core/error.h"

namespace kestrova {

enum class SignOutStage {
  // The sign-in, file-operations and local-open locks are held and downloads still run: a
  // feature that cannot let go (a viewer or window that will not close) refuses the sign-out.
  Closing,
  // The service has been told and the client forgot the tokens; the account is still in the
  // library.
  TokensForgotten,
  // The account has left the library; the state is pushed after these.
  AccountCleared,
};

class SignOutObservers {
 public:
  void Add(SignOutStage stage, std::function<Status()> observer);
  // Runs the stage's observers in order; the first failure ends the stage and is returned.
  Status Run(SignOutStage stage) const;

 private:
  struct entry {
    SignOutStage stage;
    std::function<Status()> observer;
  };
  std::vector<entry> entries_;
};

}  // namespace kestrova

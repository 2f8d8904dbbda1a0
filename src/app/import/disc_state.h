#pragma once
// The disc dialog's state (`DiscState`) and its one operation at a time, behind a lock of its
// own that guards nothing else; other features reach it only through these functions.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/store.h"
#include "optical/protocol.h"

namespace kestrova {

// What the disc state reaches of the application; all references outlive it.
struct DiscDeps {
  core::Store& store;                 // the signed-in account owns the state
  const Context& ctx;                 // the application's: every operation's parent
  const std::atomic<bool>& pageReady;  // `disc-state` is pushed only once the page is ready
  std::function<void(const std::string& name, const Json& payload)> event;
};

struct discBegun {
  Context ctx;
  std::string id;
  CancelFunc cancel;  // the operation's; the state keeps it too until the operation ends
};

class discSession {
 public:
  explicit discSession(DiscDeps deps);
  discSession(const discSession&) = delete;
  discSession& operator=(const discSession&) = delete;

  // A deep copy of the state; the empty state when nobody is signed in or another account owns it.
  Json Snapshot() const;
  Json ForAccount(const std::string& key) const;
  bool Active() const;
  // Starts an operation in its running status; pushes nothing.
  Result<discBegun> Begin(const std::string& status);
  // Ends operation `id`: `status` on success, "error" or "cancelled" by `error`; always pushes.
  void End(const std::string& id, const std::string& status, const Status& error);
  // Runs `edit` on the state while operation `id` is the current one (false otherwise); pushes
  // nothing.
  bool EditOperation(const std::string& id, const std::function<void(Json& state)>& edit);
  // Runs `edit` on the state whatever it holds; pushes nothing.
  void Edit(const std::function<void(Json& state)>& edit);
  // A new revision, pushed as `disc-state` when the page is ready.
  void Emit();
  // Cancels the running operation; its own task ends it.
  void Cancel();
  // The request for a further action on a study of the last scan (the caller sets `action`).
  Result<optical::Request> RequestFor(const std::string& studyID) const;
  // After a deletion: a finished copy that added study `key` goes back to "ready" (no push; the
  // next `state` carries it).
  void StudyDeleted(const std::string& key);

 private:
  std::string accountKey() const;

  DiscDeps deps_;
  mutable std::mutex mu_;
  Json state_;
  CancelFunc cancel_;  // the running operation's, absent when none runs
};

}  // namespace kestrova

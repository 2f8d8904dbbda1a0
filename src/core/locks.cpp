/*
 * Takes locks at once or reports Error::Busy, and runs a reader/writer gate whose two counts and
 * flag are guarded by one mutex. That mutex is not kept for the life of a Hold, so another thread
 * may end the hold. Releasing a Hold updates the state and wakes the waiters.
 */
#include "core/locks.h"

namespace kestrova::core {

Result<std::unique_lock<std::mutex>> TryLock(std::mutex& mu, const std::string& text, const std::string& reason) {
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(Error::Busy(text, reason));
  return lock;
}

Result<std::unique_lock<std::mutex>> NamedMutex::Try() { return TryLock(mu_, busyText_, reason_); }

Result<std::unique_lock<std::mutex>> NamedMutex::Try(const std::string& text, const std::string& reason) {
  return TryLock(mu_, text, reason);
}

FileOpsGate::Hold& FileOpsGate::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Release();
    gate_ = o.gate_;
    exclusive_ = o.exclusive_;
    o.gate_ = nullptr;
  }
  return *this;
}

void FileOpsGate::Hold::Release() {
  if (gate_ == nullptr) return;
  FileOpsGate* g = gate_;
  // Cleared first, so a repeated Release, or the destructor after it, does nothing.
  gate_ = nullptr;
  if (exclusive_)
    g->releaseExclusive();
  else
    g->releaseShared();
}

Result<FileOpsGate::Hold> FileOpsGate::TryShared(const std::string& text, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (writer_ || writersWaiting_ > 0) return Fail(Error::Busy(text, reason));
  ++readers_;
  return Hold(this, false);
}

Result<FileOpsGate::Hold> FileOpsGate::TryExclusive(const std::string& text, const std::string& reason) {
  std::lock_guard lock(mu_);
  // Waiting writers are not looked at, so this can take a free gate ahead of a blocked
  // Exclusive().
  if (writer_ || readers_ > 0) return Fail(Error::Busy(text, reason));
  writer_ = true;
  return Hold(this, true);
}

FileOpsGate::Hold FileOpsGate::Shared() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writer_ && writersWaiting_ == 0; });
  ++readers_;
  return Hold(this, false);
}

FileOpsGate::Hold FileOpsGate::Exclusive() {
  std::unique_lock lock(mu_);
  // Counted before the wait, so new readers are held off while the present ones drain: with
  // readers_ at 2, the second releaseShared lets the writer in.
  ++writersWaiting_;
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  writer_ = true;
  return Hold(this, true);
}

void FileOpsGate::releaseShared() {
  {
    std::lock_guard lock(mu_);
    --readers_;
  }
  // Readers and writers wait on one condition variable, so waking a single waiter could pick one
  // whose condition is still false.
  cv_.notify_all();
}

void FileOpsGate::releaseExclusive() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

std::size_t FileOpsGate::Readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}
bool FileOpsGate::WriterActive() const {
  std::lock_guard lock(mu_);
  return writer_;
}
std::size_t FileOpsGate::WritersWaiting() const {
  std::lock_guard lock(mu_);
  return writersWaiting_;
}

}  // namespace kestrova::core

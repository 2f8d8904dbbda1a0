#pragma once
// Named locks that fail at once with their own text, so that a second click never waits
// behind a long operation, and the file-operations gate.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/error.h"

namespace kestrova::core {

// A plain mutex whose try-lock fails with the lock's own Russian text and reason.
class NamedMutex {
 public:
  NamedMutex(std::string busyText, std::string reason = {})
      : busyText_(std::move(busyText)), reason_(std::move(reason)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Fails with Error::Busy(text, reason) when held.
  Result<std::unique_lock<std::mutex>> Try();
  // Fails with `text`/`reason` given here instead of the lock's own (the same lock is
  // refused with different words by different operations).
  Result<std::unique_lock<std::mutex>> Try(const std::string& text, const std::string& reason = {});
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  std::mutex& Native() { return mu_; }

 private:
  std::mutex mu_;
  std::string busyText_;
  std::string reason_;
};

// Fails with Error::Busy(text, reason) when `mu` is held.
Result<std::unique_lock<std::mutex>> TryLock(std::mutex& mu, const std::string& text, const std::string& reason = {});

// The file-operations lock: a reader/writer gate that prefers writers (a waiting writer makes
// new shared try-locks fail) and whose holds may be released from any thread, because a disc
// copy takes it on one thread and ends it on another.
class FileOpsGate {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : gate_(o.gate_), exclusive_(o.exclusive_) { o.gate_ = nullptr; }
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { Release(); }
    void Release();
    bool Held() const { return gate_ != nullptr; }
    bool Exclusive() const { return exclusive_; }

   private:
    friend class FileOpsGate;
    Hold(FileOpsGate* g, bool exclusive) : gate_(g), exclusive_(exclusive) {}
    FileOpsGate* gate_ = nullptr;
    bool exclusive_ = false;
  };

  FileOpsGate() = default;
  FileOpsGate(const FileOpsGate&) = delete;
  FileOpsGate& operator=(const FileOpsGate&) = delete;

  Result<Hold> TryShared(const std::string& text, const std::string& reason = {});
  Result<Hold> TryExclusive(const std::string& text, const std::string& reason = {});
  Hold Shared();
  Hold Exclusive();

  // For tests and diagnostics.
  std::size_t Readers() const;
  bool WriterActive() const;
  std::size_t WritersWaiting() const;

 private:
  void releaseShared();
  void releaseExclusive();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t readers_ = 0;
  std::size_t writersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace kestrova::core

/*
 * Checks how the locks refuse and hand over. The Try calls return either a hold or an error
 * carrying the caller's text, while Exclusive() waits until the shared holds are gone. Each test
 * keeps its first hold alive while it makes the competing call, then releases it and looks at the
 * state again.
 */
#include "core/locks.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using namespace std::chrono_literals;

TEST(NamedMutex, SecondTryFailsAtOnceWithTheLockText) {
  NamedMutex viewerMu("Дождитесь завершения текущего открытия", "local_open_busy");
  auto first = viewerMu.Try();
  ASSERT_TRUE(first.has_value());
  auto second = viewerMu.Try();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "Дождитесь завершения текущего открытия");
  EXPECT_EQ(second.error().Reason(), "local_open_busy");
  EXPECT_EQ(second.error().Kind(), ErrorKind::Busy);
  // A text given to the call replaces the mutex's own, and the reason is then empty.
  auto other = viewerMu.Try("Дождитесь завершения открытия файла");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Reason(), "");
  first->unlock();
  EXPECT_TRUE(viewerMu.Try().has_value());
}

TEST(FileOpsGate, SharedHoldsCoexistAndBlockExclusive) {
  FileOpsGate gate;
  auto a = gate.TryShared("busy");
  auto b = gate.TryShared("busy");
  ASSERT_TRUE(a && b);
  auto w = gate.TryExclusive("занято");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "занято");
  a->Release();
  b->Release();
  auto w2 = gate.TryExclusive("занято");
  ASSERT_TRUE(w2.has_value());
  // `w2` is still held here, so a shared try is refused.
  EXPECT_FALSE(gate.TryShared("нельзя").has_value());
}

TEST(FileOpsGate, WaitingWriterMakesNewSharedTriesFail) {
  FileOpsGate gate;
  auto reader = gate.TryShared("busy");
  ASSERT_TRUE(reader.has_value());
  std::atomic<bool> got{false};
  // The reader's hold keeps this thread waiting inside Exclusive().
  std::thread writer([&] {
    auto hold = gate.Exclusive();
    got = true;
  });
  while (gate.WritersWaiting() == 0) std::this_thread::sleep_for(1ms);
  // Shared holds normally coexist, so only the waiting writer can make this one fail.
  auto late = gate.TryShared("Дождитесь завершения выхода или обновления программы");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "Дождитесь завершения выхода или обновления программы");
  EXPECT_FALSE(got.load());
  reader->Release();
  writer.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(gate.WriterActive());
}

TEST(FileOpsGate, HoldMayBeReleasedOnAnotherThread) {
  FileOpsGate gate;
  auto hold = gate.TryExclusive("busy");
  ASSERT_TRUE(hold.has_value());
  // The hold is moved into the thread, and the lambda is mutable because Release() changes it.
  std::thread other([h = std::move(*hold)]() mutable { h.Release(); });
  other.join();
  EXPECT_FALSE(gate.WriterActive());
  EXPECT_TRUE(gate.TryShared("busy").has_value());
}

}  // namespace
}  // namespace kestrova::core

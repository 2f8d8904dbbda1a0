/*
 * Checks how cancellation and deadlines travel through a tree of contexts: down from a parent to
 * its descendants, not up. Each derived context comes paired with a callable that cancels it.
 */
#include "core/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  auto [grandchild, cancelGrand] = child.WithTimeout(1h);

  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_FALSE(grandchild.Err().has_value());
  // The one-hour timeout cannot have run out yet, so this kind can only have come from the child's
  // cancel.
  EXPECT_EQ(grandchild.Err().error().Kind(), ErrorKind::Cancelled);

  cancelParent();
  EXPECT_TRUE(parent.Cancelled());
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = Context::Background().WithCancel();
  cancel();
  auto [child, _] = parent.WithCancel();
  EXPECT_TRUE(child.Done());
}

TEST(Context, DeadlineIsAFailureOfItsOwnKindAndCapsChildren) {
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  auto [child, _] = ctx.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for an hour but gets its parent's 20 ms deadline, which is why the ten-second
  // wait below ends early with a deadline error.
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_EQ(child.Err().error().Kind(), ErrorKind::Deadline);
  EXPECT_FALSE(child.Cancelled());
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(30s));
  t.join();
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

}  // namespace
}  // namespace kestrova::core

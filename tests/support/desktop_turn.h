#pragma once
// The desktop of scripts/with-desktop has one active window for every test running on it, and a
// window that appears takes it. Tests that show windows and move the focus take turns, so two of
// them running at once never take the focus from each other.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "support/eventually.h"

namespace kestrova::test {

class DesktopTurn {
 public:
  DesktopTurn() {
    const bool mine = Eventually(
        [&] {
          auto lock = platform::SingleInstance("Local\\Kestrova-test-desktop-turn");
          if (!lock || !lock->Acquired()) return false;
          lock_ = std::move(*lock);
          return true;
        },
        std::chrono::minutes(4), std::chrono::milliseconds(50));
    EXPECT_TRUE(mine) << "the desktop stayed taken by another test";
  }

 private:
  std::optional<platform::InstanceLock> lock_;
};

}  // namespace kestrova::test

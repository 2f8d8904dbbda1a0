#include <gtest/gtest.h>

#include "platform/init.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// kestrova-store-crash <library.json>: opens the store and applies the crash test's changes in a
// loop until it is killed, writing the number of each change to standard output once its
// Update has returned.
#include <unistd.h>

#include <cstdio>

#include "platform/init.h"
#include "support/store_crash.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  // An option (--help among them) is never taken for the library's path.
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: kestrova-store-crash <library.json>\n");
    return 2;
  }
  return kestrova::test::RunStoreCrashLoop(argv[1], STDOUT_FILENO);
}

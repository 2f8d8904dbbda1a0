// kestrova-platform-probe <action> ...: platform calls made in a process of their own, for tests
// that need a second process or a different environment.
//   lock <name>   takes the single-instance lock, writes "acquired" or "refused", then holds it
//                 until standard input ends
//   protect <text> writes the protected form's length, or "error: <text>"
#include <cstdio>
#include <string>

#include "platform/init.h"
#include "platform/protect.h"
#include "platform/single_instance.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  if (argc == 3 && std::string(argv[1]) == "lock") {
    auto lock = kestrova::platform::SingleInstance(argv[2]);
    if (!lock) {
      std::printf("error: %s\n", lock.error().Message().c_str());
      return 1;
    }
    std::printf("%s\n", lock->Acquired() ? "acquired" : "refused");
    std::fflush(stdout);
    char buf[64];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "protect") {
    auto sealed = kestrova::platform::Transform(argv[2], true);
    if (!sealed) {
      std::printf("error: %s\n", sealed.error().Message().c_str());
      return 1;
    }
    std::printf("%zu\n", sealed->size());
    return 0;
  }
  std::fprintf(stderr, "usage: kestrova-platform-probe lock <name> | protect <text>\n");
  return 2;
}

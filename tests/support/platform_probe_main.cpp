// kestrova-platform-probe <action> ...: platform calls made in a process of their own, for tests
// that need a second process or a different environment.
//   lock <name>   takes the single-instance lock, writes "acquired" or "refused", then holds it
//                 until standard input ends
//   protect <text> writes the protected form's length, or "error: <text>"
//   args ...      writes each argument after "args" on a line of its own, as the program reads them
#include <cstdio>
#include <string>

#include "platform/arguments.h"
#include "platform/init.h"
#include "platform/protect.h"
#include "platform/single_instance.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  const auto args = kestrova::platform::ProgramArguments(argc, argv);
  if (args.size() == 2 && args[0] == "lock") {
    auto lock = kestrova::platform::SingleInstance(args[1]);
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
  if (args.size() == 2 && args[0] == "protect") {
    auto sealed = kestrova::platform::Transform(args[1], true);
    if (!sealed) {
      std::printf("error: %s\n", sealed.error().Message().c_str());
      return 1;
    }
    std::printf("%zu\n", sealed->size());
    return 0;
  }
  if (!args.empty() && args[0] == "args") {
    for (std::size_t i = 1; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: kestrova-platform-probe lock <name> | protect <text> | args ...\n");
  return 2;
}

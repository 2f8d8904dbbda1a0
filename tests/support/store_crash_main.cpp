// kestrova-store-crash <library.json>: opens the store and applies the crash test's changes in a
// loop until it is killed, writing the number of each change to standard output once its
// Update has returned.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/store.h"
#include "platform/init.h"
#include "support/store_crash.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrova-store-crash <library.json>\n");
    return 2;
  }
  auto store = kestrova::core::OpenStore(argv[1], "/data");
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Detail().c_str());
    return 1;
  }
  std::int64_t n = kestrova::test::CrashState((*store)->Snapshot());
  for (;;) {
    ++n;
    auto st = (*store)->Update([n](kestrova::core::Library& l) {
      kestrova::test::ApplyCrashState(l, n);
      return kestrova::core::Ok();
    });
    if (!st) {
      std::fprintf(stderr, "update: %s\n", st.error().Detail().c_str());
      return 1;
    }
    const std::string line = std::to_string(n) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}

// The program's online window process, pointed at the test's service and configuration folder:
// "--config DIR --origin URL --ca FILE --online-window REQUEST". A failure goes to standard
// error with exit code 1 instead of the error box, so that tests can read it.
#include <cstdio>
#include <string>

#include "app/online/window.h"
#include "core/paths.h"
#include "platform/init.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  kestrova::OnlineWindowOptions options;
  std::string request;
  for (int i = 1; i < argc; i += 2) {
    // An option without its value is one this program does not know.
    const std::string key = i + 1 < argc ? argv[i] : "", value = i + 1 < argc ? argv[i + 1] : "";
    if (key == "--config") options.configDir = kestrova::core::PathFromUtf8(value);
    else if (key == "--origin") options.serviceOrigin = value;
    else if (key == "--ca") options.serviceCA = value;
    else if (key == "--online-window") request = value;
    else {
      std::fputs("usage: kestrova-online-window --config DIR --origin URL --ca FILE --online-window REQUEST\n", stderr);
      return 2;
    }
  }
  if (auto st = kestrova::runOnlineWindow(kestrova::core::PathFromUtf8(request), options); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

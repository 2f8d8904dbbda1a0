// A stand-in for the connection probe: prints the lines of "<its own path>.script" to standard
// output, with "sleep <ms>" pauses, "wait" (until the test makes "<its own path>.release") and
// "exit <code>", and records its arguments in
// "<its own path>.args". Tests copy it into a folder of their own with a script beside it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/init.h"
#include "platform/process.h"
#include "core/paths.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  auto self = kestrova::platform::ProgramPath();
  if (!self) return 1;
  {
    std::ofstream args(kestrova::core::PathFromUtf8(kestrova::core::Utf8Of(*self) + ".args"));
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
  }
  std::ifstream script(kestrova::core::PathFromUtf8(kestrova::core::Utf8Of(*self) + ".script"));
  std::string line;
  while (std::getline(script, line)) {
    if (line.rfind("sleep ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(6))));
    } else if (line == "wait") {
      const auto release = kestrova::core::PathFromUtf8(kestrova::core::Utf8Of(*self) + ".release");
      while (!std::ifstream(release)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (line.rfind("exit ", 0) == 0) {
      return std::stoi(line.substr(5));
    } else {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  }
  return 0;
}

// The disc worker over a drive map instead of the system's drives: the map file is named by
// KESTROVA_TEST_DRIVES (folders or ISO images as discs). Started like the program's own worker
// role: `--disc-worker <parent pid> <parent creation time>`.
#include <cstdlib>
#include <string>
#include <vector>

#include "optical/worker.h"
#include "platform/arguments.h"
#include "platform/init.h"
#include "platform/optical.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  std::unique_ptr<kestrova::platform::DriveSource> map;
  // The map's path as the system gives it: a narrow string would be read in the ANSI code page.
#if defined(_WIN32)
  const wchar_t* file = ::_wgetenv(L"KESTROVA_TEST_DRIVES");
#else
  const char* file = std::getenv("KESTROVA_TEST_DRIVES");
#endif
  if (file != nullptr) {
    map = kestrova::platform::DriveMap(file);
    kestrova::platform::SetDriveSource(map.get());
  }
  const auto args = kestrova::platform::ProgramArguments(argc, argv);
  if (args.empty() || args[0] != "--disc-worker") return 2;
  return kestrova::optical::discWorkerMain(std::vector<std::string>(args.begin() + 1, args.end()));
}

// A stand-in for the connection probe: prints the lines of "<its own path>.script" to standard
// output, with "sleep <ms>" pauses, "wait" (until the test makes "<its own path>.release"),
// "exit <code>" and "start <program>" (starts the program with this one's standard streams, as
// a process that a child starts holds them, and records its id in "<its own path>.started"),
// and records its arguments in "<its own path>.args". Tests copy it into a folder of their own
// with a script beside it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#endif

#include "platform/init.h"
#include "platform/process.h"
#include "core/paths.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

// The started program's process id, 0 when it could not be started.
unsigned long startHolding(const std::string& program) {
#if defined(_WIN32)
  std::wstring commandLine = L"\"" + kestrova::core::PathFromUtf8(program).native() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
    return 0;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
#else
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
  return static_cast<unsigned long>(pid);
#endif
}

}  // namespace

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
    } else if (line.rfind("start ", 0) == 0) {
      const unsigned long pid = startHolding(line.substr(6));
      if (pid == 0) return 3;
      std::ofstream(kestrova::core::PathFromUtf8(kestrova::core::Utf8Of(*self) + ".started")) << pid << "\n";
    } else if (line.rfind("exit ", 0) == 0) {
      return std::stoi(line.substr(5));
    } else {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  }
  return 0;
}

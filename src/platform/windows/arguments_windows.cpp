#include "platform/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "core/windows/wide.h"

namespace kestrova::platform {

// The wide command line split by the system's rules: the narrow argv has lost every character
// outside the ANSI code page.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(core::Utf8FromWide(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace kestrova::platform

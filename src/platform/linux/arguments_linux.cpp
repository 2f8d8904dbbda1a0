#include "platform/arguments.h"

namespace kestrova::platform {

// Linux passes the bytes the caller gave, which in a UTF-8 locale are the UTF-8 text.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace kestrova::platform

#include "support/environment.h"

#include <cstdlib>

#if defined(_WIN32)
#include "core/windows/wide.h"
#endif

namespace kestrova::test {

void SetEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  // The wide call keeps the text whole; the C runtime updates its narrow copy as well.
  ::_wputenv_s(core::WideFromUtf8(name).c_str(), core::WideFromUtf8(value).c_str());
#else
  if (value.empty()) ::unsetenv(name.c_str());
  else ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace kestrova::test

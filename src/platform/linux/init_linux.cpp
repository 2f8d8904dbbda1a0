#include "platform/init.h"

#include <mutex>

#include "core/file_system.h"
#include "platform/file_system.h"

namespace kestrova::platform {

void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] { core::SetFileSystem(&LocalFileSystem()); });
}

}  // namespace kestrova::platform

#include "platform/init.h"

#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <cstdio>
#include <mutex>

#include "core/file_system.h"
#include "platform/file_system.h"

namespace kestrova::platform {

void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::SetFileSystem(&LocalFileSystem());
    // The standard streams carry bytes (JSON lines, UTF-8 text) as on Linux: without this the C
    // runtime would write every "\n" as "\r\n" and stop reading at a 0x1A byte.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  });
}

void ReturnFreedMemory() { _heapmin(); }

}  // namespace kestrova::platform

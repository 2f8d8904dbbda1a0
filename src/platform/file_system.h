#pragma once
// The real file system of this machine.
#include "core/file_system.h"

namespace kestrova::platform {

// The process-wide local file system; lives for the whole process.
core::FileSystem& LocalFileSystem();

}  // namespace kestrova::platform

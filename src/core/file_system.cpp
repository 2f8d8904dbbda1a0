/*
 * Holds the process-wide pointer to the file system in use, which SetFileSystem swaps and Fs()
 * reads; the pointer is not owned here.
 */
#include "core/file_system.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kestrova::core {
namespace {

std::atomic<FileSystem*> installed{nullptr};

}  // namespace

FileSystem& Fs() {
  // Pairs with the exchange's release, so the installed object's construction is visible to this
  // thread.
  FileSystem* fs = installed.load(std::memory_order_acquire);
  if (fs == nullptr) {
    std::fputs("kestrova: no file system installed; the process entry must call "
               "kestrova::platform::InitProcess() first\n",
               stderr);
    std::abort();
  }
  return *fs;
}

FileSystem* SetFileSystem(FileSystem* fs) { return installed.exchange(fs, std::memory_order_acq_rel); }

}  // namespace kestrova::core

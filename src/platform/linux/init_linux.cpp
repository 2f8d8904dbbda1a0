#include "platform/init.h"

#include <malloc.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/file_system.h"
#include "platform/file_system.h"

namespace kestrova::platform {

namespace {

// Whether the environment's locale for messages is one the C library has, other than plain C.
bool usableMessagesLocale() {
  const char* got = std::setlocale(LC_MESSAGES, "");
  const bool usable = got != nullptr && std::strcmp(got, "C") != 0 && std::strcmp(got, "POSIX") != 0;
  std::setlocale(LC_MESSAGES, "C");  // the toolkit sets the process's locale itself when it starts
  return usable;
}

// The program's interface is Russian whatever the system's language, the toolkit's own dialogs
// (file choosers) included. The message catalogues honour LANGUAGE only under a locale other than
// plain C, so a C locale, or one the system does not have, gets the UTF-8 C locale instead.
void russianMessages() {
  setenv("LANGUAGE", "ru", 1);
  // A locale the system does not have fails the toolkit's whole setlocale, which leaves plain C.
  if (std::setlocale(LC_ALL, "") == nullptr) setenv("LC_ALL", "C.UTF-8", 1);
  std::setlocale(LC_ALL, "C");
  if (usableMessagesLocale()) return;
  const char* all = std::getenv("LC_ALL");
  setenv(all != nullptr && *all != '\0' ? "LC_ALL" : "LC_MESSAGES", "C.UTF-8", 1);
}

}  // namespace

void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    russianMessages();
    core::SetFileSystem(&LocalFileSystem());
  });
}

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace kestrova::platform

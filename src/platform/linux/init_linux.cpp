#include "platform/init.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/file_system.h"
#include "platform/file_system.h"

namespace kestrova::platform {

namespace {

// The locale that decides the language of messages, as the C library reads the environment.
const char* messagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// The program's interface is Russian whatever the system's language: the toolkit's own dialogs
// (file choosers) and the web view's date fields follow it too. The message catalogues honour
// LANGUAGE only under a locale other than the plain C one, so that one gets its UTF-8 twin.
void russianMessages() {
  setenv("LANGUAGE", "ru", 1);
  const char* current = messagesLocale();
  if (*current != '\0' && std::strcmp(current, "C") != 0 && std::strcmp(current, "POSIX") != 0) return;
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

}  // namespace kestrova::platform

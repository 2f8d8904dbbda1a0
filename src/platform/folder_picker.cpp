#include "platform/dialogs.h"

namespace kestrova::platform {

Result<std::vector<std::filesystem::path>> limitPickedFolders(std::vector<std::filesystem::path> chosen) {
  if (chosen.size() > kMaxPickedFolders) return Fail(Error::Invalid("Выберите не более 200 папок за один раз"));
  return chosen;
}

}  // namespace kestrova::platform

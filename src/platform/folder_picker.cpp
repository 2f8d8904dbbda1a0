/*
 * Refuses a choice of more than kMaxPickedFolders folders as a whole, passes others on unchanged,
 * and words a picker failure with its code in hexadecimal.
 */
#include <fmt/format.h>

#include "platform/dialogs.h"

namespace kestrova::platform {

Result<std::vector<std::filesystem::path>> limitPickedFolders(std::vector<std::filesystem::path> chosen) {
  if (chosen.size() > kMaxPickedFolders) return Fail(Error::Invalid("Выберите не более 200 папок за один раз"));
  return chosen;
}

Error pickerFailure(std::uint32_t code) { return Error(fmt::format("Не удалось выбрать папки (Windows: 0x{:08X})", code)); }

}  // namespace kestrova::platform

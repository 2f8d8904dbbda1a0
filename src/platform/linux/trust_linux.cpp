/*
 * Answers each signer query with the same error, whatever the path, because Authenticode belongs
 * to Windows.
 */
#include "platform/trust.h"

namespace kestrova::platform {

Result<std::string> AuthenticodeSigner(const std::filesystem::path&) {
  return Fail(Error(std::string(kNoAuthenticodeText)));
}

}  // namespace kestrova::platform

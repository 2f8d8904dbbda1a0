/*
 * Accepts a file only when the signer function succeeds and returns exactly the expected publisher
 * name; the shorter overload supplies the platform's Authenticode check as that function.
 */
#include "prerequisites/verify.h"

#include "platform/trust.h"

namespace kestrova::prerequisites {

Status verifyMicrosoft(const std::filesystem::path& file, const signerFunc& signer) {
  auto name = signer(file);
  if (!name) return Fail(std::move(name.error()));
  if (*name != kMicrosoftPublisher) return Fail(Error("издатель файла — не Microsoft Corporation"));
  return Ok();
}

Status verifyMicrosoft(const std::filesystem::path& file) { return verifyMicrosoft(file, platform::AuthenticodeSigner); }

}  // namespace kestrova::prerequisites

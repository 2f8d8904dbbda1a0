/*
 * Turns the system's code for a refused signature into the reason shown to the user, with one text
 * for codes that mean the same to them.
 */
#include "platform/trust.h"

#include <fmt/format.h>

namespace kestrova::platform {

std::string SignatureFailureText(std::uint32_t code) {
  // The cases are unsigned because failure codes have the top bit set and would be negative as a
  // signed HRESULT.
  switch (code) {
    case 0x800B0100u:  // TRUST_E_NOSIGNATURE
    case 0x800B0003u:  // TRUST_E_SUBJECT_FORM_UNKNOWN
      return "файл не подписан";
    case 0x80096010u:  // TRUST_E_BAD_DIGEST
      return "файл изменён после подписания";
    case 0x800B0109u:  // CERT_E_UNTRUSTEDROOT
    case 0x800B010Au:  // CERT_E_CHAINING
      return "сертификат издателя выдан недоверенным центром";
    case 0x800B0101u:  // CERT_E_EXPIRED
      return "срок действия сертификата издателя истёк";
    case 0x800B010Cu:  // CERT_E_REVOKED
      return "сертификат издателя отозван";
    case 0x800B0111u:  // TRUST_E_EXPLICIT_DISTRUST
    case 0x800B0004u:  // TRUST_E_SUBJECT_NOT_TRUSTED
      return "подписи этого издателя не доверяют";
    case 0x80092003u:  // CRYPT_E_FILE_ERROR
      return "не удалось прочитать файл";
    default:
      // The code is padded to eight digits, so 0x57 is shown as 0x00000057.
      return fmt::format("подпись не подтверждена (код 0x{:08X})", code);
  }
}

}  // namespace kestrova::platform

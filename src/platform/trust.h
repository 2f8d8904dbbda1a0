#pragma once
// Authenticode signatures of downloaded programs: the system verifies the signature and its
// certificate chain, and names the signer. Linux has no Authenticode: there every check fails.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::platform {

inline constexpr std::string_view kNoSignatureDataText = "нет сведений о подписи";
inline constexpr std::string_view kNoSignerText = "нет сведений об издателе";
inline constexpr std::string_view kNoSignerCertificateText = "нет сертификата издателя";
inline constexpr std::string_view kNoAuthenticodeText = "проверка подписи программ недоступна в этой системе";

// Verifies the signature of `file` (no user interface, no revocation check) and answers the
// simple display name of its first signer's certificate. A signature that does not verify
// fails with SignatureFailureText of the system's code; missing signature data, signer or
// certificate with the texts above.
Result<std::string> AuthenticodeSigner(const std::filesystem::path& file);

// The user's reason for a verification that the system refused with `code` (an HRESULT).
std::string SignatureFailureText(std::uint32_t code);

}  // namespace kestrova::platform

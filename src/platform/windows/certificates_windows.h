#pragma once
// Certificates read from PEM text into a Windows certificate store, for the client's own CA file
// and the web-view's test CA alike.
#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

// Every certificate of a PEM text into `store`; how many were added. Blocks that do not decode
// are passed over.
inline int AddPemCertificates(HCERTSTORE store, const std::string& pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                &size, nullptr, nullptr))
      continue;
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                           nullptr))
      ++added;
  }
  return added;
}

}  // namespace kestrova::platform
